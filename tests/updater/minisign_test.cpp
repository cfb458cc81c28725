// Minisign keys and signatures: the forms the settings and the feed carry, and verification of
// good, tampered, foreign and malformed signatures in both algorithms.
#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>

#include "process.hpp"
#include "support.hpp"
#include "updater/minisign.hpp"

namespace tarnwell_lib::updater::minisign {
namespace {

using updater_test::base64;
using updater_test::TestKey;

const std::string kArchive = std::string("release archive bytes\0with a NUL", 32) + std::string(100000, 'x');

TEST(PublicKey, ReadsTheSettingsFileTextAndKeyLineForms) {
  const TestKey k = TestKey::make(0x10);
  for (const std::string& form : {k.pubkey_setting(), k.public_file(), k.key_line(), k.pubkey_setting() + "\n"}) {
    auto key = parse_public_key(form);
    ASSERT_TRUE(key.ok()) << form << ": " << key.error();
    EXPECT_EQ(0, std::memcmp(key->key.data(), k.pk.data(), 32));
    EXPECT_EQ(key_id_text(key->key_id), "1716151413121110");
  }
  EXPECT_EQ(k.pubkey_setting().size(), 152u) << "the settings' length for a key file with minisign's comment";
}

TEST(PublicKey, RefusesWhatIsNotAnEd25519Key) {
  const TestKey k = TestKey::make(0x10);
  std::string other_alg = "EX" + std::string(40, 'a');
  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& [text, error] :
       {Bad{"", "invalid public key: it is empty"}, Bad{"not base64!", "invalid public key: it is not base64"},
        Bad{base64("untrusted comment: x\n"), "invalid public key: no key line"},
        Bad{base64("untrusted comment: x\nRWQ=\n"), "invalid public key: the key line holds 2 bytes, not 42"},
        Bad{base64("untrusted comment: x\n" + base64(other_alg) + "\n"), "invalid public key: the key is not an Ed25519 minisign key"},
        Bad{k.key_line().substr(0, 50), "invalid public key: the key line: it is not base64"}}) {
    auto key = parse_public_key(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error(), error);
  }
}

struct VerifyCase {
  const char* name;
  const char* alg;
  // What the test changes after signing.
  enum Change { None, TamperArchive, OtherKey, ForgedKeyId, TamperTrustedComment } change;
  const char* error;  // nullptr: verifies
};
std::ostream& operator<<(std::ostream& os, const VerifyCase& c) { return os << c.name; }

class Verify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(Verify, InMemoryAndFromFile) {
  const auto& c = GetParam();
  const TestKey signer = TestKey::make(0x20);
  TestKey trusted = signer;
  std::string message = kArchive;
  std::string sig_file = signer.signature_file(message, c.alg);
  switch (c.change) {
    case VerifyCase::None: break;
    case VerifyCase::TamperArchive: message[40] ^= 1; break;
    case VerifyCase::OtherKey: trusted = TestKey::make(0x30); break;
    case VerifyCase::ForgedKeyId:
      trusted = TestKey::make(0x30);
      trusted.id = signer.id;  // another key claiming the signer's id
      break;
    case VerifyCase::TamperTrustedComment: {
      auto at = sig_file.find("timestamp:");
      sig_file.replace(at, 10, "timestamp:9");
      break;
    }
  }
  auto key = parse_public_key(trusted.pubkey_setting());
  auto sig = parse_signature(base64(sig_file));
  ASSERT_TRUE(key.ok() && sig.ok());
  EXPECT_EQ(sig->algorithm, std::string_view(c.alg) == "ED" ? Algorithm::Prehashed : Algorithm::Legacy);

  updater_test::TempDir dir;
  updater_test::write_file(dir.path() / "release.tar.gz", message);
  const Result<void> results[] = {verify(*key, *sig, message), verify_file(*key, *sig, dir.path() / "release.tar.gz")};
  for (const auto& r : results) {
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verify,
    ::testing::Values(
        VerifyCase{"prehashed_good", "ED", VerifyCase::None, nullptr}, VerifyCase{"legacy_good", "Ed", VerifyCase::None, nullptr},
        VerifyCase{"prehashed_tampered_archive", "ED", VerifyCase::TamperArchive, "the release archive does not match its signature"},
        VerifyCase{"legacy_tampered_archive", "Ed", VerifyCase::TamperArchive, "the release archive does not match its signature"},
        VerifyCase{"other_key", "ED", VerifyCase::OtherKey,
                   "the release was signed with another key (key id 2726252423222120; the trusted key is 3736353433323130)"},
        VerifyCase{"other_key_with_the_same_id", "ED", VerifyCase::ForgedKeyId, "the release archive does not match its signature"},
        VerifyCase{"prehashed_tampered_trusted_comment", "ED", VerifyCase::TamperTrustedComment,
                   "the signature's trusted comment does not match its signature"},
        VerifyCase{"legacy_tampered_trusted_comment", "Ed", VerifyCase::TamperTrustedComment,
                   "the signature's trusted comment does not match its signature"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Verify, AlgorithmsAreNotInterchangeable) {
  // A legacy signature relabelled as prehashed (and the other way round) must not verify.
  const TestKey k = TestKey::make(0x20);
  auto key = parse_public_key(k.pubkey_setting());
  for (auto [made, claimed] : {std::pair{"Ed", "ED"}, std::pair{"ED", "Ed"}}) {
    std::string file = k.signature_file(kArchive, made);
    auto sig = parse_signature(file);
    ASSERT_TRUE(sig.ok());
    sig->algorithm = std::string_view(claimed) == "ED" ? Algorithm::Prehashed : Algorithm::Legacy;
    auto r = verify(*key, *sig, kArchive);
    ASSERT_FALSE(r.ok()) << made << " as " << claimed;
    EXPECT_EQ(r.error(), "the release archive does not match its signature");
  }
}

TEST(Signature, MalformedSignaturesAreRefusedWithTheReason) {
  const TestKey k = TestKey::make(0x20);
  const std::string good = k.signature_file(kArchive);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < good.size();) {
    auto nl = good.find('\n', at);
    lines.push_back(good.substr(at, nl - at));
    at = nl + 1;
  }
  auto join = [](std::vector<std::string> ls) {
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return out;
  };
  auto with = [&](std::size_t i, std::string line) {
    auto ls = lines;
    ls[i] = std::move(line);
    return join(ls);
  };
  std::string unknown_alg = "EX" + std::string(72, 'a');
  struct Bad {
    std::string text;
    std::string error;
  };
  for (const auto& [text, error] : {
           Bad{"", "invalid signature: it is empty"},
           Bad{"%%%%", "invalid signature: it is not base64"},
           Bad{base64(join({lines[0], lines[1], lines[2]})), "invalid signature: expected 4 lines, found 3"},
           Bad{base64(with(0, "comment: x")), "invalid signature: the first line is not an untrusted comment"},
           Bad{base64(with(1, lines[1].substr(0, 21))), "invalid signature: the signature line: it is not base64"},
           Bad{base64(with(1, base64("EDshort"))), "invalid signature: the signature line holds 7 bytes, not 74"},
           Bad{base64(with(1, base64(unknown_alg))), "invalid signature: unknown signature algorithm"},
           Bad{base64(with(2, "comment: x")), "invalid signature: the third line is not a trusted comment"},
           Bad{base64(with(3, "AAAA")), "invalid signature: the global signature holds 3 bytes, not 64"},
           Bad{base64(good + "extra\n"), "invalid signature: unexpected text after the global signature"},
       }) {
    auto sig = parse_signature(text);
    ASSERT_FALSE(sig.ok()) << text;
    EXPECT_EQ(sig.error(), error);
  }
  // The file's own text and CRLF line ends are read too.
  EXPECT_TRUE(parse_signature(good).ok());
  std::string crlf;
  for (auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(parse_signature(base64(crlf)).ok());
}

// The minisign tool itself (an independent implementation) signs; we verify.
TEST(MinisignTool, SignaturesOfTheToolVerifyAndTamperingIsFound) {
  updater_test::TempDir dir;
  const auto pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", file = dir.path() / "release.tar.gz";
  updater_test::write_file(file, kArchive);
  auto run = [](std::vector<std::string> args) {
    process::Command c;
    c.program = "minisign";
    c.args = std::move(args);
    auto out = process::run(c);
    ASSERT_TRUE(out.ok()) << "minisign (Debian package minisign) is needed: " << out.error();
    ASSERT_TRUE(out->success()) << out->stdout_text << out->stderr_text;
  };
  run({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  auto key = parse_public_key(base64(updater_test::read_file(pub)));
  ASSERT_TRUE(key.ok()) << key.error();
  for (bool legacy : {false, true}) {
    const auto sig_path = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
    std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-x", sig_path.string(), "-t", "file:release.tar.gz"};
    if (legacy) args.push_back("-l");
    run(args);
    auto sig = parse_signature(base64(updater_test::read_file(sig_path)));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "file:release.tar.gz");
    EXPECT_TRUE(verify_file(*key, *sig, file).ok());
    std::string tampered = kArchive;
    tampered.back() = 'y';
    EXPECT_EQ(verify(*key, *sig, tampered).error(), "the release archive does not match its signature");
  }
}

}  // namespace
}  // namespace tarnwell_lib::updater::minisign
