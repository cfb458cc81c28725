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

std::uint64_t connection_descriptors(std::uint64_t descriptor_limit, Holder holder) {
  const std::uint64_t all = connection_descriptors(descriptor_limit);
  if (holder == Holder::PacServer) return std::min(all, kPacServerShare);
  return all >= kPacServerShare + 2 ? all - kPacServerShare : 2;
}

std::uint64_t current_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

DescriptorBudget::DescriptorBudget(std::function<std::uint64_t()> limit) : limit_(std::move(limit)) {}

DescriptorBudget::Share::Share(std::shared_ptr<Counts> counts, Holder holder, std::uint64_t count)
    : counts_(std::move(counts)), holder_(holder), count_(count) {}

DescriptorBudget::Share::Share(Share&& other) noexcept
    : counts_(std::move(other.counts_)), holder_(other.holder_), count_(other.count_) {}

DescriptorBudget::Share::~Share() {
  if (!counts_) return;
  counts_->by[static_cast<std::size_t>(holder_)].fetch_sub(count_);
  counts_->total.fetch_sub(count_);
}

std::optional<DescriptorBudget::Share> DescriptorBudget::take(std::uint64_t count, Holder holder) {
  // Each server takes its descriptors from one thread, so its own count cannot move under this.
  if (held(holder) + count > allowed(holder)) return std::nullopt;
  const std::uint64_t allowed = connection_descriptors(limit_());
  std::uint64_t now = counts_->total.load();
  do {
    if (now + count > allowed) return std::nullopt;
  } while (!counts_->total.compare_exchange_weak(now, now + count));
  counts_->by[static_cast<std::size_t>(holder)].fetch_add(count);
  return Share(counts_, holder, count);
}

std::string DescriptorBudget::usage() const {
  return std::to_string(held()) + " of the " + std::to_string(allowed()) + " descriptors for connections are held, " +
         std::to_string(held(Holder::PacServer)) + " by the PAC server and " + std::to_string(held(Holder::Proxy)) +
         " by the proxy";
}

std::shared_ptr<DescriptorBudget> process_descriptor_budget() {
  static const auto budget = std::make_shared<DescriptorBudget>();
  return budget;
}

}  // namespace tarnwell_lib::script
