// The root certificate commands with the real `security` stand-in: its keychain state across
// calls, and the user's NSS database that Chrome and Chromium read on Linux.
#include <gtest/gtest.h>

#include <fstream>

#include "json.hpp"
#include "mitm/support.hpp"
#include "pac/support.hpp"
#include "script/ca/root_trust.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script::ca::macos_only;
namespace fs = std::filesystem;
using tarnwell_test::build_dir;
using tarnwell_test::StandInHome;

namespace {

process::Command command(std::string program, std::vector<std::string> args) {
  process::Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

bool have_program(const std::string& name) {
  auto out = process::run(command("sh", {"-c", "command -v \"$0\"", name}));
  return out && out->success();
}

}  // namespace

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = home_.root() / "bundle";
    fs::create_directories(resources_ / "resources" / "certificates");
    root_file_ = resources_ / "resources" / "certificates" / "ca.crt";
    record_ = home_.root() / "calls.jsonl";
    home_.set_env("TARNWELL_STANDIN_RECORD", record_.string());
    home_.set_env("TARNWELL_STANDIN_NSS", "0");
    mitm_test::write_file(root_file_, ca_.cert_pem());
  }
  TrustDeps deps() {
    return TrustDeps{process::system_runner(), (build_dir() / "security").string(),
                     [this]() -> Result<fs::path> { return resources_; }};
  }
  std::vector<Json> recorded() {
    std::vector<Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  std::string home() const { return (home_.root() / "home").string(); }
  // Runs a tool with the test's environment; answers its exit status and output.
  process::Output tool(const std::string& program, std::vector<std::string> args) {
    auto out = process::run(command(program, std::move(args)));
    EXPECT_TRUE(out) << out.error();
    return out ? *out : process::Output{};
  }
  std::string nssdb() const { return "sql:" + home() + "/.pki/nssdb"; }

  StandInHome home_;
  fs::path resources_;
  fs::path root_file_;
  fs::path record_;
  mitm_test::TestCa ca_{"Tarnwell Trust Test Root"};
};

TEST_F(StandIn, InstallCheckReinstallAndUninstall) {
  const auto d = deps();
  EXPECT_EQ(*check_certificate(d), "NOT_OK");

  auto first = install_certificate(d);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "OK");
  EXPECT_EQ(*check_certificate(d), "OK");

  // The second import reports "already exists" with a failing status: still OK.
  tarnwell_test::LogCapture logs;
  auto again = install_certificate(d);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(logs.wait_for("import stderr: security: SecKeychainItemImport: The specified item already exists"));
  EXPECT_TRUE(logs.wait_for("security import status: exit status: 1"));

  // A leaf signed by the root verifies now; an unrelated root does not.
  const fs::path leaf = home_.root() / "leaf.pem";
  mitm_test::write_file(leaf, ca_.issue({"blocked.test"}).cert_pem);
  EXPECT_EQ(tool(d.security, {"verify-cert", "-p", "ssl", "-c", leaf.string()}).exit_code, 0);
  mitm_test::TestCa stranger("Stranger Root");
  const fs::path stranger_file = home_.root() / "stranger.pem";
  mitm_test::write_file(stranger_file, stranger.cert_pem());
  EXPECT_EQ(tool(d.security, {"verify-cert", "-p", "ssl", "-c", stranger_file.string()}).exit_code, 1);

  ASSERT_TRUE(uninstall_certificate(d));  // gone from the login keychain; the System keychain never had it
  EXPECT_EQ(*check_certificate(d), "NOT_OK");
  EXPECT_EQ(tool(d.security, {"verify-cert", "-p", "ssl", "-c", leaf.string()}).exit_code, 1);
  auto twice = uninstall_certificate(d);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "failed to delete certificate from keychains");

  // The stand-in heard exactly the expected arguments.
  const std::string keychain = home() + "/Library/Keychains/login.keychain-db";
  const std::string path = root_file_.string();
  auto der = read_cert_der_from_pem(root_file_);
  ASSERT_TRUE(der);
  const std::string thumbprint = sha1_hex(*der);
  const std::vector<Json> expected_first_install = {
      {{"tool", "security"}, {"args", {"verify-cert", "-p", "ssl", "-c", path}}},
      {{"tool", "security"}, {"args", {"login-keychain"}}},
      {{"tool", "security"}, {"args", {"import", path, "-k", keychain, "-t", "cert", "-f", "pemseq"}}},
      {{"tool", "security"}, {"args", {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", keychain, path}}},
      {{"tool", "security"}, {"args", {"verify-cert", "-p", "ssl", "-c", path}}},
  };
  const auto calls = recorded();
  ASSERT_GE(calls.size(), expected_first_install.size());
  EXPECT_EQ(std::vector<Json>(calls.begin(), calls.begin() + 5), expected_first_install);
  const std::vector<Json> removal = {
      {{"tool", "security"}, {"args", {"login-keychain"}}},
      {{"tool", "security"}, {"args", {"delete-certificate", "-Z", thumbprint, keychain}}},
      {{"tool", "security"}, {"args", {"delete-certificate", "-Z", thumbprint, "/Library/Keychains/System.keychain"}}},
  };
  EXPECT_EQ(std::vector<Json>(calls.end() - 3, calls.end()), removal);
}

TEST_F(StandIn, AFailedTrustStepIsNeverReportedAsInstalled) {
  // The trust step cannot reach the browsers' NSS database: certutil fails every time.
  home_.set_env("TARNWELL_STANDIN_NSS", std::nullopt);
  home_.put_on_path("certutil", "#!/bin/sh\necho 'certutil: the database is locked' >&2\nexit 1\n");
  const auto d = deps();

  auto first = install_certificate(d);
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("Failed to set trust settings: security: could not update the NSS database"),
            std::string::npos)
      << first.error();
  EXPECT_EQ(*check_certificate(d), "NOT_OK");

  // The certificate is in the keychain by now, so the import says "already exists"; the trust step
  // fails as before. Still not installed.
  auto again = install_certificate(d);
  ASSERT_FALSE(again) << *again;
  EXPECT_NE(again.error().find("the database is locked"), std::string::npos) << again.error();
  EXPECT_EQ(*check_certificate(d), "NOT_OK");

  // Once the trust step works, the import's "already exists" is harmless and the answer is OK.
  home_.set_env("TARNWELL_STANDIN_NSS", "0");
  auto fixed = install_certificate(d);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(*fixed, "OK");
  EXPECT_EQ(*check_certificate(d), "OK");
}

TEST_F(StandIn, StandInRefusesWhatMacOsWouldRefuse) {
  const std::string security = (build_dir() / "security").string();
  const auto login = tool(security, {"login-keychain"});
  EXPECT_EQ(login.stdout_text, "    \"" + home() + "/Library/Keychains/login.keychain-db\"\n");
  EXPECT_EQ(login_keychain_path(deps()), home() + "/Library/Keychains/login.keychain-db");

  const auto unknown = tool(security, {"import", root_file_.string(), "-k", "/tmp/other.keychain", "-t", "cert"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_EQ(unknown.stderr_text.find("SecKeychainItemImport"), std::string::npos);  // must not pass as installed
  const auto unreadable = tool(security, {"import", (home_.root() / "none.crt").string(), "-k",
                                          home() + "/Library/Keychains/login.keychain-db"});
  EXPECT_NE(unreadable.exit_code, 0);
  EXPECT_EQ(tool(security, {"delete-certificate", "-Z", std::string(40, 'A'), "/Library/Keychains/System.keychain"}).exit_code,
            44);
  EXPECT_NE(tool(security, {"frobnicate"}).exit_code, 0);
}

TEST_F(StandIn, TrustedRootReachesTheNssDatabase) {
  if (!have_program("certutil") || !have_program("vfychain")) GTEST_SKIP() << "libnss3-tools is not installed";
  home_.set_env("TARNWELL_STANDIN_NSS", std::nullopt);
  const auto d = deps();
  const fs::path leaf = home_.root() / "leaf.pem";
  mitm_test::write_file(leaf, ca_.issue({"blocked.test"}).cert_pem);
  auto chain_good = [&] {
    return tool("vfychain", {"-d", nssdb(), "-u", "1", "-a", leaf.string()}).exit_code == 0;  // 1: SSL server
  };
  auto listing = [&] { return tool("certutil", {"-L", "-d", nssdb()}).stdout_text; };
  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const std::string nick = "Tarnwell Trust Test Root (" + sha1_hex(*read_cert_der_from_pem(root_file_)) + ")";

  ASSERT_TRUE(install_certificate(d));
  ASSERT_TRUE(fs::exists(home() + "/.pki/nssdb/cert9.db"));  // browsers do not create it themselves
  std::string list = listing();
  EXPECT_EQ(count(list, nick), 1u) << list;
  EXPECT_NE(list.find("C,,"), std::string::npos) << list;
  EXPECT_TRUE(chain_good());

  ASSERT_TRUE(install_certificate(d));  // the same root again: still one entry
  EXPECT_EQ(count(listing(), nick), 1u);

  // A new root in the resource folder: both are trusted until the new one is removed.
  mitm_test::TestCa next("Tarnwell Trust Test Root");
  mitm_test::write_file(root_file_, next.cert_pem());
  const std::string next_nick = "Tarnwell Trust Test Root (" + sha1_hex(*read_cert_der_from_pem(root_file_)) + ")";
  ASSERT_TRUE(install_certificate(d));
  list = listing();
  EXPECT_EQ(count(list, nick), 1u) << list;
  EXPECT_EQ(count(list, next_nick), 1u) << list;
  ASSERT_TRUE(uninstall_certificate(d));
  list = listing();
  EXPECT_EQ(count(list, next_nick), 0u) << list;
  EXPECT_EQ(count(list, nick), 1u) << list;
  EXPECT_TRUE(chain_good());

  mitm_test::write_file(root_file_, ca_.cert_pem());
  ASSERT_TRUE(uninstall_certificate(d));
  EXPECT_EQ(count(listing(), nick), 0u);
  EXPECT_FALSE(chain_good());
  EXPECT_EQ(*check_certificate(d), "NOT_OK");
}
