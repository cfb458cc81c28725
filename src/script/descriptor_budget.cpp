#include "script/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace tarnwell_lib::script {

std::uint64_t connection_descriptors(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max(kDescriptorReserve, descriptor_limit / 4);
  if (descriptor_limit <= reserve + 2) return 2;
  return descriptor_limit - reserve;
}

std::uint64_t current_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

DescriptorBudget::DescriptorBudget(std::function<std::uint64_t()> limit) : limit_(std::move(limit)) {}

DescriptorBudget::Share::Share(std::shared_ptr<std::atomic<std::uint64_t>> held, std::uint64_t count)
    : held_(std::move(held)), count_(count) {}

DescriptorBudget::Share::Share(Share&& other) noexcept : held_(std::move(other.held_)), count_(other.count_) {}

DescriptorBudget::Share::~Share() {
  if (held_) held_->fetch_sub(count_);
}

std::optional<DescriptorBudget::Share> DescriptorBudget::take(std::uint64_t count) {
  const std::uint64_t allowed = connection_descriptors(limit_());
  std::uint64_t now = held_->load();
  do {
    if (now + count > allowed) return std::nullopt;
  } while (!held_->compare_exchange_weak(now, now + count));
  return Share(held_, count);
}

std::shared_ptr<DescriptorBudget> process_descriptor_budget() {
  static const auto budget = std::make_shared<DescriptorBudget>();
  return budget;
}

}  // namespace tarnwell_lib::script
