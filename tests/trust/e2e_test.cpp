// After install_certificate, a client that trusts what the user's NSS database trusts reaches the
// block page through the intercepting proxy without a certificate error; after
// uninstall_certificate it no longer does.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "mitm/support.hpp"
#include "pac/support.hpp"
#include "script/block_page.hpp"
#include "script/ca/root_trust.hpp"
#include "script/test_mitm.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script;
using namespace tarnwell_lib::script::ca::macos_only;
namespace fs = std::filesystem;
namespace mt = tarnwell_lib::script::test_mitm;

namespace {

process::Output run_tool(std::string program, std::vector<std::string> args) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  auto out = process::run(c);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : process::Output{};
}

bool have_nss_tools() {
  auto out = run_tool("sh", {"-c", "command -v certutil && command -v vfychain"});
  return out.success();
}

}  // namespace

TEST(TrustEndToEnd, BlockPageThroughTheProxyWithTheNssRoots) {
  if (!have_nss_tools()) GTEST_SKIP() << "libnss3-tools is not installed";
  tarnwell_test::StandInHome home;
  home.set_env("TARNWELL_STANDIN_NSS", std::nullopt);
  const std::string nssdb = "sql:" + (home.root() / "home" / ".pki" / "nssdb").string();
  const fs::path resources = home.root() / "bundle";
  fs::create_directories(resources / "resources" / "certificates");
  const fs::path root_file = resources / "resources" / "certificates" / "ca.crt";

  mitm_test::TestCa ca("TarnwellApp Root CA");
  mitm_test::write_file(root_file, ca.cert_pem());
  auto leaf = ca.issue({"blocked.test", "www.blocked.test"});
  ca::LeafStore store;
  store.replace(leaf.cert_pem, leaf.key_pem);
  mt::MitmServer server(mt::Config{"127.0.0.1", 0}, store);
  auto started = server.start(nullptr, {"blocked.test"}, false);
  ASSERT_TRUE(started) << started.error();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());

  // The certificate the proxy presents for the blocked host, as a browser receives it.
  const fs::path presented = home.root() / "presented.pem";
  {
    int fd = mitm_test::connect_loopback(server.port());
    mitm_test::TlsClient tls(fd, {ca.cert_pem(), "blocked.test", 0, 0, ""});
    ASSERT_TRUE(tls.handshake("CONNECT blocked.test:443 HTTP/1.1\r\n\r\n", mt::kTunnelEstablished.size())) << tls.error();
    X509* peer = SSL_get1_peer_certificate(tls.ssl());
    ASSERT_NE(peer, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, peer);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    mitm_test::write_file(presented, std::string(data, static_cast<std::size_t>(n)));
    BIO_free(bio);
    X509_free(peer);
    ::close(fd);
  }
  auto nss_accepts_presented = [&] {
    return run_tool("vfychain", {"-d", nssdb, "-u", "1", "-a", presented.string()}).exit_code == 0;  // 1: SSL server
  };
  auto der = read_cert_der_from_pem(root_file);
  ASSERT_TRUE(der);
  const std::string nick = "TarnwellApp Root CA (" + sha1_hex(*der) + ")";
  const fs::path exported = home.root() / "nss-roots.pem";
  // curl (built on OpenSSL here) given exactly what the NSS database holds under the root's name.
  auto curl_block_page = [&] {
    auto roots = run_tool("certutil", {"-L", "-d", nssdb, "-n", nick, "-a"});
    mitm_test::write_file(exported, roots.success() ? roots.stdout_text : "");
    return run_tool("curl", {"--silent", "--show-error", "--include", "--proxy", proxy, "--cacert", exported.string(),
                             "https://blocked.test/"});
  };

  TrustDeps deps{process::system_runner(), (tarnwell_test::build_dir() / "security").string(),
                 [&]() -> Result<fs::path> { return resources; }};
  auto before = curl_block_page();
  EXPECT_FALSE(before.success());

  ASSERT_EQ(*install_certificate(deps), "OK");
  EXPECT_EQ(*check_certificate(deps), "OK");
  EXPECT_TRUE(nss_accepts_presented());
  auto after = curl_block_page();
  EXPECT_TRUE(after.success()) << after.stderr_text;
  EXPECT_NE(after.stdout_text.find("HTTP/1.1 403 Forbidden"), std::string::npos) << after.stdout_text;
  const auto page = block_page::html();
  ASSERT_GE(after.stdout_text.size(), page.size());
  EXPECT_EQ(after.stdout_text.substr(after.stdout_text.size() - page.size()), page);

  ASSERT_TRUE(uninstall_certificate(deps));
  EXPECT_FALSE(nss_accepts_presented());
  EXPECT_FALSE(curl_block_page().success());
  server.stop(nullptr);
}
