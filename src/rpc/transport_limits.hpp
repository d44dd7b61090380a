// The bounds that one group of HTTP clients shares, whatever their servers do: calls holding a
// connection at once (a call waits in line for a slot, within its time limit), and reply bytes
// being read at once, charged as they arrive, with each client's fair share kept for it.
//
// The signer-node clients share process_default(); the pollers' client has limits of its own,
// so that its calls never wait behind signer calls. Threading: every member is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "http/slot_queue.hpp"

namespace rpc {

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

  // The signer-node calls' limits, made on first use from the descriptor limit at that time: a
  // quarter of it for calls in flight (at most 8192), 64 MiB of reply bytes. Never destroyed.
  static const std::shared_ptr<TransportLimits>& process_default();

  http_wire::SlotQueue& calls() noexcept { return calls_; }
  [[nodiscard]] Bounds bounds() const noexcept;
  // Tests only: new bounds, while no call is in progress.
  void set_bounds(Bounds bounds);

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
  std::atomic<std::size_t> reply_bound_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> clients_{0};
};

}  // namespace rpc
