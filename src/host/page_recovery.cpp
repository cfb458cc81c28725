#include "host/page_recovery.hpp"

namespace tarnwell_lib::host {

std::string page_to_reload(const std::string& current_uri, const std::string& origin, const std::string& first_path) {
  const std::string own = origin + "/";
  if (current_uri.starts_with(own)) return current_uri;
  return origin + first_path;
}

ReloadPacer::Clock::duration ReloadPacer::delay_for_death_at(Clock::time_point now) {
  while (!reloads_.empty() && reloads_.front() + period_ <= now) reloads_.pop_front();
  Clock::time_point at = now;
  if (limit_ > 0 && reloads_.size() >= limit_) at = std::max(now, reloads_[reloads_.size() - limit_] + period_);
  reloads_.push_back(at);
  return at - now;
}

}  // namespace tarnwell_lib::host
