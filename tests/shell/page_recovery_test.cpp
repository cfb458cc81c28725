// A window whose web process died gets its page back at its route, and a page that keeps dying is
// reloaded a few times a minute, never in a busy loop.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host/page_recovery.hpp"

namespace tarnwell_lib::host {
namespace {

using namespace std::chrono_literals;

TEST(PageRecovery, ReloadsThePageAtItsRouteElseTheWindowsFirstPage) {
  struct Case {
    const char* current;
    const char* expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"app://localhost/session/3", "app://localhost/session/3"},
           {"app://localhost/mini/3?tab=music#top", "app://localhost/mini/3?tab=music#top"},
           {"app://localhost/", "app://localhost/"},
           {"", "app://localhost/main"},
           {"about:blank", "app://localhost/main"},
           {"app://localhostile.example/x", "app://localhost/main"},
           {"https://example.com/", "app://localhost/main"},
       }) {
    EXPECT_EQ(page_to_reload(c.current, "app://localhost", "/main"), c.expected) << c.current;
  }
}

// Deaths at the given seconds after start, and the wait before each reload.
TEST(PageRecovery, PacesReloadsToThreeAMinute) {
  struct Case {
    const char* name;
    std::vector<int> deaths;
    std::vector<int> waits;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"single crashes come back at once", {0, 900, 1800}, {0, 0, 0}},
           {"three in a minute still at once", {0, 1, 2}, {0, 0, 0}},
           {"the fourth waits for the first to be a minute old", {0, 1, 2, 3}, {0, 0, 0, 57}},
           {"after a quiet minute at once again", {0, 1, 2, 3, 200}, {0, 0, 0, 57, 0}},
       }) {
    ReloadPacer pacer;
    const auto start = ReloadPacer::Clock::time_point{} + 1000h;
    std::vector<int> waits;
    for (int at : c.deaths)
      waits.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                           pacer.delay_for_death_at(start + std::chrono::seconds(at)))
                                           .count()));
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

TEST(PageRecovery, APageThatDiesAsSoonAsItLoadsIsReloadedThreeTimesAMinute) {
  ReloadPacer pacer;
  auto now = ReloadPacer::Clock::time_point{} + 1000h;
  const auto end = now + 10min;
  int reloads = 0;
  while (now < end) {
    now += pacer.delay_for_death_at(now);
    if (now < end) ++reloads;
  }
  EXPECT_EQ(reloads, 30);
}

}  // namespace
}  // namespace tarnwell_lib::host
