#include "bridge.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "app_context.hpp"
#include "bridge_args.hpp"
#include "log.hpp"

namespace tarnwell_lib {

namespace {

constexpr const char* kTarget = "tarnwell_lib::bridge";

// The answer channel of one call. It answers at most once; a call whose task is dropped before it
// answers (the runtime shutting down) is still answered, with an error.
class Reply {
 public:
  Reply(std::string name, std::function<void(Result<Json>)> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    if (!sent_.load()) send(err("command " + name_ + " ended without an answer"));
  }

  void send(Result<Json> result) {
    if (sent_.exchange(true) || !answer_) return;
    try {
      answer_(std::move(result));
    } catch (const std::exception& e) {
      log::error(kTarget, "Answering command " + name_ + " failed: " + e.what());
    } catch (...) {
      log::error(kTarget, "Answering command " + name_ + " failed with an unknown exception");
    }
  }

 private:
  std::string name_;
  std::function<void(Result<Json>)> answer_;
  std::atomic<bool> sent_{false};
};

// Where a command's body runs.
enum class Run {
  Main,    // synchronous: inline, on the calling (main) thread
  Worker,  // asynchronous: a task on the worker pool
  Cpu,     // asynchronous: a task on the CPU pool (model inference)
};

using Body = Result<Json> (*)(AppContext& app, const CommandArgs& args);

struct Command {
  std::string_view name;
  Run run;
  Body body;
};

// ---- turning bodies' results into answers ----

Result<Json> answer_of(Result<void> r) {
  if (!r) return Err{r.error()};
  return Json(nullptr);
}

template <class T>
Result<Json> answer_of(Result<T> r) {
  if (!r) return Err{r.error()};
  return Json(std::move(r).value());
}

// Reads one argument into `var`, or answers the refusal.
#define TW_ARG(var, expr)                          \
  auto var##_read = (expr);                        \
  if (!var##_read) return Err{var##_read.error()}; \
  auto var = std::move(var##_read).value()

// Takes the feature's body, or answers that this build does not have it.
#define TW_NEED(var, member, label)                                     \
  auto var = app.caps.member;                                           \
  if (!var) return err(missing_capability_text(capability_name::label))

// ---- the command table ----

const Command kCommands[] = {
    // Focus countdown
    {"start_timer", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(initial_seconds, a.u64("initialSeconds"));
       TW_NEED(countdown, countdown, kCountdown);
       countdown->start_timer(app, initial_seconds);
       return Json(nullptr);
     }},
    {"stop_timer", Run::Worker,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(countdown, countdown, kCountdown);
       return answer_of(countdown->stop_timer(app));
     }},
    {"get_remaining_seconds", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(start_date, a.text("startDate"));
       TW_ARG(end_date, a.text("endDate"));
       TW_NEED(countdown, countdown, kCountdown);
       return Json(countdown->remaining_seconds(app, start_date, end_date));
     }},
    {"get_elapsed_seconds", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(start_date, a.text("startDate"));
       TW_ARG(end_date, a.text("endDate"));
       TW_NEED(countdown, countdown, kCountdown);
       return Json(countdown->elapsed_seconds(app, start_date, end_date));
     }},
    // Desktop notifications
    {"send_notification", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(title, a.text("title"));
       TW_ARG(body, a.text("body"));
       TW_NEED(notifications, notifications, kNotifications);
       return answer_of(notifications->send_notification(app, title, body));
     }},
    {"schedule_invite_reminder", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(reminder_type, a.text("reminderType"));
       TW_ARG(days, a.optional_u64("days"));
       TW_NEED(notifications, notifications, kNotifications);
       return answer_of(notifications->schedule_invite_reminder(app, reminder_type, days));
     }},
    // Answered by the bridge itself
    {"authenticate", Run::Main,
     [](AppContext&, const CommandArgs&) -> Result<Json> { return Json("Hello auth2"); }},
    // Presence detector
    {"start_presence_detector", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(camera_index, a.optional_text("cameraIndex"));
       TW_NEED(presence, presence, kPresence);
       return answer_of(presence->start(app, std::move(camera_index)));
     }},
    {"stop_presence_detector", Run::Worker,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(presence, presence, kPresence);
       return answer_of(presence->stop(app));
     }},
    {"is_presence_detector_running", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(presence, presence, kPresence);
       return Json(presence->is_running(app));
     }},
    // Account sign-in, current user and OKR service
    {"exchange_code_for_token", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(code, a.text("code"));
       TW_ARG(code_verifier, a.optional_text("codeVerifier"));
       TW_NEED(accounts, accounts, kAccounts);
       return answer_of(accounts->exchange_code_for_token(app, code, code_verifier));
     }},
    {"who_am_i", Run::Worker,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(accounts, accounts, kAccounts);
       return accounts->who_am_i(app);
     }},
    {"get_huddles", Run::Worker,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(accounts, accounts, kAccounts);
       return accounts->get_huddles(app);
     }},
    {"get_tasks", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(huddle_id, a.i32("huddleId"));
       TW_NEED(accounts, accounts, kAccounts);
       return accounts->get_tasks(app, huddle_id);
     }},
    {"sync_org_uuid", Run::Worker,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(accounts, accounts, kAccounts);
       return answer_of(accounts->sync_org_uuid(app));
     }},
    // Slack
    {"open_slack_oauth", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(client_id, a.text("clientId"));
       TW_ARG(redirect_uri, a.text("redirectUri"));
       TW_ARG(user_scope, a.text("userScope"));
       TW_NEED(slack, slack, kSlack);
       return answer_of(slack->open_slack_oauth(app, client_id, redirect_uri, user_scope));
     }},
    {"set_presence", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(duration, a.u64("duration"));
       TW_NEED(slack, slack, kSlack);
       return answer_of(slack->set_presence(app, duration));
     }},
    // Audio tracks
    {"get_tracks", Run::Worker,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(tracks, tracks, kTracks);
       return tracks->get_tracks(app);
     }},
    {"download_track", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(track_id, a.i64("trackId"));
       TW_NEED(tracks, tracks, kTracks);
       return answer_of(tracks->download_track(app, track_id));
     }},
    // Proxy auto-configuration server
    {"start_pac_server", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(port, a.port("port"));
       TW_ARG(mitm_port, a.port("mitmPort"));
       TW_ARG(blocked_domains, a.texts("blockedDomains"));
       TW_NEED(pac, pac_server, kPacServer);
       pac->start(app, port, mitm_port, std::move(blocked_domains));
       return Json(nullptr);
     }},
    {"stop_pac_server", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(pac, pac_server, kPacServer);
       pac->stop(app);
       return Json(nullptr);
     }},
    {"is_pac_server_running", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(pac, pac_server, kPacServer);
       return Json(pac->is_running(app));
     }},
    // Intercepting proxy, run by the bridge itself
    {"start_mitm", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(domains, a.texts("domains"));
       TW_NEED(proxy, intercepting_proxy, kInterceptingProxy);
       // Left to run on its own; whether it comes up is told by `mitm_server_running` and the log.
       app.runtime->spawn([&app, proxy, domains = std::move(domains)]() mutable { proxy->run(app, std::move(domains)); });
       return Json(nullptr);
     }},
    {"stop_mitm", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(proxy, intercepting_proxy, kInterceptingProxy);
       proxy->stop(app);
       return Json(nullptr);
     }},
    {"is_mitm_server_running", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(proxy, intercepting_proxy, kInterceptingProxy);
       return Json(proxy->is_running(app));
     }},
    // System proxy
    {"enable_proxy", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(port, a.port("port"));
       TW_NEED(system_proxy, system_proxy, kSystemProxy);
       return answer_of(system_proxy->enable(app, port));
     }},
    {"disable_proxy", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(system_proxy, system_proxy, kSystemProxy);
       return answer_of(system_proxy->disable(app));
     }},
    {"check_proxy_status", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(system_proxy, system_proxy, kSystemProxy);
       return answer_of(system_proxy->check_status(app));
     }},
    // Certificates
    {"generate_new_keypair", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(domains, a.texts("domains"));
       TW_NEED(certificates, certificates, kCertificates);
       return answer_of(certificates->generate_new_keypair(app, std::move(domains)));
     }},
    {"check_certificate", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(certificates, certificates, kCertificates);
       return answer_of(certificates->check_certificate(app));
     }},
    {"install_certificate", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(certificates, certificates, kCertificates);
       return answer_of(certificates->install_certificate(app));
     }},
    {"uninstall_certificate", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(certificates, certificates, kCertificates);
       return answer_of(certificates->uninstall_certificate(app));
     }},
    {"get_certificate_path", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(certificates, certificates, kCertificates);
       return answer_of(certificates->certificate_path(app));
     }},
    // Camera permission
    {"reset_camera_permission", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(origin, a.text("origin"));  // required, not used
       (void)origin;
       TW_NEED(camera, camera_permission, kCameraPermission);
       camera->reset(app);
       return Json(nullptr);
     }},
    // AI coach (inference runs on the CPU pool)
    {"ai_greet_user", Run::Cpu,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(user_name, a.text("userName"));
       TW_NEED(coach, coach, kCoach);
       return answer_of(coach->greet_user(app, user_name));
     }},
    {"ai_ask", Run::Cpu,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(prompt, a.text("prompt"));
       TW_NEED(coach, coach, kCoach);
       return answer_of(coach->ask(app, prompt));
     }},
    {"ai_generate_insights", Run::Cpu,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(user_stats, a.value("userStats"));
       TW_NEED(coach, coach, kCoach);
       return coach->generate_insights(app, user_stats);
     }},
    {"ai_encourage_start", Run::Cpu,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(user_name, a.text("userName"));
       TW_ARG(completed, a.optional_u32("sessionCompleted"));
       TW_NEED(coach, coach, kCoach);
       return answer_of(coach->encourage_start(app, user_name, completed));
     }},
    {"ai_encourage_next_day", Run::Cpu,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(user_name, a.text("userName"));
       TW_ARG(completed, a.optional_u32("sessionCompleted"));
       TW_NEED(coach, coach, kCoach);
       return answer_of(coach->encourage_next_day(app, user_name, completed));
     }},
    {"test_model", Run::Cpu,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(coach, coach, kCoach);
       return answer_of(coach->test_model(app));
     }},
    // Models
    {"download_model", Run::Worker,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(model_id, a.i64("modelId"));
       TW_NEED(models, models, kModels);
       return answer_of(models->download_model(app, model_id));
     }},
    {"cancel_model_download", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(models, models, kModels);
       return answer_of(models->cancel_download(app));
     }},
    {"get_downloaded_models", Run::Main,
     [](AppContext& app, const CommandArgs&) -> Result<Json> {
       TW_NEED(models, models, kModels);
       return answer_of(models->downloaded_models(app));
     }},
    {"delete_model", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(folder_name, a.text("folderName"));
       TW_NEED(models, models, kModels);
       return answer_of(models->delete_model(app, folder_name));
     }},
    // Speech
    {"run_piper_to_file", Run::Main,
     [](AppContext& app, const CommandArgs& a) -> Result<Json> {
       TW_ARG(text, a.text("text"));
       TW_NEED(speech, speech, kSpeech);
       return answer_of(speech->run_piper_to_file(app, text));
     }},
};

#undef TW_ARG
#undef TW_NEED

static_assert(std::size(kCommands) == 45, "the bridge serves exactly 45 commands");

const Command* find_command(const std::string& name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs one body; whatever it throws becomes the call's error answer.
Result<Json> run_body(const Command& command, AppContext& app, const CommandArgs& args) {
  try {
    return command.body(app, args);
  } catch (const std::exception& e) {
    log::error(kTarget, "Command " + std::string(command.name) + " failed: " + e.what());
    return err("command " + std::string(command.name) + " failed: " + e.what());
  } catch (...) {
    log::error(kTarget, "Command " + std::string(command.name) + " failed with an unknown exception");
    return err("command " + std::string(command.name) + " failed: unknown error");
  }
}

}  // namespace

bool dispatch_command(AppContext& app, Call call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;

  auto reply = std::make_shared<Reply>(call.name, std::move(call.answer));
  if (command->run == Run::Main) {
    const CommandArgs args(std::move(call.name), std::move(call.args), call.bytes_payload);
    reply->send(run_body(*command, app, args));
    return true;
  }
  if (!app.runtime) {
    reply->send(err("command " + call.name + " cannot run: the async runtime is not running"));
    return true;
  }
  // Arguments are read inside the task, so an asynchronous refusal also arrives later.
  auto task = [&app, command, reply, name = std::move(call.name), args = std::move(call.args),
               bytes = call.bytes_payload]() mutable {
    const CommandArgs read(std::move(name), std::move(args), bytes);
    reply->send(run_body(*command, app, read));
  };
  if (command->run == Run::Cpu) {
    app.runtime->spawn_cpu(std::move(task));
  } else {
    app.runtime->spawn(std::move(task));
  }
  return true;
}

}  // namespace tarnwell_lib
