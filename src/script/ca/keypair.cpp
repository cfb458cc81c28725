#include "script/ca/keypair.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "file_io.hpp"
#include "json.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "script/ca/openssl_error.hpp"
#include "script/ca/url_host.hpp"

namespace tarnwell_lib::script::ca::macos_only {

namespace fs = std::filesystem;

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using ReqPtr = Owned<X509_REQ, X509_REQ_free>;
using BioPtr = Owned<BIO, BIO_free_all>;
using X509Ptr = Owned<X509, X509_free>;

void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void free_extensions(STACK_OF(X509_EXTENSION) * exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }
using NamesPtr = Owned<GENERAL_NAMES, free_general_names>;
using ExtsPtr = Owned<STACK_OF(X509_EXTENSION), free_extensions>;

Err openssl_err() { return err(openssl_error_text()); }

Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string bytes(data ? data : "", len > 0 ? static_cast<std::size_t>(len) : 0);
  if (process::decode_utf8_lossy(bytes) != bytes) return err("invalid utf-8 sequence in PEM output");
  return bytes;
}

Result<PkeyPtr> new_rsa_key() {
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) {
    return openssl_err();
  }
  Owned<BIGNUM, BN_free> e(BN_new());
  if (!e || !BN_set_word(e.get(), RSA_F4) || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    return openssl_err();
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return openssl_err();
  return PkeyPtr(raw);
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  if (process::decode_utf8_lossy(bytes) != bytes) return std::nullopt;
  return bytes;
}

// Two calls at once each make their own pair; the files and the leaf store are replaced by one
// call at a time, so the files on disk always hold one pair.
std::mutex& write_mutex() {
  static std::mutex mu;
  return mu;
}

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::vector<std::string> dns_names(const std::vector<std::string>& domains) {
  std::vector<std::string> names;
  for (const auto& d : domains) {
    std::string name = dns_name_of(d);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Result<KeyCsr> make_key_csr(const std::vector<std::string>& domains) {
  ERR_clear_error();
  auto key = new_rsa_key();
  if (!key) return err(key.error());

  NamePtr name(X509_NAME_new());
  if (!name) return openssl_err();
  auto add_entry = [&](int nid, const std::string& value) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!domains.empty() && !add_entry(NID_commonName, domains.front())) return openssl_err();
  if (!add_entry(NID_organizationName, "TarnwellApp")) return openssl_err();

  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1) {
    return openssl_err();
  }

  if (!domains.empty()) {
    auto names = dns_names(domains);
    if (!names.empty()) {
      NamesPtr general(sk_GENERAL_NAME_new_null());
      if (!general) return openssl_err();
      for (const auto& dns : names) {
        GENERAL_NAME* gn = GENERAL_NAME_new();
        ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
        if (!gn || !ia5 || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
          GENERAL_NAME_free(gn);
          ASN1_IA5STRING_free(ia5);
          return openssl_err();
        }
        GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
        if (sk_GENERAL_NAME_push(general.get(), gn) <= 0) {
          GENERAL_NAME_free(gn);
          return openssl_err();
        }
      }
      X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, general.get());
      if (!ext) return openssl_err();
      ExtsPtr exts(sk_X509_EXTENSION_new_null());
      if (!exts || sk_X509_EXTENSION_push(exts.get(), ext) <= 0) {
        X509_EXTENSION_free(ext);
        return openssl_err();
      }
      if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return openssl_err();
    }
  }
  if (X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0) return openssl_err();

  BioPtr req_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!req_bio || !key_bio || PEM_write_bio_X509_REQ(req_bio.get(), req.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openssl_err();
  }
  auto key_text = bio_text(key_bio.get());
  if (!key_text) return err(key_text.error());
  auto req_text = bio_text(req_bio.get());
  if (!req_text) return err(req_text.error());
  return KeyCsr{std::move(key_text).value(), std::move(req_text).value()};
}

bool pair_valid_now(const std::string& cert_pem, const std::string& key_pem) {
  return cached_pair_fits(cert_pem, key_pem, {});
}

bool cached_pair_fits(const std::string& cert_pem, const std::string& key_pem,
                      const std::vector<std::string>& domains) {
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!cert_bio || !key_bio) return false;
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  bool fits = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
              X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0 &&
              X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
  if (fits) {
    for (const auto& name : dns_names(domains)) {
      if (X509_check_host(cert.get(), name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) != 1) {
        fits = false;
        break;
      }
    }
  }
  ERR_clear_error();
  return fits;
}

Result<HttpReply> curl_post_json(const std::string& url, const std::string& bearer_token,
                                 const std::string& json_body) {
  if (bearer_token.find_first_of("\r\n") != std::string::npos) {
    return err("Request error: the access token holds a line break");
  }
  {
    // Only an absolute http(s) address is sent anywhere; curl would guess a scheme otherwise.
    CURLU* u = curl_url();
    CURLUcode rc = u ? curl_url_set(u, CURLUPART_URL, url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
    char* scheme = nullptr;
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return err(std::string("Request error: invalid backend address: ") + curl_url_strerror(rc));
    if (s != "http" && s != "https") return err("Request error: unsupported scheme of the backend address: " + s);
  }
  ensure_curl();
  Owned<CURL, curl_easy_cleanup> h(curl_easy_init());
  if (!h) return err("Request error: could not create an HTTP client");
  std::string auth = "Authorization: Bearer " + bearer_token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  Owned<curl_slist, curl_slist_free_all> header_list(headers);
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return err((status != 0 ? "Read error: " : "Request error: ") + text);
  }
  return HttpReply{status, process::decode_utf8_lossy(body)};
}

Options with_defaults(Options options) {
  if (!options.local_data_dir) options.local_data_dir = [] { return paths::app_local_data_dir(); };
  if (!options.open_store) options.open_store = [] { return store::open(store::kDefaultFile); };
  if (!options.post) options.post = curl_post_json;
  if (!options.leaf) options.leaf = &in_memory_store();
  return options;
}

Result<fs::path> check_directory(const Options& options) {
  fs::path dir = options.local_data_dir() / "certificates";
  // The private key lives here.
  if (auto made = paths::ensure_private_dir(dir); !made) return err("failed creating directory: " + made.error());
  return dir;
}

namespace {

struct PemPair {
  std::string cert_pem;
  std::string key_pem;
};

// Steps 3 to 13: a new key, the backend's signature, the files and the leaf store. Answers the
// backend's body and whether a certificate came with it.
Result<std::pair<std::string, bool>> sign_new_pair(const Options& options, const std::vector<std::string>& domains) {
  // 3-6. Key and request.
  auto pair = make_key_csr(domains);
  if (!pair) return err(pair.error());

  // 7. Base address.
  const std::string base = options.api_base_url ? options.api_base_url() : std::string();

  // 8. Token.
  auto store = options.open_store();
  if (!store) return err(store::store_error_text(store));
  auto token = (*store)->get("corvane_access_token");
  if (!token || !token->is_string()) return err("No access token found");

  // 9-10. Exchange.
  Json body = Json::object();
  body["csr_pem"] = pair->csr_pem;
  body["domains"] = domains;
  auto reply = options.post(base + "/api/v1/sign-csr", token->get<std::string>(), body.dump());
  if (!reply) return err(reply.error());

  // 11. Status.
  if (reply->status < 200 || reply->status > 299) return err("API error: " + reply->body);

  // 12. JSON.
  Json parsed;
  try {
    parsed = parse_outside_json(reply->body);
  } catch (const std::exception& e) {
    return err(std::string("JSON parse error: ") + e.what());
  }

  // 13. Files and leaf store.
  if (!parsed.is_object() || !parsed.contains("certificate") || !parsed["certificate"].is_string()) {
    return std::make_pair(std::move(reply->body), false);
  }
  std::string cert = parsed["certificate"].get<std::string>();
  auto again = check_directory(options);
  if (!again) return err(again.error());
  std::lock_guard lock(write_mutex());
  if (auto w = file_io::write_file_atomically(*again / kCertFile, cert, 0644); !w) {
    return err("failed writing certificate: " + w.error());
  }
  if (auto w = file_io::write_file_atomically(*again / kKeyFile, pair->key_pem, 0600); !w) {
    // A certificate without its key must not be loaded by a later call.
    std::error_code ignored;
    fs::remove(*again / kCertFile, ignored);
    return err("failed writing private key: " + w.error());
  }
  options.leaf->replace(std::move(cert), pair->key_pem);
  log::info(kTarget, "[generate_new_keypair] New leaf cert for " + std::to_string(domains.size()) +
                         " domain(s) signed, saved and loaded into memory.");
  return std::make_pair(std::move(reply->body), true);
}

// When no new certificate could be had, a cached pair that is still valid keeps at least the
// domains it names blocked, instead of the proxy refusing to start and every site loading.
void keep_cached_pair(const Options& options, std::optional<PemPair> cached, const std::string& why) {
  if (!cached || !pair_valid_now(cached->cert_pem, cached->key_pem)) {
    log::warn(kTarget, "[generate_new_keypair] No leaf certificate for the new list: " + why);
    return;
  }
  options.leaf->replace(std::move(cached->cert_pem), std::move(cached->key_pem));
  log::warn(kTarget, "[generate_new_keypair] No leaf certificate for the new list (" + why +
                         "); the cached one stays in use for the domains it names.");
}

}  // namespace

Result<std::string> generate_new_keypair(const Options& options, const std::vector<std::string>& domains) {
  // 1. Folder.
  auto dir = check_directory(options);
  if (!dir) return err(dir.error());
  const fs::path cert_path = *dir / kCertFile;
  const fs::path key_path = *dir / kKeyFile;

  // 2. Cache: reused only while it still serves these domains.
  std::optional<PemPair> cached;
  std::error_code ec1, ec2;
  const bool cert_exists = fs::exists(cert_path, ec1);
  const bool key_exists = fs::exists(key_path, ec2);
  if (cert_exists && key_exists) {
    auto cert = read_text_file(cert_path);
    auto key = read_text_file(key_path);
    if (cert && key && cached_pair_fits(*cert, *key, domains)) {
      options.leaf->replace(std::move(*cert), std::move(*key), [] {
        log::info(kTarget, "[generate_new_keypair] Loaded cached leaf cert from disk into memory.");
      });
      return std::string("cached");
    }
    if (cert && key) cached = PemPair{std::move(*cert), std::move(*key)};
  }

  // 3-13.
  auto signed_pair = sign_new_pair(options, domains);
  if (!signed_pair) {
    keep_cached_pair(options, std::move(cached), signed_pair.error());
    return err(signed_pair.error());
  }
  if (!signed_pair->second) keep_cached_pair(options, std::move(cached), "the backend's reply holds no certificate");

  // 14.
  return std::move(signed_pair->first);
}

}  // namespace tarnwell_lib::script::ca::macos_only
