// The descriptors that the two local servers of the blocking, the PAC server and the intercepting
// proxy, may hold in connections together. Any local program can open connections to them; however
// many it opens, a reserve of the open-file limit stays free for the rest of the application
// (saving the settings, loading pages, the sign-in listener): a quarter of the limit, at least
// kDescriptorReserve. A connection beyond the budget is closed at once. Neither server can starve
// the other: the PAC server keeps at most kPacServerShare connections, and the proxy never takes
// those (a browser that cannot fetch the PAC script goes to every site directly). The budget keeps
// count of what each server holds, so that a server that finds it spent can tell who spent it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnwell_lib::script {

inline constexpr std::uint64_t kDescriptorReserve = 256;
// The PAC server's own part of the budget: the most connections it keeps (a browser holds a few),
// which the proxy leaves free for it.
inline constexpr std::uint64_t kPacServerShare = 64;

// What connections may hold under that open-file limit: the limit less the reserve (at least 2,
// so one tunnel can always be served).
std::uint64_t connection_descriptors(std::uint64_t descriptor_limit);

// Who holds descriptors of the budget.
enum class Holder : std::size_t { PacServer, Proxy };

// What one server's connections may hold under that limit: at most kPacServerShare for the PAC
// server, the rest for the proxy (at least 2, so one tunnel can always be served).
std::uint64_t connection_descriptors(std::uint64_t descriptor_limit, Holder holder);

// The soft open-file limit in force.
std::uint64_t current_descriptor_limit();

class DescriptorBudget {
 public:
  // `limit` answers the open-file limit in force; it is asked at every take(), so a limit raised
  // later (the proxy raises it when it starts) counts at once.
  explicit DescriptorBudget(std::function<std::uint64_t()> limit = current_descriptor_limit);

  struct Counts {
    std::atomic<std::uint64_t> total{0};
    std::array<std::atomic<std::uint64_t>, 2> by{};
  };

  // One connection's descriptors; they go back when it is destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    friend class DescriptorBudget;
    Share(std::shared_ptr<Counts> counts, Holder holder, std::uint64_t count);
    std::shared_ptr<Counts> counts_;
    Holder holder_;
    std::uint64_t count_;
  };

  // Takes `count` descriptors for a new connection of `holder`; nothing when that would pass the
  // budget, or would take the PAC server's share for the proxy.
  std::optional<Share> take(std::uint64_t count, Holder holder);
  // The descriptors connections hold now: all of them, or those of one holder.
  std::uint64_t held() const { return counts_->total.load(); }
  std::uint64_t held(Holder holder) const { return counts_->by[static_cast<std::size_t>(holder)].load(); }
  // What the budget is at the limit in force now: for all connections, or for one holder's.
  std::uint64_t allowed() const { return connection_descriptors(limit_()); }
  std::uint64_t allowed(Holder holder) const { return connection_descriptors(limit_(), holder); }
  // Who holds what, for the warning of a server that finds the budget spent: "768 of the 768
  // descriptors for connections are held, 64 by the PAC server and 704 by the proxy".
  std::string usage() const;

 private:
  std::function<std::uint64_t()> limit_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The one budget of the process, which both servers take from.
std::shared_ptr<DescriptorBudget> process_descriptor_budget();

}  // namespace tarnwell_lib::script
