// The program: `run` wires the application together in a fixed order, builds the manifest on a
// thread of its own, builds the shell and runs the GTK event loop until the last window closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_context.hpp"
#include "bridge.hpp"
#include "host/manifest.hpp"
#include "host/autostart_service.hpp"
#include "host/fs_service.hpp"
#include "host/menu_service.hpp"
#include "host/oauth_service.hpp"
#include "host/opener_service.hpp"
#include "host/path_service.hpp"
#include "host/updater_service.hpp"
#include "paths.hpp"
#include "platform/oauth_listener.hpp"
#include "platform/deep_links.hpp"
#include "platform/single_instance.hpp"
#include "deep_link.hpp"
#include "host/services.hpp"
#include "log.hpp"
#include "os_error.hpp"
#include "runtime.hpp"
#include "scheduler.hpp"
#include "script/blocking_capabilities.hpp"
#include "script/ai/models.hpp"
#include "script/ai/writers.hpp"
#include "script/ca/certificates.hpp"
#include "script/desktop_notification.hpp"
#include "script/env.hpp"
#include "script/gpu/gpu.hpp"
#include "script/slack.hpp"
#include "script/track.hpp"
#include "script/tts.hpp"
#include "process.hpp"
#include "script/presence.hpp"
#include "script/services/accounts.hpp"
#include "script/test_mitm.hpp"
#include "script/timer.hpp"
#include "store.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"
#include "updater/updater.hpp"


namespace tarnwell_lib::shell {

namespace {

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    o.argv.emplace_back(argv[i]);
    if (i > 0 && std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  }
  return o;
}

// Log records reach the pages as the "log://log" event {level (1 trace .. 5 error), message}.
void forward_logs_to_pages(EventBus& bus) {
  log::set_forward([&bus](const log::Record& record) {
    thread_local bool inside = false;
    if (inside) return;  // a record written while delivering one is not sent again
    inside = true;
    Json payload = Json::object();
    payload["level"] = static_cast<int>(record.level) + 1;
    payload["message"] = log::format_line(record);
    (void)bus.emit("log://log", payload);
    inside = false;
  });
}

}  // namespace

namespace {

// The application from its wiring to the end of its event loop; `ended_by` is the signal that
// asked it to end (0: none).
int run_app(int argc, char** argv, int& ended_by) {
  prepare_media_environment();
  prepare_rendering_environment();
  Options options = parse_options(argc, argv);

  // 1-2. The application builder and its start-up hook. Steps of subsystems that are not part of
  //      this build yet stay empty and are skipped in order.
  SetupSteps setup;
  setup.log_gpu_info = [] { script::gpu::log_gpu_info(); };  // GPU configuration log (coach)
  // The app menu is installed once the shell exists (below).
  setup.set_interval_minutes = [](std::uint64_t minutes) {  // encouragement interval
    script::scheduler::jobs::encourage_start::set_interval_minutes(minutes);
  };

  // 3. Menu listener: menu events go to the menu handler once the app menu exists.
  // 4. Platform services: registered below, in their fixed order, once the shell exists.
  // 5. Managed state (PresenceState, then TimerHandle), empty, in the application context; the
  //    runtime's main-thread queue is the GTK loop.
  auto app = std::make_shared<AppContext>();
  app->events = make_event_bus();
  app->runtime = make_runtime(RuntimeOptions{.workers = 0, .cpu_workers = 0, .main_executor = post_main, .timers = {}, .clock = {}});
  // 6. Desktop notifications, and the feature bodies the command table reaches.
  auto notifier = script::desktop_notification::make_libnotify_notifier();
  app->caps.notifications = script::desktop_notification::make_notifications(notifier);
  setup.init_scheduler = [app, notifier] { scheduler::init_scheduler(*app, notifier); };  // greetings, encouragement
  app->caps.countdown = script::timer::make_countdown();
  app->caps.presence = script::presence::make_presence_detector();
  app->caps.accounts = script::services::make_account_services();
  script::blocking::install(app->caps);  // PAC server, system proxy, camera permission
  {
    script::ca::macos_only::Options certificates;
    certificates.api_base_url = [] { return script::env::get_env_var("VITE_API_URL"); };
    app->caps.certificates = script::ca::make_certificates(std::move(certificates));
  }
  app->caps.intercepting_proxy = script::test_mitm::make_intercepting_proxy();
  app->caps.slack = script::slack::make_slack(
      [](const std::string& url) { return host::open_url(process::system_runner(), url); });
  app->caps.models = script::ai::agent::make_models();
  app->caps.speech = script::tts::make_speech();
  app->caps.tracks = script::track::make_tracks();
  app->caps.coach = script::ai::make_coach();
  setup.init_timer = [app] { return script::timer::init_timer(*app); };  // start time in the settings store
  // 7. The command dispatcher.
  Shell::Dispatcher dispatcher = [app](Call call) { return dispatch_command(*app, std::move(call)); };

  // 8. The manifest, on a thread of its own with an 8 MiB stack (exit 101 on failure).
  host::Manifest manifest = host::build_manifest_or_exit(host::embedded_manifest_text());

  // The updater installs into the folder of this executable. Its path is taken now: once an
  // update has replaced the file, /proc/self/exe names the old, deleted one, and a restart must
  // start the new one.
  std::filesystem::path executable;
  if (auto exe = paths::executable_path()) executable = *exe;
  else log::warn(kTarget, "the executable's path is unknown: " + exe.error());
  auto updater = std::make_shared<updater::Updater>(
      updater::settings_from(manifest.updater_endpoints, manifest.updater_pubkey, manifest.identity.version, executable),
      updater::http_fetcher(), system_clock());

  // Single instance (before any window or display is needed): a second launch hands its arguments
  // and working folder to the running instance, whose on_second_instance starts the deep-link key
  // task, and ends with 0. A launch without a tarnwellhq: address is the user starting the app
  // again (the launcher, the dock): the running instance shows `main`, which may be hidden with no
  // tray to bring it back. A run under automation (a test driver) never hands itself over to an
  // instance that is already running, but takes later launches in when it is the first. A launch
  // that can neither be the one instance nor hand over (the folder is refused, the running
  // instance does not take the launch) ends with an error: two instances would each run the
  // scheduler and write the same settings.
  std::unique_ptr<platform::single_instance::Primary> single_instance;
  // The shell once it exists; set and read on the main thread only.
  auto shell_slot = std::make_shared<std::weak_ptr<Shell>>();
  {
    namespace si = platform::single_instance;
    std::error_code ec;
    si::Launch self{options.argv, std::filesystem::current_path(ec).string()};
    auto outcome = si::acquire(si::Options{.dir = si::runtime_dir(paths::kIdentifier),
                                           .accepted_uid = ::getuid(),
                                           .on_second_instance = [app, shell_slot](si::Launch launch) {
                                             auto addresses = platform::deep_links::scheme_addresses(launch.args);
                                             if (!addresses.empty()) {
                                               (void)app->events->emit(platform::deep_links::kNewUrlEvent, Json(addresses));
                                             } else {
                                               post_main([shell_slot] {
                                                 if (auto shell = shell_slot->lock()) shell->open_main_window();
                                               });
                                             }
                                             on_second_instance(*app, std::move(launch.args), launch.cwd);
                                           },
                                           .hand_over = !options.automation},
                               self);
    if (!outcome) {
      const std::string text = "Tarnwell did not start: " + outcome.error();
      log::error(si::kTarget, text);
      std::fprintf(stderr, "%s\n", text.c_str());
      return 1;
    }
    if (outcome->handed_over()) return 0;
    single_instance = std::move(outcome->primary);
  }

  // The settings store, and with it the credentials the desktop's keyring keeps, is read before
  // any window: a locked keyring asks for its password now, with no window waiting frozen behind
  // it and Ctrl-C still ending the launch, and every page then finds the store read whatever the
  // answer. A store that cannot be read is reported to whoever opens it next.
  (void)store::open();

  // 9. Build the application.
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Failed to build the application: cannot open a display (set DISPLAY or WAYLAND_DISPLAY)\n", stderr);
    return 1;
  }
  EventBus& bus = *app->events;
  auto shell = std::make_shared<Shell>(options, std::move(manifest), resolve_folders());
  if (!shell->build(bus, dispatcher)) return 1;
  *shell_slot = shell;
  bus.set_window_sink(shell);

  bool restart = false;
  host::ServiceRouter& router = shell->router();
  const host::Background background = [runtime = app->runtime](std::function<void()> task) { runtime->spawn(std::move(task)); };
  // Platform services in their fixed order: OS information, single instance (above, before the
  // display is opened), deep links (its event comes with the hand-over), process control, window
  // positioning, settings store, updater, logger, URL opener, OAuth listener, shell, file access,
  // launch at login.
  router.add(std::make_shared<host::OsService>());
  router.add(make_process_service(*shell, [&restart, updater]() -> Result<void> {
    if (::access(updater->executable().c_str(), X_OK) != 0) return err("Failed to restart the application: " + last_os_error_text());
    restart = true;
    return ok();
  }));
  std::unique_ptr<host::WindowPlacer> placer = make_window_placer(*shell);
  router.add(std::make_shared<host::PositionerService>(*placer));
  router.add(std::make_shared<host::StoreService>(
      [](const std::string& file_name) { return store::open(file_name); },
      [events = app->events](const std::string& event, const Json& payload) { (void)events->emit(event, payload); }));
  // The updater: release feed, signed downloads, installation into the executable's folder.
  router.add(std::make_shared<host::UpdaterService>(updater, app->events, background));
  router.add(std::make_shared<host::LogService>());
  // The URL opener: http, https, mailto and tel addresses go to the desktop's default program.
  router.add(std::make_shared<host::OpenerService>(process::system_runner(), background));
  // The OAuth loopback listener: every request it takes reaches the pages as "oauth://url".
  platform::oauth::LoopbackListener oauth_listener([events = app->events](const std::string& url) {
    (void)events->emit(platform::oauth::kUrlEvent, Json(url));
  });
  router.add(std::make_shared<host::OauthService>(oauth_listener));
  // The shell's open (its link script is part of each window's bridge script).
  router.add(std::make_shared<host::ShellOpenService>(shell->manifest().shell_open_prefixes, process::system_runner(), background));
  // File access: read only, in the manifest's folders and their direct entries; what a page held
  // goes when the page does. The service lives as long as the shell (its router and page-gone
  // callback), past this function's context, and its watcher reports from a thread of its own:
  // it shares the bus.
  auto files = std::make_shared<host::FsService>(
      host::FsScope(host::fs_roots(shell->manifest().fs_scope), shell->manifest().asset_scope_deny), background,
      host::emit_to_window(app->events));
  router.add(files);
  router.add(std::make_shared<host::ResourcesService>(*files));
  shell->on_page_gone([files](const std::string& label) { files->release_window(label); });
  // The shell's own parts: application information, events, windows and web views.
  router.add(std::make_shared<host::AppService>(shell->manifest().identity, std::to_string(webkit_get_major_version()) + "." +
                                                                              std::to_string(webkit_get_minor_version()) + "." +
                                                                              std::to_string(webkit_get_micro_version())));
  // Known folders: where downloaded tracks lie, for the music player.
  router.add(std::make_shared<host::PathService>([] { return script::track::get_audio_dir(script::track::default_tracks_env()); }));
  // Launch at login: an XDG autostart entry starting this executable with "--flag1" "--flag2".
  {
    const host::Identity& identity = shell->manifest().identity;
    auto exe = paths::executable_path();
    router.add(std::make_shared<host::AutostartService>(
        host::Autostart(identity.identifier, identity.product_name, exe ? *exe : std::filesystem::path("tarnwell"))));
  }
  // Menu events go to the one menu handler: the app menu (the desktop's and the title bar's, from
  // one table) and the tray icon the pages create.
  std::unique_ptr<menu::MenuHost> menu_host = make_menu_host(*shell);
  setup.setup_menu = [shell, &menu_host] { return setup_menu(*shell, *menu_host); };
  router.add(std::make_shared<host::MenuService>(menu::app_menu(shell->manifest().identity.product_name),
                                                 [&menu_host](const std::string& id) { return menu::activate_app_menu_item(*menu_host, id); }));
  std::unique_ptr<host::TrayBackend> tray_backend = make_tray_backend();
  router.add(std::make_shared<host::TrayService>(
      *tray_backend, [&menu_host](const std::string& id) { menu::handle_menu_event(*menu_host, id); }, host::emit_to_window(app->events)));
  router.add(std::make_shared<host::EventService>(bus));
  router.add(make_window_service(*shell));
  router.add(make_webview_service(*shell));
  forward_logs_to_pages(bus);

  // 10. Run the event loop. When it is ready: the manifest's windows, then the setup hook.
  //     SIGTERM, SIGINT and SIGHUP end it as Quit does.
  ExitSignals exit_signals([&shell] { shell->quit(0); });
  bool failed = false;
  post_main([&] {
    auto windows = shell->create_start_windows();
    if (!windows) {
      std::fprintf(stderr, "%s\n", window_failure_text(windows.error()).c_str());
      failed = true;
      gtk_main_quit();
      return;
    }
    auto hook = setup_hook(setup);
    if (!hook) {
      std::fprintf(stderr, "%s\n", setup_failure_text(hook.error()).c_str());
      failed = true;
      gtk_main_quit();
    }
  });
  gtk_main();

  // The windows are gone: nothing listens any more. Stores are written once more at exit.
  log::set_forward({});
  bus.set_window_sink(nullptr);
  store::default_registry().save_all();
  ended_by = exit_signals.received();
  int code = failed ? 1 : shell->exit_code();
  if (restart && !failed) {
    // The same process becomes the program again (the new release after an update): the
    // single-instance lock and socket are let go first so the new start takes them over.
    single_instance.reset();
    auto relaunched = updater->relaunch(updater::exec_relauncher(), options.argv);
    log::error(kTarget, relaunched ? std::string("Failed to restart the application") : relaunched.error());
  }
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  int ended_by = 0;
  const int code = run_app(argc, argv, ended_by);
  // Everything is written and let go: the process now ends as the signal asked.
  if (ended_by != 0) end_by_signal(ended_by);
  return code;
}

}  // namespace tarnwell_lib::shell
