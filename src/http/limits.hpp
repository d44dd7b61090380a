// The outgoing HTTP client's bounds, whatever its servers do, per group of clients
// (TransportLimits): calls holding a connection at once (a call waits in line for a slot, within
// its time limit), and reply bytes being read at once, charged as they arrive, with each
// client's fair share kept for it. A Transport (transport.hpp) holds the default limits of its
// clients, their idle bound and their connection counts.
//
// The signer-node clients share the default limits; the pollers' client has limits of its own,
// so that its calls never wait behind signer calls.
// Threading: every function and member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "http/slot_queue.hpp"

namespace http_client {

class TransportLimits {
 public:
  struct Bounds {
    std::size_t calls_in_flight;  // calls holding a connection; each costs a descriptor and a few KiB
    std::size_t reply_bytes;      // reply bytes received and held by calls in progress
  };

  // What one client has received and holds; registered with the limits for its life.
  class Account {
   public:
    explicit Account(std::shared_ptr<TransportLimits> limits);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;
    [[nodiscard]] TransportLimits& limits() const noexcept { return *limits_; }

   private:
    friend class TransportLimits;
    std::shared_ptr<TransportLimits> limits_;
    std::atomic<std::size_t> held_{0};
  };

  explicit TransportLimits(Bounds bounds);
  TransportLimits(const TransportLimits&) = delete;
  TransportLimits& operator=(const TransportLimits&) = delete;

  http_wire::SlotQueue& calls() noexcept { return calls_; }
  [[nodiscard]] Bounds bounds() const noexcept;

  // Adds `more` received bytes to `account`. Always granted within the account's fair share
  // (the bound over the registered clients), so that a client whose servers answer as they
  // should is never refused for others' sake; beyond it, granted while the group's total stays
  // within the bound. So the total never passes twice the bound, and a server that sends
  // slowly holds only what it sent. False (nothing charged) when refused.
  bool charge(Account& account, std::size_t more) noexcept;
  void refund(Account& account, std::size_t bytes) noexcept;

  [[nodiscard]] std::size_t reply_bytes_held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  http_wire::SlotQueue calls_;
  const std::size_t reply_bound_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> clients_{0};
};

// Outgoing connections of a transport (for metrics).
struct ConnectionStats {
  std::size_t open = 0;  // connected or connecting, idle included
  std::size_t idle = 0;  // kept alive in a pool
};

namespace detail {

// The reply bytes one call holds against its client's account; given back when destroyed.
class ReplyCharge {
 public:
  explicit ReplyCharge(TransportLimits::Account& account) : account_(account) {}
  ReplyCharge(const ReplyCharge&) = delete;
  ReplyCharge& operator=(const ReplyCharge&) = delete;
  ~ReplyCharge() { account_.limits().refund(account_, held_); }

  // Moves the charge up to `bytes` received; false (charge unchanged) when refused.
  bool update(std::size_t bytes) noexcept {
    if (bytes <= held_) return true;  // nothing is given back while a reply is read
    if (!account_.limits().charge(account_, bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  TransportLimits::Account& account_;
  std::size_t held_ = 0;
};

// Holds a call slot of a client's limits for one call.
struct SlotGuard {
  explicit SlotGuard(TransportLimits& l) : limits(l) {}
  TransportLimits& limits;
  bool held = false;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (held) limits.calls().release();
  }
};

}  // namespace detail
}  // namespace http_client
