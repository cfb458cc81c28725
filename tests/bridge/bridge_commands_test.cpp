// The command table: every command, where it runs, which body it reaches and what it answers
// when its feature is not built in.
#include <gtest/gtest.h>

#include <set>

#include "bridge.hpp"
#include "fakes.hpp"

namespace tarnwell_test {
namespace {

using Pool = QueueRuntime::Pool;

struct CommandRow {
  const char* name;
  char run;              // 'S' inline on the main thread, 'A' worker pool, 'C' CPU pool (inference)
  const char* args;      // valid arguments
  const char* body;      // the body method reached
  const char* answer;    // show() of the answer with the fake bodies
  const char* missing;   // answer when the feature is not built in; nullptr: answered by the bridge itself
};

// clang-format off
const CommandRow kTable[] = {
  {"start_timer", 'A', R"({"initialSeconds":90})", "countdown.start_timer", "ok:null", "focus countdown"},
  {"stop_timer", 'A', "{}", "countdown.stop_timer", "ok:null", "focus countdown"},
  {"get_remaining_seconds", 'S', R"({"startDate":"a","endDate":"b"})", "countdown.remaining_seconds", "ok:42", "focus countdown"},
  {"get_elapsed_seconds", 'S', R"({"startDate":"a","endDate":"b"})", "countdown.elapsed_seconds", "ok:7", "focus countdown"},
  {"send_notification", 'A', R"({"title":"t","body":"b"})", "notifications.send", "ok:null", "desktop notifications"},
  {"schedule_invite_reminder", 'A', R"({"reminderType":"remind"})", "notifications.schedule", "ok:\"scheduled\"", "desktop notifications"},
  {"authenticate", 'S', "{}", nullptr, "ok:\"Hello auth2\"", nullptr},
  {"start_presence_detector", 'A', "{}", "presence.start", "ok:null", "presence detector"},
  {"stop_presence_detector", 'A', "{}", "presence.stop", "ok:\"stopped\"", "presence detector"},
  {"is_presence_detector_running", 'S', "{}", "presence.is_running", "ok:false", "presence detector"},
  {"exchange_code_for_token", 'A', R"({"code":"c"})", "accounts.exchange", "ok:null", "account services"},
  {"who_am_i", 'A', "{}", "accounts.who_am_i", "ok:{\"data\":{\"name\":\"Ada\"}}", "account services"},
  {"get_huddles", 'A', "{}", "accounts.huddles", "ok:[]", "account services"},
  {"get_tasks", 'A', R"({"huddleId":3})", "accounts.tasks", "ok:[]", "account services"},
  {"sync_org_uuid", 'A', "{}", "accounts.sync_org", "ok:null", "account services"},
  {"open_slack_oauth", 'S', R"({"clientId":"c","redirectUri":"r","userScope":"u"})", "slack.oauth", "ok:\"opened\"", "Slack integration"},
  {"set_presence", 'A', R"({"duration":30})", "slack.set_presence", "ok:\"snoozed\"", "Slack integration"},
  {"get_tracks", 'A', "{}", "tracks.list", "ok:[]", "audio tracks"},
  {"download_track", 'A', R"({"trackId":1})", "tracks.download", "ok:\"/tracks/1.mp3\"", "audio tracks"},
  {"start_pac_server", 'S', R"({"port":50001,"mitmPort":50000,"blockedDomains":[]})", "pac.start", "ok:null", "proxy auto-configuration server"},
  {"stop_pac_server", 'S', "{}", "pac.stop", "ok:null", "proxy auto-configuration server"},
  {"is_pac_server_running", 'S', "{}", "pac.is_running", "ok:true", "proxy auto-configuration server"},
  {"start_mitm", 'S', R"({"domains":["a.test"]})", "mitm.run", "ok:null", "intercepting proxy"},
  {"stop_mitm", 'S', "{}", "mitm.stop", "ok:null", "intercepting proxy"},
  {"is_mitm_server_running", 'S', "{}", "mitm.is_running", "ok:false", "intercepting proxy"},
  {"enable_proxy", 'S', R"({"port":50001})", "proxy.enable", "ok:null", "system proxy switching"},
  {"disable_proxy", 'S', "{}", "proxy.disable", "ok:null", "system proxy switching"},
  {"check_proxy_status", 'S', "{}", "proxy.check", "ok:false", "system proxy switching"},
  {"generate_new_keypair", 'A', R"({"domains":["a.test"]})", "ca.generate", "ok:\"cached\"", "certificate management"},
  {"check_certificate", 'S', "{}", "ca.check", "ok:\"OK\"", "certificate management"},
  {"install_certificate", 'S', "{}", "ca.install", "ok:\"OK\"", "certificate management"},
  {"uninstall_certificate", 'S', "{}", "ca.uninstall", "ok:null", "certificate management"},
  {"get_certificate_path", 'S', "{}", "ca.path", "ok:\"/res/ca.crt\"", "certificate management"},
  {"reset_camera_permission", 'S', R"({"origin":"o"})", "camera.reset", "ok:null", "camera permission reset"},
  {"ai_greet_user", 'C', R"({"userName":"Ada"})", "coach.greet", "ok:\"Hello\"", "AI coach"},
  {"ai_ask", 'C', R"({"prompt":"p"})", "coach.ask", "ok:\"Answer\"", "AI coach"},
  {"ai_generate_insights", 'C', R"({"userStats":{}})", "coach.insights", "ok:[]", "AI coach"},
  {"ai_encourage_start", 'C', R"({"userName":"Ada"})", "coach.encourage_start", "ok:\"Go\"", "AI coach"},
  {"ai_encourage_next_day", 'C', R"({"userName":"Ada"})", "coach.encourage_next_day", "ok:\"Tomorrow\"", "AI coach"},
  {"download_model", 'A', R"({"modelId":1})", "models.download", "ok:\"/models/phi\"", "model management"},
  {"cancel_model_download", 'S', "{}", "models.cancel", "ok:null", "model management"},
  {"get_downloaded_models", 'S', "{}", "models.list", "ok:[\"phi\"]", "model management"},
  {"delete_model", 'S', R"({"folderName":"phi"})", "models.delete", "ok:null", "model management"},
  {"test_model", 'C', "{}", "coach.test_model", "ok:\"Hi\"", "AI coach"},
  {"run_piper_to_file", 'S', R"({"text":"hello"})", "speech.piper", "ok:\"/data/output.wav\"", "speech synthesis"},
};
// clang-format on

AppContext make_app(const std::shared_ptr<QueueRuntime>& runtime, Capabilities caps) {
  AppContext app;
  app.events = make_event_bus();
  app.caps = std::move(caps);
  app.runtime = runtime;
  return app;
}

TEST(BridgeCommands, EveryCommandRunsWhereItsKindSaysAndReachesItsBody) {
  std::set<std::string> names;
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.name);
    names.insert(row.name);
    auto rec = std::make_shared<Recorder>();
    auto runtime = std::make_shared<QueueRuntime>();
    AppContext app = make_app(runtime, fake_capabilities(rec));
    Answers answers;

    ASSERT_TRUE(dispatch_command(app, Call{row.name, Json::parse(row.args), false, "mini", answers.channel("a")}));
    if (row.run == 'S') {
      // Answered before the dispatcher returned. start_mitm leaves the proxy's run queued behind it.
      ASSERT_EQ(answers.count("a"), 1u);
      const auto pools = runtime->run_all();
      if (std::string(row.name) == "start_mitm") {
        EXPECT_EQ(pools, std::vector<Pool>{Pool::Worker});
      } else {
        EXPECT_TRUE(pools.empty());
      }
    } else {
      EXPECT_EQ(answers.count("a"), 0u);
      EXPECT_TRUE(rec->calls().empty()) << "an asynchronous body ran inside the dispatcher";
      const auto pools = runtime->run_all();
      EXPECT_EQ(pools, std::vector<Pool>{row.run == 'C' ? Pool::Cpu : Pool::Worker});
      ASSERT_EQ(answers.count("a"), 1u);
    }
    EXPECT_EQ(show(answers.all()[0].second), row.answer);
    const auto calls = rec->calls();
    if (row.body) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, row.body);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
  EXPECT_EQ(names.size(), std::size(kTable));
  EXPECT_EQ(names.size(), 45u);
}

TEST(BridgeCommands, MissingFeatureAnswersAClearErrorNeverASuccess) {
  for (const auto& row : kTable) {
    SCOPED_TRACE(row.name);
    auto runtime = std::make_shared<QueueRuntime>();
    AppContext app = make_app(runtime, Capabilities{});
    Answers answers;
    ASSERT_TRUE(dispatch_command(app, Call{row.name, Json::parse(row.args), false, "main", answers.channel("a")}));
    runtime->run_all();
    ASSERT_EQ(answers.count("a"), 1u);
    const std::string expected =
        row.missing ? "err:" + std::string(row.missing) + " is not available in this build" : row.answer;
    EXPECT_EQ(show(answers.all()[0].second), expected);
  }
}

TEST(BridgeCommands, ArgumentsAreCheckedBeforeTheMissingFeature) {
  auto runtime = std::make_shared<QueueRuntime>();
  AppContext app = make_app(runtime, Capabilities{});
  Answers answers;
  ASSERT_TRUE(dispatch_command(app, Call{"enable_proxy", {{"port", 70000}}, false, "main", answers.channel("a")}));
  EXPECT_EQ(show(answers.all().at(0).second),
            "err:invalid args `port` for command `enable_proxy`: invalid value: integer `70000`, expected u16");
}

TEST(BridgeCommands, StartMitmAnswersNullBeforeTheProxyRuns) {
  auto rec = std::make_shared<Recorder>();
  auto runtime = std::make_shared<QueueRuntime>();
  AppContext app = make_app(runtime, fake_capabilities(rec));
  Answers answers;
  ASSERT_TRUE(dispatch_command(app, Call{"start_mitm", {{"domains", {"a.test", "b.test"}}}, false, "main",
                                         answers.channel("a")}));
  EXPECT_EQ(show(answers.all().at(0).second), "ok:null");
  EXPECT_TRUE(rec->calls().empty());  // the run is still queued: nobody waits for it

  // The run failing (here: throwing) reaches nobody's answer and leaves the runtime working.
  rec->on_call([](const std::string&) { throw std::runtime_error("Missing certificate or private key"); });
  runtime->run_all();
  EXPECT_EQ(runtime->escaped(), 1u);
  ASSERT_EQ(rec->calls().size(), 1u);
  EXPECT_EQ(rec->calls()[0].args.dump(), R"({"domains":["a.test","b.test"]})");
  EXPECT_EQ(answers.all().size(), 1u);
}

TEST(BridgeCommands, AsynchronousRefusalArrivesAfterTheDispatcherReturned) {
  auto rec = std::make_shared<Recorder>();
  auto runtime = std::make_shared<QueueRuntime>();
  AppContext app = make_app(runtime, fake_capabilities(rec));
  Answers answers;
  ASSERT_TRUE(dispatch_command(app, Call{"start_timer", {{"initialSeconds", -1}}, false, "main", answers.channel("a")}));
  EXPECT_TRUE(answers.all().empty());
  runtime->run_all();
  ASSERT_EQ(answers.all().size(), 1u);
  EXPECT_EQ(show(answers.all()[0].second),
            "err:invalid args `initialSeconds` for command `start_timer`: invalid value: integer `-1`, expected u64");
  EXPECT_TRUE(rec->calls().empty());
}

TEST(BridgeCommands, ThrowingBodiesAreAnsweredOnceWithTheirText) {
  auto rec = std::make_shared<Recorder>();
  rec->on_call([](const std::string& method) {
    if (method == "models.download") throw std::runtime_error("disk on fire");
    if (method == "ca.install") throw 42;
  });
  auto runtime = std::make_shared<QueueRuntime>();
  AppContext app = make_app(runtime, fake_capabilities(rec));
  Answers answers;
  ASSERT_TRUE(dispatch_command(app, Call{"download_model", {{"modelId", 1}}, false, "main", answers.channel("download")}));
  ASSERT_TRUE(dispatch_command(app, Call{"install_certificate", Json::object(), false, "main", answers.channel("install")}));
  runtime->run_all();
  const auto got = answers.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "install");
  EXPECT_EQ(show(got[0].second), "err:command install_certificate failed: unknown error");
  EXPECT_EQ(got[1].first, "download");
  EXPECT_EQ(show(got[1].second), "err:command download_model failed: disk on fire");
}

TEST(BridgeCommands, CallDroppedWithItsTaskIsStillAnswered) {
  auto rec = std::make_shared<Recorder>();
  Answers answers;
  {
    auto runtime = std::make_shared<QueueRuntime>();
    AppContext app = make_app(runtime, fake_capabilities(rec));
    ASSERT_TRUE(dispatch_command(app, Call{"who_am_i", Json::object(), false, "main", answers.channel("a")}));
    EXPECT_TRUE(answers.all().empty());
  }  // the runtime goes away with the task still queued
  ASSERT_EQ(answers.all().size(), 1u);
  EXPECT_EQ(show(answers.all()[0].second), "err:command who_am_i ended without an answer");
  EXPECT_TRUE(rec->calls().empty());
}

}  // namespace
}  // namespace tarnwell_test
