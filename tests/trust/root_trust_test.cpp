// The root certificate commands against a scripted `security`: reading the PEM file, the
// thumbprint, the login keychain lookup, and the exact tool runs and tolerance rules.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "app_context.hpp"
#include "mitm/support.hpp"
#include "pac/support.hpp"
#include "script/ca/certificates.hpp"
#include "script/ca/root_trust.hpp"

using namespace tarnwell_lib;
using namespace tarnwell_lib::script::ca::macos_only;
namespace fs = std::filesystem;
using tarnwell_test::exited;
using tarnwell_test::FakeRunner;
using tarnwell_test::StandInHome;

namespace {

std::vector<std::uint8_t> der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  std::vector<std::uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  X509_free(x);
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The PEM's lines, to rebuild files with other line endings and indentation.
std::vector<std::string> lines_of(const std::string& pem) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < pem.size()) {
    std::size_t nl = pem.find('\n', start);
    if (nl == std::string::npos) nl = pem.size();
    out.push_back(pem.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

TEST(Base64, DecodesCanonicalStandardBase64Only) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: must fail with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", std::string(), ""},
      {"QQ==", std::string("A"), ""},
      {"QUI=", std::string("AB"), ""},
      {"QUJD", std::string("ABC"), ""},
      {"+/+/", std::string("\xfb\xff\xbf"), ""},
      {"QQ=", std::nullopt, "Invalid padding."},            // padding missing
      {"QQ", std::nullopt, "Invalid padding."},
      {"QUI", std::nullopt, "Invalid padding."},
      {"QQ===", std::nullopt, "Invalid padding."},          // too much padding
      {"QUJD====", std::nullopt, "Invalid padding."},
      {"QUI==", std::nullopt, "Invalid padding."},
      {"Q===", std::nullopt, "Invalid input length."},
      {"QUJDQ", std::nullopt, "Invalid input length."},
      {"QR==", std::nullopt, "Invalid last symbol 82, offset 1."},   // unused bits set
      {"QUJ=", std::nullopt, "Invalid last symbol 74, offset 2."},
      {"QQ==QUJD", std::nullopt, "Invalid symbol 61, offset 2."},    // padding inside
      {"QU*D", std::nullopt, "Invalid symbol 42, offset 2."},
      {"QU-D", std::nullopt, "Invalid symbol 45, offset 2."},        // URL-safe alphabet
      {"QU D", std::nullopt, "Invalid symbol 32, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, bytes(*c.bytes)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain /path/ä€𝄞"));
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << testing::PrintToString(bad);
  }
}

class PemFile : public ::testing::Test {
 protected:
  Result<std::vector<std::uint8_t>> read(const std::string& content) {
    const fs::path file = dir_.path() / "ca.crt";
    mitm_test::write_file(file, content);
    return read_cert_der_from_pem(file);
  }
  mitm_test::TempDir dir_;
  mitm_test::TestCa first_{"Tarnwell Trust Test Root"};
  mitm_test::TestCa second_{"Tarnwell Trust Other Root"};
};

TEST_F(PemFile, ReadsTheFirstBlockWhateverItsLayout) {
  const auto der = der_of(first_.cert_pem());
  std::string crlf_indented;
  for (const auto& line : lines_of(first_.cert_pem())) {
    const bool body = line.find("-----") == std::string::npos;
    crlf_indented += (body ? " \t  " + line + "\t " : line) + "\r\n";
  }
  struct Case {
    std::string name;
    std::string content;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", first_.cert_pem()},
           {"CRLF and indented", crlf_indented},
           {"text around the markers", "Bag attributes\nsubject=x\n# -----BEGIN CERTIFICATE----- here\n" +
                                           first_.cert_pem().substr(first_.cert_pem().find('\n') + 1)},
           {"two certificates", first_.cert_pem() + second_.cert_pem()},
           {"no final line break", first_.cert_pem().substr(0, first_.cert_pem().size() - 1)},
       }) {
    auto r = read(c.content);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, der) << c.name;
  }
}

TEST_F(PemFile, FailsWithTheReason) {
  const std::string pem = first_.cert_pem();
  const std::size_t body = pem.find('\n') + 1;
  const std::string begin = pem.substr(0, body);
  const std::string end_line = "-----END CERTIFICATE-----\n";
  // The last body line with its padding cut short.
  const std::size_t eq = pem.rfind('=');
  std::string cut_pad = pem;
  if (eq != std::string::npos) cut_pad.erase(eq, 1);

  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  std::vector<Case> cases = {
      {"end before begin", end_line + pem, "no PEM certificate block found"},
      {"no block", "just text\n", "no PEM certificate block found"},
      {"empty block", begin + end_line, "no PEM certificate block found"},
      {"empty file", "", "no PEM certificate block found"},
      {"not base64", begin + "QU*D\n" + end_line, "base64 decode error: Invalid symbol 42, offset 2."},
      {"non-canonical padding", begin + "QR==\n" + end_line, "base64 decode error: Invalid last symbol 82, offset 1."},
      {"padding left out", begin + "QQ\n" + end_line, "base64 decode error: Invalid padding."},
      {"not UTF-8", begin + "QUJD\n\xff\n" + end_line, "read_to_string error: stream did not contain valid UTF-8"},
  };
  if (eq != std::string::npos) {
    cases.push_back({"real certificate missing one '='", cut_pad, "base64 decode error: Invalid padding."});
  }
  for (const auto& c : cases) {
    auto r = read(c.content);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto missing = read_cert_der_from_pem(dir_.path() / "absent.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read_to_string error: No such file or directory (os error 2)");
  auto directory = read_cert_der_from_pem(dir_.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "read_to_string error: Is a directory (os error 21)");
}

TEST_F(PemFile, ThumbprintMatchesOpenssl) {
  for (const auto* ca : {&first_, &second_}) {
    const fs::path file = dir_.path() / "root.pem";
    mitm_test::write_file(file, ca->cert_pem());
    process::Command openssl;
    openssl.program = "openssl";
    openssl.args = {"x509", "-noout", "-fingerprint", "-sha1", "-in", file.string()};
    auto out = process::run(openssl);
    ASSERT_TRUE(out && out->success());
    std::string expected = out->stdout_text.substr(out->stdout_text.find('=') + 1);
    expected.erase(std::remove_if(expected.begin(), expected.end(), [](char c) { return c == ':' || c == '\n'; }),
                   expected.end());
    auto der = read_cert_der_from_pem(file);
    ASSERT_TRUE(der) << der.error();
    EXPECT_EQ(sha1_hex(*der), expected);
  }
  // Known digests; the second has bytes below 0x10 (leading zeros kept).
  EXPECT_EQ(sha1_hex({}), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  EXPECT_EQ(sha1_hex(bytes("abc")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// ---- the commands with a scripted `security` ----

class RootTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    resources_ = home_.root() / "bundle";
    cert_dir_ = resources_ / "resources" / "certificates";
    fs::create_directories(cert_dir_);
    root_file_ = cert_dir_ / "ca.crt";
  }
  TrustDeps deps() {
    return TrustDeps{runner_, "security", [this]() -> Result<fs::path> { return resources_; }};
  }
  void write_root(const std::string& pem) { mitm_test::write_file(root_file_, pem); }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner_.calls) {
      EXPECT_EQ(c.program, "security");
      out.push_back(c.args);
    }
    return out;
  }
  // The login keychain lookup answers with macOS's layout.
  void keychain_answer() { runner_.answer("security", exited(0, "    \"/Users/ava/Library/Keychains/login.keychain-db\"\n")); }

  StandInHome home_;
  FakeRunner runner_;
  fs::path resources_;
  fs::path cert_dir_;
  fs::path root_file_;
  mitm_test::TestCa ca_{"Tarnwell Trust Test Root"};
  const std::string keychain_ = "/Users/ava/Library/Keychains/login.keychain-db";
};

TEST_F(RootTrust, LoginKeychainLookupTrimsQuotesOrFallsBackToHome) {
  const std::string home = (home_.root() / "home").string();
  struct Case {
    std::string name;
    FakeRunner::Answer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"quoted with blanks", exited(0, "    \"/Users/ava/Library/Keychains/login.keychain-db\"\n"),
       "/Users/ava/Library/Keychains/login.keychain-db"},
      {"bare", exited(0, "/k/login.keychain-db"), "/k/login.keychain-db"},
      {"several quotes, inner kept", exited(0, "\t\"\"/k/a\"b.keychain\"\"  \r\n"), "/k/a\"b.keychain"},
      {"non-zero exit still counts", exited(1, " \"/k/x\" ", "warning"), "/k/x"},
      {"only quotes", exited(0, "\"\""), ""},
      {"nothing printed", exited(0, ""), home + "/Library/Keychains/login.keychain-db"},
      {"blanks only", exited(0, " \n\t "), home + "/Library/Keychains/login.keychain-db"},
      {"error output only", exited(1, "", "security: no default keychain"), home + "/Library/Keychains/login.keychain-db"},
      {"did not start", err("No such file or directory (os error 2)"), home + "/Library/Keychains/login.keychain-db"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answer("security", c.answer);
    TrustDeps d{runner, "security", [this]() -> Result<fs::path> { return resources_; }};
    EXPECT_EQ(login_keychain_path(d), c.expected) << c.name;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0].args, std::vector<std::string>{"login-keychain"});
  }
  FakeRunner silent;
  silent.answer("security", exited(0, ""));
  home_.set_env("HOME", std::nullopt);
  EXPECT_EQ(login_keychain_path({silent, "security", {}}), "/Library/Keychains/login.keychain-db");
}

TEST_F(RootTrust, MissingRootFile) {
  EXPECT_EQ(*check_certificate(deps()), "NOT_FOUND");
  auto installed = install_certificate(deps());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "CA certificate file not found at " + root_file_.string());
  EXPECT_TRUE(uninstall_certificate(deps()));
  EXPECT_TRUE(calls().empty());  // nothing ran
  EXPECT_EQ(*get_certificate_path(deps()), root_file_.string());
  // A dangling link counts as missing too.
  fs::create_symlink(cert_dir_ / "gone.crt", root_file_);
  EXPECT_EQ(*check_certificate(deps()), "NOT_FOUND");
}

TEST_F(RootTrust, CheckRunsVerifyCertAndJudgesOnlyItsStatus) {
  write_root(ca_.cert_pem());
  const std::vector<std::string> verify = {"verify-cert", "-p", "ssl", "-c", root_file_.string()};
  struct Case {
    FakeRunner::Answer answer;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{exited(0, "...certificate verification successful."), "OK"},
                                         {exited(0, "", "noise"), "OK"},
                                         {exited(1, "", "Cert Verify Result: CSSMERR_TP_NOT_TRUSTED"), "NOT_OK"},
                                         {tarnwell_test::signalled(9), "NOT_OK"},
                                         {err("No such file or directory (os error 2)"), "NOT_OK"}}) {
    runner_.calls.clear();
    runner_.answer("security", c.answer);
    auto r = check_certificate(deps());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(calls(), std::vector<std::vector<std::string>>{verify});
  }
}

TEST_F(RootTrust, UnreadableRootFileFailsCheckAndUninstall) {
  write_root("-----END CERTIFICATE-----\n" + ca_.cert_pem());
  auto checked = check_certificate(deps());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "failed reading cert pem: no PEM certificate block found");
  auto removed = uninstall_certificate(deps());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "failed reading cert pem: no PEM certificate block found");
  EXPECT_TRUE(calls().empty());
  // install does not read the file itself: the tool judges it.
  EXPECT_TRUE(install_certificate(deps()));
}

TEST_F(RootTrust, InstallRunsImportThenTrustAndAppliesTheToleranceRules) {
  write_root(ca_.cert_pem());
  const std::string already = "security: SecKeychainItemImport: The specified item already exists in the keychain.";
  const FakeRunner::Answer trusted = exited(0, "...certificate verification successful.");
  const FakeRunner::Answer untrusted = exited(1, "", "Cert Verify Result: CSSMERR_TP_NOT_TRUSTED");
  struct Case {
    std::string name;
    FakeRunner::Answer import;
    std::optional<FakeRunner::Answer> trust;   // nullopt: the trust step must not run
    std::optional<FakeRunner::Answer> verify;  // nullopt: the check afterwards must not run
    std::string outcome;                        // "OK" or the error text
  };
  const std::vector<Case> cases = {
      {"both succeed", exited(0, "1 certificate imported."), exited(0), trusted, "OK"},
      {"second install: already exists on stderr", exited(1, "", already), exited(1, "", "denied"), trusted, "OK"},
      {"SecKeychainItemImport lets a failed trust pass", exited(1, "", "SecKeychainItemImport: bad"),
       exited(1, "", "The authorization was denied."), trusted, "OK"},
      {"already exists on stdout", exited(1, "item already exists", ""), exited(1, "", "denied"), trusted, "OK"},
      {"trust: SecTrustSettingsSetTrustSettings", exited(0), exited(1, "", "SecTrustSettingsSetTrustSettings: denied"),
       trusted, "OK"},
      {"trust: already exists", exited(0), exited(1, "", "already exists"), trusted, "OK"},
      // The tolerances let the steps through, but the root is still not trusted: never "OK".
      {"already present, trust failing again", exited(1, "", already), exited(1, "", "denied"), untrusted,
       "Failed to set trust settings: denied"},
      {"trust step silent but not trusted", exited(0), exited(0), untrusted,
       "Failed to set trust settings: the certificate is still not trusted for SSL"},
      {"check cannot start", exited(0), exited(0), FakeRunner::Answer(err("No such file or directory (os error 2)")),
       "Failed to set trust settings: the certificate is still not trusted for SSL"},
      {"trust refused", exited(0), exited(1, "", "The authorization was denied."), std::nullopt,
       "Failed to set trust settings: The authorization was denied."},
      {"trust refused, import output has no marker", exited(0, "imported"), exited(2, "already exists", "no"),
       std::nullopt, "Failed to set trust settings: no"},
      {"import refused", exited(1, "", "Unable to read file"), std::nullopt, std::nullopt,
       "Failed to import certificate: Unable to read file"},
      {"import killed", tarnwell_test::signalled(9, "x"), std::nullopt, std::nullopt, "Failed to import certificate: x"},
      {"import cannot start", err("Permission denied (os error 13)"), std::nullopt, std::nullopt,
       "failed running security import: Permission denied (os error 13)"},
      {"trust cannot start", exited(0), FakeRunner::Answer(err("No such file or directory (os error 2)")),
       std::nullopt, "failed running security add-trusted-cert: No such file or directory (os error 2)"},
  };
  const std::vector<std::string> import_args = {"import", root_file_.string(), "-k", keychain_, "-t", "cert", "-f", "pemseq"};
  const std::vector<std::string> trust_args = {"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", keychain_,
                                               root_file_.string()};
  const std::vector<std::string> verify_args = {"verify-cert", "-p", "ssl", "-c", root_file_.string()};
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answer("security", exited(0, "    \"" + keychain_ + "\"\n"));
    runner.answer("security", c.import);
    runner.answer("security", c.trust.value_or(exited(0)));
    runner.answer("security", c.verify.value_or(trusted));
    TrustDeps d{runner, "security", [this]() -> Result<fs::path> { return resources_; }};
    auto r = install_certificate(d);
    if (c.outcome == "OK") {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, "OK") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.outcome) << c.name;
    }
    std::vector<std::vector<std::string>> expected = {{"login-keychain"}, import_args};
    if (c.trust) expected.push_back(trust_args);
    if (c.verify) expected.push_back(verify_args);
    std::vector<std::vector<std::string>> got;
    for (const auto& call : runner.calls) got.push_back(call.args);
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST_F(RootTrust, InstallLogsEachStepInOrder) {
  write_root(ca_.cert_pem());
  tarnwell_test::LogCapture logs;
  keychain_answer();
  runner_.answer("security", exited(0, "1 certificate imported.", ""));
  runner_.answer("security", exited(0, "", ""));
  ASSERT_TRUE(install_certificate(deps()));
  EXPECT_EQ(logs.messages(kTarget),
            (std::vector<std::string>{"Attempting to install certificate to login keychain: " + keychain_,
                                      "security import status: exit status: 0",
                                      "import stdout: 1 certificate imported.", "import stderr: ",
                                      "Setting trust settings for certificate",
                                      "security add-trusted-cert status: exit status: 0", "trust stdout: ",
                                      "trust stderr: ", "Certificate installed and trusted successfully"}));
}

TEST_F(RootTrust, UninstallRemovesTheFirstCertificateFromBothKeychains) {
  mitm_test::TestCa other("Tarnwell Trust Other Root");
  write_root(ca_.cert_pem() + other.cert_pem());
  const std::string thumbprint = sha1_hex(der_of(ca_.cert_pem()));
  const std::vector<std::vector<std::string>> expected = {
      {"login-keychain"},
      {"delete-certificate", "-Z", thumbprint, keychain_},
      {"delete-certificate", "-Z", thumbprint, "/Library/Keychains/System.keychain"}};
  struct Case {
    std::string name;
    FakeRunner::Answer login;
    FakeRunner::Answer system;
    bool ok;
  };
  const auto not_found = exited(44, "", "security: SecKeychainSearchCopyNext: The specified item could not be found.");
  for (const auto& c : std::vector<Case>{{"both", exited(0), exited(0), true},
                                         {"login only", exited(0), not_found, true},
                                         {"system only", not_found, exited(0), true},
                                         {"neither", not_found, not_found, false},
                                         {"tool missing", err("No such file or directory (os error 2)"),
                                          err("No such file or directory (os error 2)"), false}}) {
    FakeRunner runner;
    runner.answer("security", exited(0, "\"" + keychain_ + "\""));
    runner.answer("security", c.login);
    runner.answer("security", c.system);
    TrustDeps d{runner, "security", [this]() -> Result<fs::path> { return resources_; }};
    auto r = uninstall_certificate(d);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "failed to delete certificate from keychains") << c.name;
    }
    std::vector<std::vector<std::string>> got;
    for (const auto& call : runner.calls) got.push_back(call.args);
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST_F(RootTrust, PathThatIsNotUtf8) {
  resources_ = home_.root() / "bundle-\xff";
  cert_dir_ = resources_ / "resources" / "certificates";
  fs::create_directories(cert_dir_);
  root_file_ = cert_dir_ / "ca.crt";
  write_root(ca_.cert_pem());
  for (const auto& r : {check_certificate(deps()), install_certificate(deps()), get_certificate_path(deps())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid certificate path");
  }
  EXPECT_TRUE(calls().empty());
  // Removal names the certificate by thumbprint, not by path.
  runner_.answer("security", exited(0, keychain_));
  EXPECT_TRUE(uninstall_certificate(deps()));
}

TEST_F(RootTrust, ResourceFolderErrorsComeFirst) {
  TrustDeps d{runner_, "security", []() -> Result<fs::path> { return err("unknown bundle"); }};
  EXPECT_EQ(get_bundled_cert_dir(d).error(), "resource_dir error: unknown bundle");
  EXPECT_EQ(check_certificate(d).error(), "resource_dir error: unknown bundle");
  EXPECT_EQ(install_certificate(d).error(), "resource_dir error: unknown bundle");
  EXPECT_EQ(uninstall_certificate(d).error(), "resource_dir error: unknown bundle");
  EXPECT_EQ(get_certificate_path(d).error(), "resource_dir error: unknown bundle");
  EXPECT_TRUE(calls().empty());
}

TEST_F(RootTrust, CapabilityUsesTheResourceFolderAndTheToolTable) {
  write_root(ca_.cert_pem());
  home_.set_env("TARNWELL_RESOURCE_DIR", resources_.string());
  home_.set_env("TARNWELL_TOOL_DIR", "/opt/standins");
  script::ca::macos_only::Options leaf;
  leaf.api_base_url = [] { return std::string("http://127.0.0.1:9"); };
  script::ca::RootTrustOptions trust;
  trust.runner = &runner_;
  auto caps = script::ca::make_certificates(leaf, trust);
  AppContext app;
  EXPECT_EQ(*caps->certificate_path(app), root_file_.string());
  runner_.answer("security", exited(0));
  EXPECT_EQ(*caps->check_certificate(app), "OK");
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].program, "/opt/standins/security");
}
