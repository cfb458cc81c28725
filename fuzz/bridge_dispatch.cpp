// A page's bridge message, as the shell reads it, dispatched to the command table with no feature
// built in: every argument reader runs, and every call is answered exactly once with a text the
// bridge can send back.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>

#include "app_context.hpp"
#include "bridge.hpp"
#include "host/bridge_protocol.hpp"
#include "quiet.hpp"

namespace {

using namespace tarnwell_lib;

// Tasks queue up and run on the fuzzer's thread after the dispatch.
class QueueRuntime final : public Runtime {
 public:
  void spawn(Task task) override { tasks_.push_back(std::move(task)); }
  void spawn_cpu(Task task) override { tasks_.push_back(std::move(task)); }
  void post_main(Task task) override { tasks_.push_back(std::move(task)); }
  TimerService& timers() override { return clock_; }
  const Clock& clock() const override { return clock_; }
  void drain() {
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      task();  // the bridge answers exceptions itself: one escaping is a finding
    }
  }

 private:
  std::deque<Task> tasks_;
  ManualClock clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnwell_fuzz::quiet_logs();
  static const auto runtime = std::make_shared<QueueRuntime>();
  static AppContext app = [] {
    AppContext a;
    a.events = make_event_bus();
    a.runtime = runtime;
    return a;
  }();

  auto message = host::parse_page_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) {
    (void)host::answer_text(err(message.error()));
    return 0;
  }
  if (host::is_plugin_command(message->cmd)) return 0;  // the platform services' router

  int answers = 0;
  const bool found = dispatch_command(app, Call{.name = message->cmd,
                                                .args = std::move(message->args),
                                                .bytes_payload = message->bytes_payload,
                                                .window = "main",
                                                .answer = [&answers](Result<Json> r) {
                                                  ++answers;
                                                  (void)host::answer_text(r);
                                                }});
  runtime->drain();
  if (answers != (found ? 1 : 0)) std::abort();
  return 0;
}
