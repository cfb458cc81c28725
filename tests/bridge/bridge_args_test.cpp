// The reading of command arguments through dispatch_command: one table of calls and answers.
#include <gtest/gtest.h>

#include "bridge.hpp"
#include "fakes.hpp"

namespace tarnwell_test {
namespace {

struct Row {
  const char* command;
  const char* args;       // JSON text of the payload; nullptr: a raw bytes payload
  const char* answer;     // show() of the expected answer
  const char* body_call;  // "method <json args>" the body must see; nullptr: the body must not run
};

// clang-format off
const Row kRows[] = {
  // unsigned 64-bit
  {"start_timer", R"({"initialSeconds":90})", "ok:null", R"(countdown.start_timer {"initial_seconds":90})"},
  {"start_timer", R"({"initialSeconds":0})", "ok:null", R"(countdown.start_timer {"initial_seconds":0})"},
  {"start_timer", R"({"initialSeconds":18446744073709551615})", "ok:null", R"(countdown.start_timer {"initial_seconds":18446744073709551615})"},
  {"start_timer", R"({"initialSeconds":-1})", "err:invalid args `initialSeconds` for command `start_timer`: invalid value: integer `-1`, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":1.5})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: floating point `1.5`, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":5.0})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: floating point `5.0`, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":1e2})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: floating point `100.0`, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":18446744073709551616})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: floating point `1.8446744073709552e+19`, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":"90"})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: string \"90\", expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":"a\"b"})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: string \"a\\\"b\", expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":true})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: boolean `true`, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":null})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: null, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":[90]})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: sequence, expected u64", nullptr},
  {"start_timer", R"({"initialSeconds":{}})", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: map, expected u64", nullptr},
  {"start_timer", R"({})", "err:invalid args `initialSeconds` for command `start_timer`: command start_timer missing required key initialSeconds", nullptr},
  {"start_timer", R"({"initial_seconds":90,"InitialSeconds":90})", "err:invalid args `initialSeconds` for command `start_timer`: command start_timer missing required key initialSeconds", nullptr},
  {"start_timer", R"({"initialSeconds":90,"extra":"ignored"})", "ok:null", R"(countdown.start_timer {"initial_seconds":90})"},
  // payloads that are not an object
  {"start_timer", R"([90])", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: sequence, expected a map", nullptr},
  {"start_timer", R"(90)", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: integer `90`, expected a map", nullptr},
  {"start_timer", R"(null)", "err:invalid args `initialSeconds` for command `start_timer`: invalid type: null, expected a map", nullptr},
  {"start_timer", nullptr, "err:command start_timer expected a value for key initialSeconds but the IPC call used a bytes payload", nullptr},
  // optional unsigned 64-bit
  {"schedule_invite_reminder", R"({"reminderType":"remind"})", "ok:\"scheduled\"", R"(notifications.schedule {"type":"remind","days":null})"},
  {"schedule_invite_reminder", R"({"reminderType":"remind","days":null})", "ok:\"scheduled\"", R"(notifications.schedule {"type":"remind","days":null})"},
  {"schedule_invite_reminder", R"({"reminderType":"remind","days":3})", "ok:\"scheduled\"", R"(notifications.schedule {"type":"remind","days":3})"},
  {"schedule_invite_reminder", R"({"reminderType":"remind","days":-3})", "err:invalid args `days` for command `schedule_invite_reminder`: invalid value: integer `-3`, expected u64", nullptr},
  {"schedule_invite_reminder", R"({"reminderType":"remind","days":2.5})", "err:invalid args `days` for command `schedule_invite_reminder`: invalid type: floating point `2.5`, expected u64", nullptr},
  {"schedule_invite_reminder", R"({"days":3})", "err:invalid args `reminderType` for command `schedule_invite_reminder`: command schedule_invite_reminder missing required key reminderType", nullptr},
  // optional unsigned 32-bit
  {"ai_encourage_start", R"({"userName":"Ada"})", "ok:\"Go\"", R"(coach.encourage_start {"user_name":"Ada","completed":null})"},
  {"ai_encourage_start", R"({"userName":"Ada","sessionCompleted":null})", "ok:\"Go\"", R"(coach.encourage_start {"user_name":"Ada","completed":null})"},
  {"ai_encourage_start", R"({"userName":"Ada","sessionCompleted":4294967295})", "ok:\"Go\"", R"(coach.encourage_start {"user_name":"Ada","completed":4294967295})"},
  {"ai_encourage_next_day", R"({"userName":"Ada","sessionCompleted":4294967296})", "err:invalid args `sessionCompleted` for command `ai_encourage_next_day`: invalid value: integer `4294967296`, expected u32", nullptr},
  {"ai_encourage_next_day", R"({"userName":"Ada","sessionCompleted":"3"})", "err:invalid args `sessionCompleted` for command `ai_encourage_next_day`: invalid type: string \"3\", expected u32", nullptr},
  {"ai_encourage_next_day", R"({"userName":null,"sessionCompleted":2})", "err:invalid args `userName` for command `ai_encourage_next_day`: invalid type: null, expected a string", nullptr},
  // optional text
  {"start_presence_detector", R"({})", "ok:null", R"(presence.start {"camera":null})"},
  {"start_presence_detector", R"({"cameraIndex":null})", "ok:null", R"(presence.start {"camera":null})"},
  {"start_presence_detector", R"({"cameraIndex":"1"})", "ok:null", R"(presence.start {"camera":"1"})"},
  {"start_presence_detector", R"({"cameraIndex":1})", "err:invalid args `cameraIndex` for command `start_presence_detector`: invalid type: integer `1`, expected a string", nullptr},
  // port
  {"enable_proxy", R"({"port":50001})", "ok:null", R"(proxy.enable {"port":50001})"},
  {"enable_proxy", R"({"port":0})", "ok:null", R"(proxy.enable {"port":0})"},
  {"enable_proxy", R"({"port":65535})", "ok:null", R"(proxy.enable {"port":65535})"},
  {"enable_proxy", R"({"port":70000})", "err:invalid args `port` for command `enable_proxy`: invalid value: integer `70000`, expected u16", nullptr},
  {"enable_proxy", R"({"port":65536})", "err:invalid args `port` for command `enable_proxy`: invalid value: integer `65536`, expected u16", nullptr},
  {"enable_proxy", R"({"port":-1})", "err:invalid args `port` for command `enable_proxy`: invalid value: integer `-1`, expected u16", nullptr},
  // list of texts, and the first refused argument in table order
  {"start_pac_server", R"({"port":50001,"mitmPort":50000,"blockedDomains":["a.test","b.test"]})", "ok:null", R"(pac.start {"port":50001,"mitm_port":50000,"domains":["a.test","b.test"]})"},
  {"start_pac_server", R"({"port":50001,"mitmPort":50000,"blockedDomains":[]})", "ok:null", R"(pac.start {"port":50001,"mitm_port":50000,"domains":[]})"},
  {"start_pac_server", R"({"port":50001,"mitmPort":50000,"blockedDomains":["a.test",5]})", "err:invalid args `blockedDomains` for command `start_pac_server`: invalid type: integer `5`, expected a string", nullptr},
  {"start_pac_server", R"({"port":50001,"mitmPort":50000,"blockedDomains":"a.test"})", "err:invalid args `blockedDomains` for command `start_pac_server`: invalid type: string \"a.test\", expected a sequence", nullptr},
  {"start_pac_server", R"({"port":50001,"blockedDomains":5})", "err:invalid args `mitmPort` for command `start_pac_server`: command start_pac_server missing required key mitmPort", nullptr},
  {"start_pac_server", R"({"port":1.0,"mitmPort":-5})", "err:invalid args `port` for command `start_pac_server`: invalid type: floating point `1.0`, expected u16", nullptr},
  {"start_mitm", R"({"domains":null})", "err:invalid args `domains` for command `start_mitm`: invalid type: null, expected a sequence", nullptr},
  // signed 32-bit
  {"get_tasks", R"({"huddleId":2147483647})", "ok:[]", R"(accounts.tasks {"huddle_id":2147483647})"},
  {"get_tasks", R"({"huddleId":-2147483648})", "ok:[]", R"(accounts.tasks {"huddle_id":-2147483648})"},
  {"get_tasks", R"({"huddleId":2147483648})", "err:invalid args `huddleId` for command `get_tasks`: invalid value: integer `2147483648`, expected i32", nullptr},
  {"get_tasks", R"({"huddleId":-2147483649})", "err:invalid args `huddleId` for command `get_tasks`: invalid value: integer `-2147483649`, expected i32", nullptr},
  // signed 64-bit
  {"download_track", R"({"trackId":-9223372036854775808})", "ok:\"/tracks/1.mp3\"", R"(tracks.download {"track_id":-9223372036854775808})"},
  {"download_model", R"({"modelId":9223372036854775807})", "ok:\"/models/phi\"", R"(models.download {"model_id":9223372036854775807})"},
  {"download_model", R"({"modelId":9223372036854775808})", "err:invalid args `modelId` for command `download_model`: invalid value: integer `9223372036854775808`, expected i64", nullptr},
  {"download_model", R"({"modelId":"7"})", "err:invalid args `modelId` for command `download_model`: invalid type: string \"7\", expected i64", nullptr},
  // JSON value: any value, null included, but the key is required
  {"ai_generate_insights", R"({"userStats":null})", "ok:[]", R"(coach.insights {"stats":null})"},
  {"ai_generate_insights", R"({"userStats":{"goal":{"daily_target":4}}})", "ok:[]", R"(coach.insights {"stats":{"goal":{"daily_target":4}}})"},
  {"ai_generate_insights", R"({"userStats":"text"})", "ok:[]", R"(coach.insights {"stats":"text"})"},
  {"ai_generate_insights", R"({})", "err:invalid args `userStats` for command `ai_generate_insights`: command ai_generate_insights missing required key userStats", nullptr},
  // text
  {"reset_camera_permission", R"({"origin":"app://localhost"})", "ok:null", "camera.reset null"},
  {"reset_camera_permission", R"({})", "err:invalid args `origin` for command `reset_camera_permission`: command reset_camera_permission missing required key origin", nullptr},
  {"delete_model", R"({"folderName":["phi"]})", "err:invalid args `folderName` for command `delete_model`: invalid type: sequence, expected a string", nullptr},
  {"get_remaining_seconds", R"({"startDate":"2026-03-01T10:00:00Z","endDate":"2026-03-01T11:00:00Z"})", "ok:42", R"(countdown.remaining_seconds {"start":"2026-03-01T10:00:00Z","end":"2026-03-01T11:00:00Z"})"},
  {"get_elapsed_seconds", R"({"startDate":"2026-03-01T10:00:00Z"})", "err:invalid args `endDate` for command `get_elapsed_seconds`: command get_elapsed_seconds missing required key endDate", nullptr},
  // commands without arguments take any payload
  {"authenticate", R"({"anything":[1,2]})", "ok:\"Hello auth2\"", nullptr},
  {"authenticate", R"("text")", "ok:\"Hello auth2\"", nullptr},
  {"authenticate", nullptr, "ok:\"Hello auth2\"", nullptr},
  {"stop_pac_server", nullptr, "ok:null", "pac.stop null"},
  {"who_am_i", R"([1])", "ok:{\"data\":{\"name\":\"Ada\"}}", "accounts.who_am_i null"},
};
// clang-format on

class BridgeArgs : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<QueueRuntime> runtime = std::make_shared<QueueRuntime>();
  AppContext app = [this] {
    AppContext a;
    a.events = make_event_bus();
    a.caps = fake_capabilities(rec);
    a.runtime = runtime;
    return a;
  }();
};

TEST_F(BridgeArgs, TableOfCallsAndAnswers) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.command) + " " + (row.args ? row.args : "<bytes>"));
    rec = std::make_shared<Recorder>();
    app.caps = fake_capabilities(rec);
    Answers answers;
    Call call{.name = row.command,
              .args = row.args ? Json::parse(row.args) : Json(),
              .bytes_payload = row.args == nullptr,
              .window = "main",
              .answer = answers.channel("a")};
    ASSERT_TRUE(dispatch_command(app, std::move(call)));
    runtime->run_all();

    const auto got = answers.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(show(got[0].second), row.answer);

    const auto calls = rec->calls();
    if (row.body_call == nullptr) {
      EXPECT_TRUE(calls.empty()) << "the body ran: " << calls.front().method;
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method + " " + calls[0].args.dump(), row.body_call);
    }
  }
}

TEST_F(BridgeArgs, BytesPayloadRefusalNamesCommandAndKey) {
  Answers answers;
  ASSERT_TRUE(dispatch_command(app, Call{.name = "enable_proxy", .args = {}, .bytes_payload = true, .window = "main",
                                         .answer = answers.channel("a")}));
  ASSERT_EQ(answers.all().size(), 1u);
  EXPECT_EQ(show(answers.all()[0].second),
            "err:command enable_proxy expected a value for key port but the IPC call used a bytes payload");
}

TEST_F(BridgeArgs, UnknownNamesAreNotHandledAndNotAnswered) {
  for (const char* name : {"test_notification", "Start_Timer", "start_timer ", "", "plugin:store|get"}) {
    SCOPED_TRACE(name);
    Answers answers;
    EXPECT_FALSE(dispatch_command(app, Call{.name = name, .args = Json::object(), .bytes_payload = false,
                                            .window = "main", .answer = answers.channel("a")}));
    EXPECT_EQ(runtime->queued(), 0u);
    EXPECT_TRUE(answers.all().empty());
  }
  EXPECT_EQ(not_found_text("test_notification"), "Command test_notification not found");
}

TEST_F(BridgeArgs, BodyErrorTextReachesThePageUnchanged) {
  rec->answer("countdown.stop_timer", err("No active timer to stop"));
  rec->answer("proxy.enable", err("Failed to run networksetup: No such file or directory (os error 2)"));
  Answers answers;
  ASSERT_TRUE(dispatch_command(app, Call{"stop_timer", Json::object(), false, "main", answers.channel("stop")}));
  ASSERT_TRUE(dispatch_command(app, Call{"enable_proxy", {{"port", 50001}}, false, "main", answers.channel("proxy")}));
  runtime->run_all();
  const auto got = answers.all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(show(got[0].second), "err:Failed to run networksetup: No such file or directory (os error 2)");
  EXPECT_EQ(show(got[1].second), "err:No active timer to stop");
}

}  // namespace
}  // namespace tarnwell_test
