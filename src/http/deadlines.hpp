// The time limits of one event loop's calls and idle connections (the sweeper), checked by one
// timer that ticks every kSweepTick while a call is watched (and at the first idle deadline
// otherwise), so that no timer is armed or cancelled per call or per pooled connection: with a
// timer per I/O step, each arm and cancel may cost a system call. Limits are kept to within a
// tick. It owns the loop's idle connections (IdleLists), so destroying the io_context destroys
// them. Also the registry of all sweepers of the process, through which any thread sheds idle
// connections: descriptors are per process, whichever transport holds them.
// Threading: one per io_context, run by one thread; only that thread calls it, but any thread the static post_*().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection.hpp"
#include "http/pool.hpp"
#include "http/slot_queue.hpp"

namespace http_client::detail {

constexpr auto kSweepTick = std::chrono::milliseconds(50);

class Sweeper : public boost::asio::execution_context::service {
 public:
  using key_type = Sweeper;
  static boost::asio::execution_context::id id;

  explicit Sweeper(boost::asio::execution_context& ctx);
  ~Sweeper() override { leave_all(); }

  // The sweeper of `ex`'s io_context, made on first use.
  static Sweeper& of(const boost::asio::any_io_executor& ex);

  // A call's time limit: when it passes, `fired` turns true, a wait for a call slot ends and
  // the connection's pending operations are cancelled. Lives in the call's frame; unlinks
  // itself.
  class Watch {
   public:
    Watch(Sweeper& s, const boost::asio::any_io_executor& ex, Clock::time_point deadline)
        : sweeper_(&s), deadline_(deadline) {
      // Scheduled before it is linked: if the loop's first timer cannot be made (no
      // descriptor for its reactor), nothing points at a watch that was never made.
      s.schedule(ex, std::max(deadline, Clock::now() + kSweepTick));
      next_ = s.watches_;
      if (next_) next_->prev_ = this;
      s.watches_ = this;
    }
    ~Watch() {
      if (prev_)
        prev_->next_ = next_;
      else if (sweeper_->watches_ == this)
        sweeper_->watches_ = next_;
      if (next_) next_->prev_ = prev_;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The connection whose operations the deadline cancels. Not owned: the call attaches each
    // connection before its first suspension on it, and after dropping one does not suspend
    // before attaching the next or ending (tick() runs only while the call is suspended).
    void attach(Connection* c) noexcept { conn_ = c; }
    // The call's wait for a slot of `queue`, ended by the deadline; detach_waiter() when it is
    // over.
    void attach(http_wire::SlotQueue& queue, http_wire::SlotQueue::Waiter& waiter) noexcept {
      queue_ = &queue;
      waiter_ = &waiter;
    }
    void detach_waiter() noexcept { waiter_ = nullptr; }
    [[nodiscard]] bool fired() const noexcept { return fired_; }

   private:
    friend class Sweeper;
    Sweeper* sweeper_;
    Clock::time_point deadline_;
    Connection* conn_ = nullptr;  // see attach()
    http_wire::SlotQueue* queue_ = nullptr;
    http_wire::SlotQueue::Waiter* waiter_ = nullptr;
    bool fired_ = false;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
  };

  // This loop's idle connections.
  IdleLists& idle() noexcept { return idle_; }
  // The idle lists are to be checked at `deadline` (to within a tick).
  void expire_idle_at(const boost::asio::any_io_executor& ex, Clock::time_point deadline) {
    schedule(ex, deadline);
    earliest_idle_ = std::min(earliest_idle_, deadline);
  }

  void shutdown() override;

  // Out of descriptors: every event loop closes its idle connections, this one at once, the
  // others as soon as they get to it.
  void shed_idle_everywhere() {
    shed_idle();
    post_shed_to_all(this);
  }
  // Every event loop but `except`'s closes its idle connections, as soon as it gets to it.
  static void post_shed_to_all(Sweeper* except);
  // Runs `fn` on each of `loops` that still exists, as soon as it gets to it.
  static void post_to(const std::vector<Sweeper*>& loops, const std::function<void(Sweeper&)>& fn);

 private:
  void schedule(const boost::asio::any_io_executor& ex, Clock::time_point when);
  void tick();
  void shed_idle();
  void leave_all();

  std::optional<boost::asio::any_io_executor> executor_;  // guarded by the registry's mutex; set with the timer
  std::optional<boost::asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
  Watch* watches_ = nullptr;
  IdleLists idle_;
  Clock::time_point earliest_idle_ = Clock::time_point::max();
};

}  // namespace http_client::detail
