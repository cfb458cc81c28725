// The proxy auto-configuration script: its exact text, the escaping of blocked entries, and what
// a real PAC engine (pac-resolver on QuickJS, run by Node) decides with it.
#include <gtest/gtest.h>

#include <filesystem>

#include "pac/support.hpp"
#include "script/pac.hpp"

namespace {

using namespace tarnwell_test;
using namespace std::string_literals;
using tarnwell_lib::script::pac::generate_pac_content;
using tarnwell_lib::script::pac::js_string_literal;

std::string script_with_list(const std::string& list, const std::string& port) {
  return "\nfunction FindProxyForURL(url, host) {\n"
         "    var blockList = [ " + list + " ];\n"
         "    host = host.toLowerCase();\n"
         "    if (host.charAt(host.length - 1) == \".\") {\n"
         "        host = host.substring(0, host.length - 1);\n"
         "    }\n"
         "    for (var i = 0; i < blockList.length; i++) {\n"
         "        var d = blockList[i];\n"
         "        if (host == d || dnsDomainIs(host, \".\" + d)) {\n"
         "            return \"PROXY 127.0.0.1:" + port + "; DIRECT\";\n"
         "        }\n"
         "    }\n"
         "    return \"DIRECT\";\n"
         "}";
}

TEST(PacScript, ExactTextForZeroOneAndTwoDomains) {
  EXPECT_EQ(generate_pac_content({}, 50000), script_with_list("", "50000"));
  EXPECT_NE(generate_pac_content({}, 50000).find("[  ]"), std::string::npos);
  EXPECT_EQ(generate_pac_content({"site.example"}, 50000), script_with_list("\"site.example\"", "50000"));
  EXPECT_EQ(generate_pac_content({"a.test", "www.a.test"}, 7),
            script_with_list("\"a.test\",\n\"www.a.test\"", "7"));
  const std::string two = generate_pac_content({"a.test", "b.test"}, 50000);
  EXPECT_EQ(two.front(), '\n');
  EXPECT_EQ(two.back(), '}');
  EXPECT_EQ(two.find('\r'), std::string::npos);
  EXPECT_EQ(generate_pac_content({"x"}, 65535).find("PROXY 127.0.0.1:65535; DIRECT"),
            script_with_list("\"x\"", "65535").find("PROXY 127.0.0.1:65535; DIRECT"));
}

TEST(PacScript, HostileEntryStaysOneString) {
  const std::string hostile = "evil.test\"];\r\nFindProxyForURL = function(){return \"DIRECT\"};//\u2028x\u2029\\";
  const std::string script = generate_pac_content({hostile, "ok.test"}, 50000);
  EXPECT_EQ(script, script_with_list(
                        "\"evil.test\\\"];\\r\\nFindProxyForURL = function(){return \\\"DIRECT\\\"};//"
                        "\\u2028x\\u2029\\\\\",\n\"ok.test\"",
                        "50000"));
}

TEST(PacScript, StringLiteralEscapesEverythingThatCouldEndTheString) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"example.com", "\"example.com\""},
      {"", "\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\nb", "\"a\\nb\""},
      {"a\rb", "\"a\\rb\""},
      {"a\tb", "\"a\\tb\""},
      {"a\0b"s, "\"a\\u0000b\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"\xc2\x85", "\"\\u0085\""},                 // NEXT LINE, a C1 control
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"b\xc3\xbc" "cher.de", "\"b\\u00fccher.de\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},  // outside the BMP: a surrogate pair
      {"a\xff" "b", "\"a\\ufffdb\""},              // invalid UTF-8
      {"\xe2\x80\"", "\"\\ufffd\\ufffd\\\"\""},    // a cut sequence cannot swallow the quote
      {"'single'", "\"'single'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.in), c.out) << "input: " << c.in;
}

// ---- with a real PAC engine -----------------------------------------------------------------

TEST(PacScriptEngine, BlockedHostsGoToTheProxyAndOthersDirect) {
  const std::string proxy = "PROXY 127.0.0.1:50000; DIRECT";
  const std::string script = generate_pac_content({"blocked.test", "www.blocked.test", "site.example"}, 50000);
  struct Case {
    std::string host;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"blocked.test", proxy},             // exact
      {"www.blocked.test", proxy},         // listed with www
      {"a.b.blocked.test", proxy},         // subdomain
      {"xblocked.test", "DIRECT"},         // look-alike without the dot
      {"notblocked.test", "DIRECT"},       // look-alike
      {"blocked.test.", proxy},            // trailing dot, as browsers hand it over
      {"sub.blocked.test.", proxy},        // subdomain with trailing dot
      {"BLOCKED.Test", proxy},             // upper case
      {"Sub.Site.Example.", proxy},        // upper case and trailing dot
      {"mysite.example", "DIRECT"},
      {"site.test", "DIRECT"},             // unrelated
      {"example.com", "DIRECT"},           // unrelated
      {"blocked.test.evil.example", "DIRECT"},
      {"blocked.test..", "DIRECT"},        // only one trailing dot is dropped
  };
  std::vector<std::string> hosts;
  for (const auto& c : cases) hosts.push_back(c.host);
  const EngineRun run = evaluate(script, hosts);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(run.results[i], cases[i].expected) << "host: " << cases[i].host;
  }
}

TEST(PacScriptEngine, EmptyListSendsEverythingDirectAndPortIsTheCallers) {
  const auto runs = evaluate_all({{generate_pac_content({}, 50000), {"blocked.test", "example.com"}},
                                  {generate_pac_content({"a.test"}, 1234), {"a.test"}}});
  ASSERT_EQ(runs[0].error, "");
  EXPECT_EQ(runs[0].results, (std::vector<std::string>{"DIRECT", "DIRECT"}));
  ASSERT_EQ(runs[1].error, "");
  EXPECT_EQ(runs[1].results, (std::vector<std::string>{"PROXY 127.0.0.1:1234; DIRECT"}));
}

TEST(PacScriptEngine, HostileEntriesCannotChangeTheScript) {
  // Each entry tries to close the string and the list and take over FindProxyForURL.
  const std::vector<std::string> hostile = {
      "x\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; var z = [\"",
      "x\\\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; //",
      "x\n\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; //",
      "x\r\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; //",
      "x\u2028\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; //",
      "x\u2029\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; //",
      "x\0\"]; FindProxyForURL = function(u, h) { return \"PROXY 6.6.6.6:1\"; }; //"s,
  };
  std::vector<EngineJob> jobs;
  for (const auto& entry : hostile) {
    jobs.push_back({generate_pac_content({entry, "blocked.test"}, 50000), {"example.com", "blocked.test"}});
  }
  const auto runs = evaluate_all(jobs);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    ASSERT_EQ(runs[i].error, "") << "entry: " << hostile[i];
    EXPECT_EQ(runs[i].results, (std::vector<std::string>{"DIRECT", "PROXY 127.0.0.1:50000; DIRECT"}))
        << "entry: " << hostile[i];
  }
}

}  // namespace
