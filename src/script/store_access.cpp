// Everything here reaches the process-wide store; the features themselves only see an opener.
#include "script/store_access.hpp"

#include "script/desktop_notification.hpp"
#include "script/timer.hpp"

namespace tarnwell_lib::script {

StoreOpener default_store_opener() {
  return [] { return store::open(store::kDefaultFile); };
}

namespace timer {
Result<void> init_timer(AppContext& app) { return init_timer(app.runtime->clock(), default_store_opener()); }
}  // namespace timer

namespace desktop_notification {
std::shared_ptr<Notifications> make_notifications(std::shared_ptr<Notifier> notifier) {
  return make_notifications(std::move(notifier), default_store_opener());
}
}  // namespace desktop_notification

}  // namespace tarnwell_lib::script
