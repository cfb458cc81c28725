#include "script/scheduler/job_scheduler.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "log.hpp"

namespace tarnwell_lib::script::scheduler {

namespace {

using namespace std::chrono;

std::string utc_text(sys_seconds t) {
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss tod(t - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  return buf;
}

class InMemoryJobScheduler final : public JobScheduler, public std::enable_shared_from_this<InMemoryJobScheduler> {
 public:
  explicit InMemoryJobScheduler(std::weak_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

  Result<void> add(CronJob job) override {
    if (!job.action) return err("the job has no action");
    bool running;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(Entry{std::move(job), std::nullopt});
      running = started_;
    }
    if (running) wake_now();
    return ok();
  }

  Result<void> start() override {
    {
      std::lock_guard lock(mu_);
      if (started_) return err("the scheduler is already running");
      if (runtime_.expired()) return err("the async runtime is gone");
      started_ = true;
    }
    wake_now();
    return ok();
  }

 private:
  struct Entry {
    CronJob job;
    std::optional<sys_seconds> last_fired;
  };

  void wake_now() {
    if (auto rt = runtime_.lock()) {
      std::weak_ptr<InMemoryJobScheduler> self = shared_from_this();
      rt->spawn([self] {
        if (auto s = self.lock()) s->tick();
      });
    }
  }

  // Runs on a worker: fires what is due, skips what was missed, then sleeps again.
  void tick() {
    auto rt = runtime_.lock();
    if (!rt) return;
    const auto now_tp = rt->clock().now();
    const auto now = floor<seconds>(now_tp);
    std::vector<std::function<void()>> due;
    std::optional<sys_seconds> earliest;
    {
      std::lock_guard lock(mu_);
      if (timer_) {
        rt->timers().cancel(*timer_);
        timer_.reset();
      }
      for (auto& e : jobs_) {
        auto& job = e.job;
        // The clock was set back: come back to the expression's next match. A small step back
        // (within the grace) never fires the same second twice; a larger one passes the times
        // again and fires them again, as cron does.
        if (e.last_fired && now_tp + kLateFiringGrace < *e.last_fired) e.last_fired.reset();
        if (auto candidate = job.schedule.next_after(now_tp - seconds{1});
            candidate && *candidate < job.next && (!e.last_fired || *candidate > *e.last_fired)) {
          job.next = *candidate;
        }
        if (job.next <= now) {
          if (now - job.next <= kLateFiringGrace) {
            due.push_back(job.action);
            e.last_fired = job.next;
          } else {
            log::info(kSchedulerTarget, "Skipped the firing of job " + job.id + " due at " + utc_text(job.next) +
                                            ": missed while the machine was asleep or the clock moved");
          }
          auto following = job.schedule.next_after(std::max<system_clock::time_point>(job.next, now_tp));
          job.next = following ? *following : sys_seconds::max();
        }
        if (job.next != sys_seconds::max() && (!earliest || job.next < *earliest)) earliest = job.next;
      }
      // Sleep until the earliest firing, in steps of at most kLongestSleep, so a wall clock that
      // jumped (resume, clock change) is noticed soon.
      auto sleep = duration_cast<milliseconds>(kLongestSleep);
      if (earliest) {
        const auto until = ceil<milliseconds>(*earliest - now_tp);
        sleep = std::clamp(until, milliseconds{0}, sleep);
      }
      std::weak_ptr<InMemoryJobScheduler> self = shared_from_this();
      std::weak_ptr<Runtime> weak_rt = runtime_;
      timer_ = rt->timers().call_after(sleep, [self, weak_rt] {
        if (auto r = weak_rt.lock()) {
          r->spawn([self] {
            if (auto s = self.lock()) s->tick();
          });
        }
      });
    }
    for (auto& action : due) rt->spawn(std::move(action));
  }

  std::weak_ptr<Runtime> runtime_;
  std::mutex mu_;
  std::vector<Entry> jobs_;
  bool started_ = false;
  std::optional<TimerService::TimerId> timer_;
};

}  // namespace

std::string new_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::shared_ptr<JobScheduler> make_job_scheduler(std::weak_ptr<Runtime> runtime) {
  return std::make_shared<InMemoryJobScheduler>(std::move(runtime));
}

}  // namespace tarnwell_lib::script::scheduler
