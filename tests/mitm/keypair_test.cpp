// The leaf key pair: request contents, the signing exchange with an in-process backend, the leaf
// files and the leaf store, the cache and every error text.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "app_context.hpp"
#include "clock.hpp"
#include "script/ca/certificates.hpp"
#include "script/ca/keypair.hpp"
#include "script/ca/url_host.hpp"
#include "script/block_page.hpp"
#include "script/test_mitm.hpp"
#include "secret_store.hpp"
#include "store.hpp"
#include "support.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script;
using namespace mitm_test;

namespace {

struct Csr {
  std::vector<std::pair<std::string, std::string>> subject;  // (short name, value) in order
  std::optional<std::vector<std::string>> san;               // DNS names, nothing without the extension
  int bits = 0;
  std::string exponent;
  std::string signature;
  bool verifies = false;
  long version = -1;
};

Csr parse_csr(const std::string& pem) {
  Csr out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!req) return out;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    out.subject.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                             std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len)));
    OPENSSL_free(utf8);
  }
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
    out.san.emplace();
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type == GEN_DNS) {
        out.san->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                              static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
      }
    }
    GENERAL_NAMES_free(names);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EVP_PKEY* key = X509_REQ_get_pubkey(req);
  out.bits = EVP_PKEY_get_bits(key);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, "e", &e);
  char* dec = BN_bn2dec(e);
  out.exponent = dec;
  OPENSSL_free(dec);
  BN_free(e);
  out.signature = OBJ_nid2ln(X509_REQ_get_signature_nid(req));
  out.verifies = X509_REQ_verify(req, key) == 1;
  out.version = X509_REQ_get_version(req);
  EVP_PKEY_free(key);
  X509_REQ_free(req);
  return out;
}

}  // namespace

TEST(LeafRequest, NamesSubjectAndAlternativeNamesInListOrder) {
  auto pair = ca::macos_only::make_key_csr(
      {"https://Bücher.Example/path?q=1", "blocked.test", "blocked.test", "host.test:8080", "http://[::1]:80/"});
  ASSERT_TRUE(pair) << pair.error();
  Csr csr = parse_csr(pair->csr_pem);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(csr.subject, (std::vector<P>{{"CN", "https://Bücher.Example/path?q=1"}, {"O", "TarnwellApp"}}));
  ASSERT_TRUE(csr.san);
  EXPECT_EQ(*csr.san,
            (std::vector<std::string>{"xn--bcher-kva.example", "blocked.test", "blocked.test", "host.test:8080", "[::1]"}));
  EXPECT_EQ(csr.bits, 2048);
  EXPECT_EQ(csr.exponent, "65537");
  EXPECT_EQ(csr.signature, "sha256WithRSAEncryption");
  EXPECT_TRUE(csr.verifies);
  EXPECT_EQ(csr.version, 0);
  EXPECT_NE(pair->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS #8, unencrypted

  auto empty = ca::macos_only::make_key_csr({});
  ASSERT_TRUE(empty) << empty.error();
  Csr bare = parse_csr(empty->csr_pem);
  EXPECT_EQ(bare.subject, (std::vector<P>{{"O", "TarnwellApp"}}));
  EXPECT_FALSE(bare.san);
}

TEST(LeafRequest, CommonNameOpenSslRefusesFailsBeforeAnything) {
  for (const std::string& first : {std::string(65, 'a'), std::string()}) {
    auto pair = ca::macos_only::make_key_csr({first, "b.test"});
    ASSERT_FALSE(pair);
    EXPECT_NE(pair.error().find("error:"), std::string::npos) << pair.error();
  }
}

TEST(UrlHost, TakesTheHostOfAbsoluteAddressesOnly) {
  struct Case {
    std::string entry;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"blocked.test", "blocked.test"},
      {"Blocked.TEST", "Blocked.TEST"},                     // no URL: unchanged
      {"blocked.test:8080", "blocked.test:8080"},           // scheme "blocked.test", no host
      {"localhost:3000", "localhost:3000"},
      {"https://WWW.Example.com:8443/a/b", "www.example.com"},
      {"http://user:pw@example.com/", "example.com"},
      {"HTTPS://example.com", "example.com"},
      {"http:example.com", "example.com"},                  // special schemes need no slashes
      {"https://例え.テスト/", "xn--r8jz45g.xn--zckzah"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://exa mple.com/", "http://exa mple.com/"},     // fails to parse: unchanged
      {"https://example.com:99999/", "https://example.com:99999/"},
      {"foo://Opaque.Host/x", "Opaque.Host"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"file:///etc/hosts", ""},                            // empty host: no name
      {"/relative/path", "/relative/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::dns_name_of(c.entry), c.name) << c.entry;
  EXPECT_EQ(ca::macos_only::dns_names({"file:///x", "a.test"}), std::vector<std::string>{"a.test"});
}

TEST(UrlHost, BlockedDomainKeyIsTheHostAsBrowsersNameIt) {
  struct Case {
    std::string entry;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"blocked.test", "blocked.test"},
      {"Blocked.TEST", "blocked.test"},
      {"B\u00fccher.Example", "xn--bcher-kva.example"},
      {"example.com.", "example.com"},                   // a fully qualified name
      {"example.org:8080", "example.org"},               // a port names no other site
      {"Example.COM.:443", "example.com"},
      {"B\u00fccher.Example.:8443", "xn--bcher-kva.example"},
      {"x.test:", "x.test"},                             // an empty port
      {"example.com..", "example.com."},                 // one dot only
      {"example.com:http", "example.com:http"},          // no port: kept, lower-cased
      {"::1", "::1"},                                    // more than one colon: no port taken
      {".", "."},                                        // nothing would be left
      {":8080", ":8080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::blocked_domain_key(c.entry), c.key) << c.entry;
  EXPECT_EQ(ca::blocked_domain_keys({"a.test.", "b.test:80"}), (std::vector<std::string>{"a.test", "b.test"}));
}

// ---- the command body against the in-process backend ----

class KeypairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", dir_.path().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    registry_ = std::make_shared<store::Registry>(store::Options{.dir = dir_.path() / "store",
                                                                 .secrets = std::make_shared<InMemorySecretStore>(),
                                                                 .timers = make_thread_timer_service(),
                                                                 .autosave_delay = std::chrono::milliseconds(100),
                                                                 .now = {}});
    set_token(Json(kToken));
  }

  void set_token(const Json& value) {
    auto s = registry_->open("store.json");
    ASSERT_TRUE(s);
    if (value.is_null()) {
      (*s)->remove("corvane_access_token");
    } else {
      (*s)->set("corvane_access_token", value);
    }
  }

  ca::macos_only::Options options() {
    return ca::macos_only::with_defaults({.api_base_url = [this] { return backend_.base_url(); },
                                          .post = {},
                                          .leaf = &leaf_,
                                          .local_data_dir = [this] { return local_; },
                                          .open_store = [this] { return registry_->open("store.json"); }});
  }
  Result<std::string> generate(const std::vector<std::string>& domains) {
    return ca::macos_only::generate_new_keypair(options(), domains);
  }
  fs::path certs() const { return local_ / "certificates"; }

  static constexpr const char* kToken = "tok-SECRET-4711";
  TempDir dir_;
  ScopedEnv env_;
  LogCapture logs_;
  TestCa ca_;
  FakeBackend backend_{ca_, kToken};
  ca::LeafStore leaf_;
  fs::path local_ = dir_.path() / "data" / "com.tarnwell-app.app";
  std::shared_ptr<store::Registry> registry_;
};

TEST_F(KeypairTest, SigningWritesPrivateFilesAndFillsTheLeafStore) {
  auto result = generate({"blocked.test", "www.blocked.test"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(backend_.requests(), 1);
  auto sent = Json::parse(backend_.last_body());
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"csr_pem", "domains"}));
  EXPECT_EQ(sent["domains"], Json::array({"blocked.test", "www.blocked.test"}));

  auto reply = Json::parse(*result);  // the answer is the backend's body
  const std::string cert = reply["certificate"].get<std::string>();
  EXPECT_EQ(read_file(certs() / "ca.crt"), cert);
  const std::string key = read_file(certs() / "ca.key");
  EXPECT_NE(key.find("BEGIN PRIVATE KEY"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((certs() / "ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(certs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto held = leaf_.snapshot();
  EXPECT_EQ(held.cert_pem, cert);
  EXPECT_EQ(held.key_pem, key);
  EXPECT_TRUE(ca::macos_only::cached_pair_fits(cert, key, {"blocked.test"}));

  // One line tells of the new certificate; neither the token nor the key ever reaches the log.
  EXPECT_EQ(logs_.count_containing("[generate_new_keypair] New leaf cert for 2 domain(s) signed, saved and loaded into memory."), 1u);
  for (const auto& m : logs_.messages()) {
    EXPECT_EQ(m.find(kToken), std::string::npos);
    EXPECT_EQ(m.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(KeypairTest, CacheServesOnlyWhileItFitsTheDomains) {
  ASSERT_TRUE(generate({"blocked.test", "other.test"}));
  const std::string first_cert = read_file(certs() / "ca.crt");
  ca::LeafStore fresh;
  leaf_.replace("stale", "stale");

  // Same or fewer names, or none: cached, nothing sent, the files go into the leaf store.
  for (const std::vector<std::string>& domains :
       {std::vector<std::string>{"blocked.test"}, std::vector<std::string>{"https://OTHER.test/x", "blocked.test"},
        std::vector<std::string>{}}) {
    auto r = generate(domains);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "cached");
  }
  EXPECT_EQ(backend_.requests(), 1);
  EXPECT_EQ(leaf_.snapshot().cert_pem, first_cert);
  EXPECT_EQ(logs_.count_containing("[generate_new_keypair] Loaded cached leaf cert from disk into memory."), 3u);

  // A name the cached certificate lacks: a new pair, both files replaced.
  auto r = generate({"blocked.test", "new.test"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(*r, "cached");
  EXPECT_EQ(backend_.requests(), 2);
  EXPECT_NE(read_file(certs() / "ca.crt"), first_cert);
}

TEST_F(KeypairTest, ExpiredOrHalfCacheIsReplaced) {
  backend_.set_validity(-10, -1);  // already expired
  ASSERT_TRUE(generate({"blocked.test"}));
  backend_.set_validity(-1, 30);
  auto r = generate({"blocked.test"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(*r, "cached");
  EXPECT_EQ(backend_.requests(), 2);

  fs::remove(certs() / "ca.key");
  r = generate({"blocked.test"});
  ASSERT_TRUE(r);
  EXPECT_NE(*r, "cached");

  write_file(certs() / "ca.key", std::string("\xff\xfe not utf-8", 13));
  r = generate({"blocked.test"});
  ASSERT_TRUE(r);
  EXPECT_NE(*r, "cached");
  EXPECT_EQ(backend_.requests(), 4);
}

TEST_F(KeypairTest, FailuresGiveTheirTextsAndKeepWhatWasThere) {
  leaf_.replace("old-cert", "old-key");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error_prefix;  // empty: success
    std::string exact_error;
  };
  const std::vector<Case> cases = {
      {"no token", [&] { set_token(Json()); }, "", "No access token found"},
      {"token not a string", [&] { set_token(Json(42)); }, "", "No access token found"},
      {"wrong token", [&] { set_token(Json("nope")); }, "", "API error: {\"message\":\"Unauthenticated.\"}"},
      {"401 with a body", [&] { backend_.set_reply(FakeBackend::Reply{401, "denied"}); }, "", "API error: denied"},
      {"200 empty body", [&] { backend_.set_reply(FakeBackend::Reply{200, ""}); }, "JSON parse error: ", ""},
      {"204 empty body", [&] { backend_.set_reply(FakeBackend::Reply{204, ""}); }, "JSON parse error: ", ""},
      {"backend unreachable",
       [&] { backend_.set_reply(std::nullopt); }, "Request error: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_token(Json(kToken));
    backend_.set_reply(std::nullopt);
    c.arrange();
    ca::macos_only::Options o = options();
    if (c.name == "backend unreachable") {
      const auto port = unused_loopback_port();
      o.api_base_url = [port] { return "http://127.0.0.1:" + std::to_string(port); };
    }
    const int before = backend_.requests();
    auto r = ca::macos_only::generate_new_keypair(o, {"blocked.test"});
    ASSERT_FALSE(r);
    if (!c.exact_error.empty()) {
      EXPECT_EQ(r.error(), c.exact_error);
    }
    if (!c.error_prefix.empty()) {
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    }
    if (c.name.starts_with("no token") || c.name.starts_with("token")) {
      EXPECT_EQ(backend_.requests(), before);  // nothing sent
    }
    EXPECT_FALSE(fs::exists(certs() / "ca.crt"));
    EXPECT_FALSE(fs::exists(certs() / "ca.key"));
    EXPECT_EQ(leaf_.snapshot().cert_pem, "old-cert");
  }
}

TEST_F(KeypairTest, ReplyWithoutATextCertificateSucceedsAndStoresNothing) {
  leaf_.replace("old-cert", "old-key");
  for (const char* body : {"{\"certificate\":5}", "{\"other\":\"x\"}", "[1,2]", "\"text\""}) {
    backend_.set_reply(FakeBackend::Reply{200, body});
    auto r = generate({"blocked.test"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, body);
  }
  EXPECT_FALSE(fs::exists(certs() / "ca.crt"));
  EXPECT_EQ(leaf_.snapshot().cert_pem, "old-cert");
}

// What a browser gets for https://<host>/ from a proxy started on the leaf store: the body of the
// answer, or "" when there was none (no proxy, or no handshake).
std::string through_proxy(ca::LeafStore& leaf, const std::string& root_pem, const std::vector<std::string>& domains,
                          const std::string& host) {
  namespace mt = tarnwell_lib::script::test_mitm;
  mt::MitmServer proxy(mt::Config{"127.0.0.1", 0}, leaf);
  if (!proxy.start(nullptr, domains, false)) return "";
  int fd = connect_loopback(proxy.port());
  TlsClient::Options options;
  options.root_pem = root_pem;
  options.host = host;
  TlsClient tls(fd, options);
  std::string answer;
  if (tls.handshake("CONNECT " + host + ":443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size()) &&
      tls.write("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
    answer = tls.read_to_end();
  }
  proxy.stop(nullptr);
  return answer;
}

TEST_F(KeypairTest, WhenSigningFailsAValidCachedPairKeepsItsDomainsBlocked) {
  ASSERT_TRUE(generate({"blocked.test", "www.blocked.test"}));
  const std::string cached_cert = read_file(certs() / "ca.crt");
  const std::string page(block_page::html());
  struct Case {
    std::string name;
    std::function<void(ca::macos_only::Options&)> arrange;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"no token", [&](auto&) { set_token(Json()); }, "No access token found"},
      {"backend down",
       [&](auto& o) {
         const auto port = unused_loopback_port();
         o.api_base_url = [port] { return "http://127.0.0.1:" + std::to_string(port); };
       },
       "Request error: "},
      {"store unreadable",
       [&](auto& o) { o.open_store = [] { return Result<std::shared_ptr<store::Store>>(err("store broken")); }; },
       "store broken"},
      {"backend refuses", [&](auto&) { backend_.set_reply(FakeBackend::Reply{503, "down"}); }, "API error: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_token(Json(kToken));
    backend_.set_reply(std::nullopt);
    // A new start of the app: nothing in memory yet, the list has grown since the pair was signed.
    ca::LeafStore fresh;
    ca::macos_only::Options o = options();
    o.leaf = &fresh;
    c.arrange(o);
    auto r = ca::macos_only::generate_new_keypair(o, {"blocked.test", "new.test"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    EXPECT_EQ(fresh.snapshot().cert_pem, cached_cert);
    EXPECT_TRUE(logs_.mentions("the cached one stays in use for the domains it names"));
    // The proxy starts with it: the cached domains stay blocked.
    const std::string answer = through_proxy(fresh, ca_.cert_pem(), {"blocked.test", "new.test"}, "www.blocked.test");
    ASSERT_GE(answer.size(), page.size());
    EXPECT_EQ(answer.substr(answer.size() - page.size()), page);
  }
  EXPECT_EQ(read_file(certs() / "ca.crt"), cached_cert);

  // A reply without a certificate leaves the cached pair in use as well.
  backend_.set_reply(FakeBackend::Reply{200, "{}"});
  ca::LeafStore fresh;
  ca::macos_only::Options o = options();
  o.leaf = &fresh;
  ASSERT_TRUE(ca::macos_only::generate_new_keypair(o, {"new.test"}));
  EXPECT_EQ(fresh.snapshot().cert_pem, cached_cert);
}

TEST_F(KeypairTest, AnExpiredCachedPairIsNotLoadedWhenSigningFails) {
  backend_.set_validity(-10, -1);
  ASSERT_TRUE(generate({"blocked.test"}));
  set_token(Json());
  ca::LeafStore fresh;
  ca::macos_only::Options o = options();
  o.leaf = &fresh;
  auto r = ca::macos_only::generate_new_keypair(o, {"blocked.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No access token found");
  EXPECT_FALSE(fresh.snapshot().cert_pem);
  EXPECT_TRUE(logs_.mentions("[generate_new_keypair] No leaf certificate for the new list: No access token found"));
}

TEST_F(KeypairTest, UnwritableFoldersAndFiles) {
  // The folder cannot be made: a regular file stands where a parent should be.
  fs::create_directories(local_.parent_path());
  write_file(local_, "not a folder");
  auto r = generate({"blocked.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed creating directory: Not a directory (os error 20)");
  EXPECT_EQ(backend_.requests(), 0);
  fs::remove(local_);

  // ca.key cannot be written: the new ca.crt is removed again.
  fs::create_directories(certs() / "ca.key" / "inside");
  r = generate({"blocked.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed writing private key: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(certs() / "ca.crt"));
  fs::remove_all(certs() / "ca.key");

  // ca.crt cannot be written.
  fs::create_directories(certs() / "ca.crt" / "inside");
  r = generate({"blocked.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("failed writing certificate: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(certs() / "ca.key"));
}

TEST_F(KeypairTest, CapabilityAnswersThroughTheBridgeInterface) {
  auto caps = ca::make_certificates(options());
  AppContext app;  // the body needs nothing of it
  auto r = caps->generate_new_keypair(app, {"blocked.test"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(Json::parse(*r).contains("certificate"));
}
