#include <gtest/gtest.h>

#include "platform/deep_links.hpp"

namespace tarnwell_lib::platform::deep_links {
namespace {

TEST(DeepLinks, OnlyAddressesOfTheOwnSchemeAfterTheProgramPath) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, V>> cases = {
      {{"/usr/bin/tarnwell"}, {}},
      {{"/usr/bin/tarnwell", "tarnwellhq://slack?key=abc"}, {"tarnwellhq://slack?key=abc"}},
      {{"/usr/bin/tarnwell", "TarnwellHQ:x", "--flag1", "tarnwellhq:y"}, {"TarnwellHQ:x", "tarnwellhq:y"}},
      {{"tarnwellhq:program-path-is-not-an-address"}, {}},
      {{"/usr/bin/tarnwell", "tarnwellhq", "tarnwellhqx:y", "https://tarnwellhq:1", "x tarnwellhq:y"}, {}},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(scheme_addresses(args), want);
}

}  // namespace
}  // namespace tarnwell_lib::platform::deep_links
