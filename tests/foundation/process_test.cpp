#include "process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "support.hpp"

namespace tarnwell_lib::process {
namespace {

using tarnwell_test::TempDir;

Output run_ok(const Command& c) {
  auto r = run(c);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : Output{};
}

Command cmd(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

Command with_cwd(Command c, std::filesystem::path cwd) {
  c.cwd = std::move(cwd);
  return c;
}

Command with_stdin(Command c, StdinMode mode, std::string data = {}) {
  c.stdin_mode = mode;
  c.stdin_data = std::move(data);
  return c;
}

Command sh(std::string script, std::vector<std::string> extra = {}) {
  Command c = cmd("sh", {"-c", std::move(script), "sh"});
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

TEST(Process, EachArgumentStaysOneArgument) {
  const std::vector<std::string> args = {"a b", "\"quoted words\"", "it's", "", "$HOME", "*", "; rm -rf /", "tab\there"};
  Command c = cmd("printf", {"[%s]\\n"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  const Output out = run_ok(c);
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(out.stdout_text, expected);
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_TRUE(out.success());
}

TEST(Process, StartFailuresGiveTheOsErrorText) {
  TempDir tmp;
  struct Case {
    const char* name;
    Command command;
    const char* error;
  };
  const Case cases[] = {
      {"bare name not in PATH", cmd("tarnwell-no-such-program-xyz"), "No such file or directory (os error 2)"},
      {"missing path", cmd("/nonexistent/folder/tool"), "No such file or directory (os error 2)"},
      {"missing working folder", with_cwd(cmd("true"), tmp.path() / "missing"),
       "No such file or directory (os error 2)"},
      {"a folder is not a program", cmd(tmp.path().string()), "Permission denied (os error 13)"},
      {"NUL inside an argument", cmd("true", {std::string("a\0b", 3)}),
       "nul byte found in provided data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// The child fills standard error first; a runner that read standard output to the end before
// touching standard error would wait forever.
TEST(Process, MegabyteOnBothPipesDoesNotDeadlock) {
  const Output out = run_ok(sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, std::string(1048576, 'o'));
  EXPECT_EQ(out.stderr_text, std::string(1048576, 'e'));
}

TEST(Process, ExitCodeAndSignalAreReported) {
  const Output three = run_ok(sh("echo bye; echo oops >&2; exit 3"));
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.signal, std::nullopt);
  EXPECT_FALSE(three.success());
  EXPECT_EQ(three.stdout_text, "bye\n");
  EXPECT_EQ(three.stderr_text, "oops\n");

  // The kernel ends the child with SIGXFSZ when it writes past its file-size limit (no kill sent).
  TempDir tmp;
  const Output killed = run_ok(sh("ulimit -f 0; exec printf x > \"$1\"", {(tmp.path() / "f").string()}));
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_EQ(killed.signal, SIGXFSZ);
  EXPECT_FALSE(killed.success());
}

TEST(Process, StdinModes) {
  // Several MiB, far beyond a pipe's buffer, come back unchanged.
  std::string input;
  for (int i = 0; input.size() < 3 * 1048576; ++i) input += "line " + std::to_string(i) + " é\n";
  const Output echoed = run_ok(with_stdin(cmd("cat"), StdinMode::Pipe, input));
  EXPECT_EQ(echoed.stdout_text.size(), input.size());
  EXPECT_TRUE(echoed.stdout_text == input);

  // A child that never reads its input must not hang us or end this process.
  const Output ignored = run_ok(with_stdin(cmd("true"), StdinMode::Pipe, input));
  EXPECT_EQ(ignored.exit_code, 0);

  const Output null_in = run_ok(with_stdin(cmd("cat"), StdinMode::Null));
  EXPECT_EQ(null_in.stdout_text, "");
  EXPECT_EQ(null_in.exit_code, 0);
}

TEST(Process, WorkingFolderAndEnvironment) {
  TempDir tmp;
  Command c = sh("pwd; printf '%s|%s\\n' \"$TARNWELL_TEST_VALUE\" \"${HOME:+home set}\"");
  c.cwd = tmp.path();
  c.env = {{"TARNWELL_TEST_VALUE", "two words"}};
  const Output out = run_ok(c);
  EXPECT_EQ(out.stdout_text, tmp.path().string() + "\ntwo words|home set\n");
}

TEST(Process, PathOverrideIsSearched) {
  TempDir tmp;
  const auto tool = tmp.path() / "tarnwell-private-tool";
  tarnwell_test::write_file(tool, "#!/bin/sh\necho private\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  Command c = cmd("tarnwell-private-tool");
  c.env = {{"PATH", tmp.path().string() + ":/usr/bin:/bin"}};
  const Output out = run_ok(c);
  EXPECT_EQ(out.stdout_text, "private\n");
}

// We ignore SIGPIPE; the child must still get the default, so a pipeline writer ends quietly.
TEST(Process, ChildGetsDefaultSigpipe) {
  ignore_sigpipe();
  const Output out = run_ok(cmd("bash", {"-c", "yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"}));
  EXPECT_EQ(out.stdout_text, "141\n");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  const Output out = run_ok(cmd("ls", {"/proc/self/fd"}));
  // 0, 1, 2 and the descriptor ls itself opened to list the folder.
  EXPECT_EQ(out.stdout_text, "0\n1\n2\n3\n");
}

TEST(Process, InvalidUtf8IsReplacedInOutput) {
  const Output out = run_ok(cmd("printf", {"a\\377b\\342\\202c\\342\\202\\254"}));
  EXPECT_EQ(out.stdout_text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xE2\x82\xAC");
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"\x80", R},
      {"\xC0\x80", R + R},                           // overlong lead bytes are never valid
      {"\xE2\x82", R},                               // truncated at the end: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98" "A", R + "A"},
      {"\xED\xA0\x80", R + R + R},                   // a surrogate half
      {"\xE0\x80\x80", R + R + R},                   // overlong three-byte form
      {"\xF4\x90\x80\x80", R + R + R + R},           // above U+10FFFF
      {"\xF5\x80", R + R},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace tarnwell_lib::process
