// What a window does when the web process showing its page dies: the page is loaded again where
// it was, at once, but a page that keeps killing its process is not reloaded in a tight loop.
// GUI-free: the shell feeds it the web view's address and the time of each death.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace tarnwell_lib::host {

// The address to load again: the page's own address while it is one of the application's pages
// (its route, e.g. app://localhost/session/3), else the window's first page at `origin`.
std::string page_to_reload(const std::string& current_uri, const std::string& origin, const std::string& first_path);

// Paces the reloads of one window: at most `limit` within any `period`. A death past that waits
// until the oldest reload in the period is `period` old, so a page that crashes at once costs a
// few reloads a minute, never a busy loop.
class ReloadPacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReloadPacer(std::size_t limit = 3, Clock::duration period = std::chrono::seconds(60))
      : limit_(limit), period_(period) {}

  // How long to wait before reloading after a death at `now` (zero: at once); the reload is
  // counted at the moment it will happen.
  Clock::duration delay_for_death_at(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration period_;
  std::deque<Clock::time_point> reloads_;  // when each counted reload happens, oldest first
};

}  // namespace tarnwell_lib::host
