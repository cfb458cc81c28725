// The token draw: the frequencies of many draws with fixed seeds against the exact
// temperature-scaled softmax (a chi-square test; the seeds are fixed, so the outcome is too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "script/ai/agent.hpp"

namespace coach_test {
namespace {

namespace agent = tarnwell_lib::script::ai::agent;

constexpr float kInf = std::numeric_limits<float>::infinity();

// softmax(logits / 0.7) in double precision; NaN and -inf entries have probability 0.
std::vector<double> softmax(const std::vector<float>& logits) {
  double max = -kInf;
  for (const float l : logits)
    if (!std::isnan(l)) max = std::max(max, static_cast<double>(l) / agent::kTemperature);
  std::vector<double> p(logits.size(), 0.0);
  for (std::size_t i = 0; i < logits.size(); ++i)
    if (!std::isnan(logits[i])) p[i] = std::exp(static_cast<double>(logits[i]) / agent::kTemperature - max);
  const double sum = std::accumulate(p.begin(), p.end(), 0.0);
  for (double& x : p) x /= sum;
  return p;
}

std::vector<std::size_t> draw_counts(const std::vector<float>& logits, int draws, std::uint32_t seed_of_seeds) {
  std::mt19937 seeds(seed_of_seeds);
  std::vector<std::size_t> counts(logits.size(), 0);
  for (int i = 0; i < draws; ++i) {
    const std::int32_t token = agent::draw_token(logits.data(), static_cast<std::int32_t>(logits.size()), seeds());
    EXPECT_GE(token, 0);
    EXPECT_LT(token, static_cast<std::int32_t>(logits.size()));
    if (token >= 0 && token < static_cast<std::int32_t>(logits.size())) ++counts[static_cast<std::size_t>(token)];
  }
  return counts;
}

struct ChiSquare {
  double statistic = 0;
  double critical = 0;  // at a significance level of 1e-6
  std::size_t bins = 0;
};

// Pearson's test over the entries expected at least 5 times each, the others pooled into one bin.
// Drawing an entry of probability 0 fails at once (statistic infinity).
ChiSquare chi_square(const std::vector<std::size_t>& counts, const std::vector<double>& p, int draws) {
  ChiSquare out;
  double pooled_expected = 0, pooled_observed = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double expected = p[i] * draws;
    if (p[i] == 0.0 && counts[i] > 0) out.statistic = std::numeric_limits<double>::infinity();
    if (expected >= 5) {
      out.statistic += (counts[i] - expected) * (counts[i] - expected) / expected;
      ++out.bins;
    } else {
      pooled_expected += expected;
      pooled_observed += static_cast<double>(counts[i]);
    }
  }
  if (pooled_expected >= 5) {
    out.statistic += (pooled_observed - pooled_expected) * (pooled_observed - pooled_expected) / pooled_expected;
    ++out.bins;
  }
  // Wilson-Hilferty: the chi-square quantile for k degrees of freedom at z standard deviations.
  const double k = static_cast<double>(out.bins - 1), z = 4.753;
  out.critical = k * std::pow(1 - 2 / (9 * k) + z * std::sqrt(2 / (9 * k)), 3);
  return out;
}

std::vector<float> normal_logits(std::size_t n, float sd, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sd);
  std::vector<float> logits(n);
  for (float& l : logits) l = normal(rng);
  return logits;
}

TEST(TokenDraw, FollowsTheTemperatureScaledSoftmax) {
  struct Case {
    std::string name;
    std::vector<float> logits;
  };
  std::vector<Case> cases;
  // A vocabulary that is no whole number of blocks (the last one is short).
  cases.push_back({"1000 normal", normal_logits(1000, 2.5f, 1)});
  // The real vocabulary's size, with a few clear favourites as a trained model has them.
  {
    auto logits = normal_logits(32064, 2.0f, 2);
    for (const std::size_t i : {17u, 9000u, 32063u}) logits[i] += 9.0f;
    cases.push_back({"32064 with favourites", std::move(logits)});
  }
  // The largest logit grows all the way through the pass (every block raises the maximum), and
  // the other way round.
  {
    auto logits = normal_logits(999, 1.5f, 3);
    std::sort(logits.begin(), logits.end());
    cases.push_back({"ascending", logits});
    std::reverse(logits.begin(), logits.end());
    cases.push_back({"descending", logits});
  }
  // Entries that can never be drawn: -inf (a masked token) and NaN.
  {
    auto logits = normal_logits(200, 1.0f, 4);
    for (std::size_t i = 0; i < logits.size(); i += 7) logits[i] = -kInf;
    logits[3] = std::numeric_limits<float>::quiet_NaN();
    cases.push_back({"with -inf and NaN", std::move(logits)});
  }
  // Nearly flat: many entries share the mass.
  cases.push_back({"flat", normal_logits(5000, 0.05f, 5)});

  constexpr int kDraws = 100000;
  for (const auto& c : cases) {
    const auto p = softmax(c.logits);
    const auto counts = draw_counts(c.logits, kDraws, 20261217);
    const ChiSquare test = chi_square(counts, p, kDraws);
    EXPECT_LT(test.statistic, test.critical) << c.name << " over " << test.bins << " bins";
    EXPECT_GT(test.bins, 10u) << c.name;  // the test has something to compare
  }
}

TEST(TokenDraw, EdgeCasesAreExact) {
  // One entry; an entry far above the rest; entries more than about 61 below the largest never
  // come up (their weight is below the smallest normal float).
  const float one = 1.5f;
  const std::vector<float> far = {0.0f, 0.0f, 100.0f, 0.0f};
  std::vector<float> underflow(64, -62.0f);
  underflow[40] = 0.0f;
  std::mt19937 seeds(7);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(agent::draw_token(&one, 1, seeds()), 0);
    EXPECT_EQ(agent::draw_token(far.data(), 4, seeds()), 2);
    EXPECT_EQ(agent::draw_token(underflow.data(), 64, seeds()), 40);
  }
}

TEST(TokenDraw, TheSameSeedGivesTheSameTokenAndOtherSeedsOthers) {
  const auto logits = normal_logits(4096, 0.5f, 6);
  std::vector<std::int32_t> first, again;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    first.push_back(agent::draw_token(logits.data(), 4096, seed));
    again.push_back(agent::draw_token(logits.data(), 4096, seed));
  }
  EXPECT_EQ(first, again);
  std::sort(first.begin(), first.end());
  EXPECT_GT(std::unique(first.begin(), first.end()) - first.begin(), 150);
}

}  // namespace
}  // namespace coach_test
