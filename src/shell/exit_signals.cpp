// SIGTERM (a logout, `kill`), SIGINT (Ctrl-C) and SIGHUP (the terminal went away) end the app the
// way Quit does: the event loop ends, the stores are written once more and everything is let go.
// The signal is then raised again with its default action, so whoever started the app sees it
// ended by that signal.
#include <glib-unix.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.hpp"
#include "shell/shell.hpp"

namespace tarnwell_lib::shell {

namespace {

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

struct Watch {
  ExitSignals* owner;
  int signal;
};

gboolean on_exit_signal(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  watch->owner->take(watch->signal);
  return G_SOURCE_CONTINUE;
}

}  // namespace

ExitSignals::ExitSignals(std::function<void()> quit) : quit_(std::move(quit)) {
  for (int sig : kExitSignals) {
    auto* watch = new Watch{this, sig};
    sources_.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, sig, on_exit_signal, watch,
                                              [](gpointer w) { delete static_cast<Watch*>(w); }));
  }
}

ExitSignals::~ExitSignals() {
  // The last watch of a signal gone, GLib gives it back its default action.
  for (guint id : sources_) g_source_remove(id);
}

void ExitSignals::take(int sig) {
  if (received_ != 0) return;
  received_ = sig;
  const char* name = sigabbrev_np(sig);
  log::info(kTarget, std::string("SIG") + (name ? name : std::to_string(sig).c_str()) + " received: quitting");
  quit_();
}

void end_by_signal(int sig) {
  std::fflush(nullptr);
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  std::_Exit(128 + sig);  // only when the signal could not end the process
}

}  // namespace tarnwell_lib::shell
