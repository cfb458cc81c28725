// One draw from the temperature-scaled softmax over the whole vocabulary, in a single pass over
// the logits: no sorting, no candidate array, no allocation.
//
// The pass keeps a running maximum M and the running sum S of the weights exp((l - M) / T) of
// the logits seen so far, and the entry chosen so far. That is weighted reservoir sampling with
// one entry: entry i takes the place of the chosen one with probability w_i / S_i, which leaves
// every entry chosen in the end with probability w_i / S_n, the softmax. Instead of one random
// number per entry, the pass draws the running sum at which the next replacement happens: after
// choosing at running sum S_j it draws u in [0, 1) and replaces at the first entry whose running
// sum passes S_j / u (the chance that nothing replaces the choice up to S_i is S_j / S_i either
// way), so only a handful of numbers are drawn per token. A new larger maximum scales S and that
// threshold alike.
//
// The weights are computed 32 at a time with a vectorised exp (AVX2 where the CPU has it, SSE2
// otherwise); a block is walked entry by entry only when it holds the next replacement.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "script/ai/agent.hpp"

// The helpers below take and return 32-byte vectors; they are always inlined, so the calling
// convention the compiler warns about never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tarnwell_lib::script::ai::agent {

namespace {

using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
using U8 = std::uint32_t __attribute__((vector_size(32)));

constexpr int kLanes = 8;
constexpr int kBlock = 4 * kLanes;
constexpr float kInvTemperature = 1.0f / kTemperature;
// Below this, exp() is no normal float any more: the weight counts as 0.
constexpr float kExpFloor = -87.0f;

[[gnu::always_inline]] inline F8 splat(float x) { return F8{x, x, x, x, x, x, x, x}; }

[[gnu::always_inline]] inline F8 load(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The larger of each pair of lanes; a NaN loses against any number.
[[gnu::always_inline]] inline F8 max8(F8 a, F8 b) {
  const I8 take_a = (a > b) | (b != b);
  return std::bit_cast<F8>((std::bit_cast<I8>(a) & take_a) | (std::bit_cast<I8>(b) & ~take_a));
}

[[gnu::always_inline]] inline float hmax(F8 v) {
  float m = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < kLanes; ++i) m = v[i] > m ? v[i] : m;
  return m;
}

[[gnu::always_inline]] inline float hsum(F8 v) {
  float s = 0.0f;
  for (int i = 0; i < kLanes; ++i) s += v[i];
  return s;
}

// exp(x) for x <= 0 to about one unit in the last place (range reduction by ln 2 and a degree-6
// polynomial); 0 below kExpFloor and for NaN.
[[gnu::always_inline]] inline F8 exp_nonpositive(F8 x) {
  const F8 magic = splat(12582912.0f);  // 1.5 * 2^23: adding it rounds to a whole number
  const F8 t = x * splat(1.44269504088896341f) + magic;
  const F8 n = t - magic;
  F8 r = x - n * splat(0.693359375f);
  r = r - n * splat(-2.12194440e-4f);
  F8 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r * r + r + splat(1.0f);
  // The whole number n sits in the low bits of t; 2^n is built as a float's exponent field.
  const U8 whole = std::bit_cast<U8>(t) - std::bit_cast<U8>(magic);
  const U8 two_to_n = (whole + 127u) << 23;
  const F8 y = p * std::bit_cast<F8>(two_to_n);
  return std::bit_cast<F8>(std::bit_cast<I8>(y) & (x >= splat(kExpFloor)));
}

// The uniform numbers of one draw, in [0, 1) with 53 random bits, from the token's seed
// (SplitMix64: nothing to set up, where a Mersenne Twister first fills 2.5 KB of state).
class Uniform {
 public:
  explicit Uniform(std::uint32_t seed) : state_(seed) {}
  double operator()() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }

 private:
  std::uint64_t state_;
};

[[gnu::always_inline]] inline std::int32_t draw(const float* logits, std::int32_t n_vocab, std::uint32_t seed) {
  Uniform uniform(seed);

  float max = -std::numeric_limits<float>::infinity();
  double sum = 0.0;        // S: weights relative to `max`
  double threshold = 0.0;  // the running sum past which the next replacement happens
  std::int32_t chosen = -1;

  float tail[kBlock];
  for (std::int32_t base = 0; base < n_vocab; base += kBlock) {
    const float* block = logits + base;
    if (n_vocab - base < kBlock) {  // the last, short block: padded with weight 0
      const std::int32_t n = n_vocab - base;
      for (std::int32_t i = 0; i < kBlock; ++i) tail[i] = i < n ? block[i] : -std::numeric_limits<float>::infinity();
      block = tail;
    }
    const F8 v0 = load(block), v1 = load(block + kLanes), v2 = load(block + 2 * kLanes), v3 = load(block + 3 * kLanes);
    const float block_max = hmax(max8(max8(v0, v1), max8(v2, v3)));
    if (block_max > max) {
      const double scale = max == -std::numeric_limits<float>::infinity()
                               ? 0.0
                               : std::exp(static_cast<double>(max - block_max) * kInvTemperature);
      sum *= scale;
      threshold *= scale;
      max = block_max;
    }
    if (max == -std::numeric_limits<float>::infinity()) continue;  // nothing with any weight yet
    const F8 m = splat(max), k = splat(kInvTemperature);
    const F8 w0 = exp_nonpositive((v0 - m) * k), w1 = exp_nonpositive((v1 - m) * k);
    const F8 w2 = exp_nonpositive((v2 - m) * k), w3 = exp_nonpositive((v3 - m) * k);
    const double block_sum = hsum((w0 + w1) + (w2 + w3));
    if (sum + block_sum <= threshold) {
      sum += block_sum;
      continue;
    }
    float w[kBlock];
    std::memcpy(w, &w0, sizeof w0);
    std::memcpy(w + kLanes, &w1, sizeof w1);
    std::memcpy(w + 2 * kLanes, &w2, sizeof w2);
    std::memcpy(w + 3 * kLanes, &w3, sizeof w3);
    for (int i = 0; i < kBlock; ++i) {
      if (!(w[i] > 0.0f)) continue;
      sum += w[i];
      if (sum > threshold) {
        chosen = base + i;
        threshold = sum / uniform();  // u = 0 gives infinity: nothing replaces this choice
      }
    }
  }
  return chosen < 0 ? 0 : chosen;
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] std::int32_t draw_avx2(const float* logits, std::int32_t n_vocab, std::uint32_t seed) {
  return draw(logits, n_vocab, seed);
}
#endif

std::int32_t draw_baseline(const float* logits, std::int32_t n_vocab, std::uint32_t seed) {
  return draw(logits, n_vocab, seed);
}

}  // namespace

std::int32_t draw_token(const float* logits, std::int32_t n_vocab, std::uint32_t seed) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return draw_avx2(logits, n_vocab, seed);
#endif
  return draw_baseline(logits, n_vocab, seed);
}

}  // namespace tarnwell_lib::script::ai::agent
