// Slots shared by event loops on several threads, handed out first come, first served: the
// calls in flight of a transport, the requests in progress of the server.
//
// Threading: every member may be called from any thread, except expire(), which runs on the
// waiter's own event loop. Every operation is O(1): the line is an intrusive list, and the
// mutex is held for a few pointer updates, never while a list is walked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace http_wire {

class SlotQueue {
 public:
  // One wait in line. Its owner may end the wait early with expire() (a deadline of its own);
  // the caller's cancellation ends it too.
  class Waiter : public std::enable_shared_from_this<Waiter> {
   public:
    explicit Waiter(const boost::asio::any_io_executor& ex) : wake_(ex) {}

   private:
    friend class SlotQueue;
    enum class State : std::uint8_t { Idle, Waiting, Granted, Expired };
    boost::asio::steady_timer wake_;  // never expires by itself: cancelled to resume the wait
    State state_ = State::Idle;       // guarded by the queue's mutex
    Waiter* prev_ = nullptr;          // guarded by the queue's mutex
    Waiter* next_ = nullptr;          // guarded by the queue's mutex
  };

  explicit SlotQueue(std::size_t limit) : limit_(limit) {}
  SlotQueue(const SlotQueue&) = delete;
  SlotQueue& operator=(const SlotQueue&) = delete;

  // Takes a slot if one is free, without waiting.
  [[nodiscard]] bool try_acquire() noexcept;

  // A slot at once if one is free, else a place at the end of the line. True once a slot is
  // held (give it back with release()); false when the wait was expired or cancelled (a slot
  // granted meanwhile goes to the next in line). Runs on `w`'s executor; `w` is used for one
  // wait only.
  boost::asio::awaitable<bool> acquire(std::shared_ptr<Waiter> w);

  // Ends `w`'s wait with false, unless it was granted a slot already. On `w`'s event loop.
  void expire(Waiter& w);

  // Gives a slot back: to the first in line, or to the free ones.
  void release() noexcept;

  // Changes the number of slots. Slots held beyond a lower limit stay held until released;
  // a higher one serves the line at once.
  void set_limit(std::size_t limit);

  [[nodiscard]] std::size_t limit() const;
  [[nodiscard]] std::size_t in_use() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  void link(Waiter& w);      // under mu_
  void unlink(Waiter& w);    // under mu_
  // Pops the first waiter and marks it granted; the caller wakes it once mu_ is released.
  std::shared_ptr<Waiter> grant_first();  // under mu_
  static void wake(std::shared_ptr<Waiter> w);

  mutable std::mutex mu_;
  std::size_t limit_;        // guarded by mu_
  std::size_t in_use_ = 0;   // guarded by mu_; may pass limit_ after set_limit() lowers it
  std::size_t waiting_ = 0;  // guarded by mu_
  Waiter* head_ = nullptr;   // guarded by mu_
  Waiter* tail_ = nullptr;   // guarded by mu_
};

}  // namespace http_wire
