// The line of slots shared by event loops on several threads: first come, first served across
// loops, never more holders than the limit, and every way a wait can end leaves the line whole
// (no slot lost, none given twice).
#include "http/slot_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http_wire {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Waiter = SlotQueue::Waiter;

// Waits until `done()` holds, at most 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An event loop on a thread of its own.
struct ThreadLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~ThreadLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
};

// Waits on two loops take turns in the line; each holder gives its slot back a moment after it
// got it. Every wait gets a slot, the holders never outnumber the limit, and with one slot
// (so that the order in which holders resume is the order of the grants) the slots go in
// arrival order.
TEST(SlotQueue, SlotsGoInArrivalOrderAcrossEventLoops) {
  constexpr int kWaits = 40;
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(limit);
    SlotQueue queue(limit);
    for (std::size_t i = 0; i < limit; ++i) ASSERT_TRUE(queue.try_acquire());
    ThreadLoop loops[2];
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> holders{0}, most{0}, ended{0};
    for (int k = 0; k < kWaits; ++k) {
      auto& loop = loops[k % 2];
      asio::co_spawn(loop.io, [&, k]() -> asio::awaitable<void> {
        auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        if (co_await queue.acquire(w)) {
          const int now = ++holders;
          for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
          }
          {
            std::lock_guard lock(mu);
            order.push_back(k);
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
          co_await pause.async_wait(asio::use_awaitable);
          --holders;
          queue.release();
        }
        ++ended;
      }, asio::detached);
      // The next wait joins the line only once this one is in it.
      ASSERT_TRUE(eventually([&] { return queue.waiting() == static_cast<std::size_t>(k + 1); }));
    }
    for (std::size_t i = 0; i < limit; ++i) queue.release();
    ASSERT_TRUE(eventually([&] { return ended == kWaits; }));
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kWaits));
    if (limit == 1) {
      std::vector<int> expected(kWaits);
      for (int k = 0; k < kWaits; ++k) expected[k] = k;
      EXPECT_EQ(order, expected);
    }
    EXPECT_LE(most.load(), static_cast<int>(limit));
    EXPECT_EQ(queue.in_use(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
  }
}

// However a wait in line ends early, it leaves the line, and the slot given back next goes to
// the wait behind it.
TEST(SlotQueue, AWaitThatEndsEarlyLeavesTheLineWhole) {
  enum class End { Expired, Cancelled, GrantedAsCancelled, FrameDestroyed };
  const struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"expired by its owner", End::Expired},
      {"cancelled by its caller", End::Cancelled},
      {"granted, but cancelled before it resumed", End::GrantedAsCancelled},
      {"its event loop destroyed", End::FrameDestroyed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotQueue queue(1);
    ASSERT_TRUE(queue.try_acquire());
    auto io = std::make_unique<asio::io_context>(1);
    asio::io_context other(1);  // the wait behind, on a loop of its own
    std::optional<bool> first, second;
    auto first_waiter = std::make_shared<Waiter>(io->get_executor());
    asio::cancellation_signal cancel;
    asio::co_spawn(*io, queue.acquire(first_waiter),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool held) { first = held; }));
    io->poll();
    asio::co_spawn(other, queue.acquire(std::make_shared<Waiter>(other.get_executor())),
                   [&](std::exception_ptr, bool held) { second = held; });
    other.poll();
    ASSERT_EQ(queue.waiting(), 2u);

    switch (c.end) {
      case End::Expired: queue.expire(*first_waiter); break;
      case End::Cancelled: cancel.emit(asio::cancellation_type::terminal); break;
      case End::GrantedAsCancelled:
        queue.release();  // granted to the first wait; its resumption is queued
        cancel.emit(asio::cancellation_type::terminal);
        break;
      case End::FrameDestroyed:
        first_waiter.reset();  // its timer goes with the loop
        io.reset();
        break;
    }
    if (io) io->poll();
    if (c.end != End::FrameDestroyed) {
      EXPECT_EQ(first, false);
    }
    if (c.end != End::GrantedAsCancelled) {
      EXPECT_EQ(queue.waiting(), 1u);
      queue.release();  // the holder gives its slot back: to the second wait
    }
    other.poll();
    EXPECT_EQ(second, true);
    EXPECT_EQ(queue.in_use(), 1u);
    EXPECT_EQ(queue.waiting(), 0u);
    queue.release();
    EXPECT_EQ(queue.in_use(), 0u);
    EXPECT_TRUE(queue.try_acquire()) << "no slot was lost";
  }
}

// A higher limit serves the line at once; a lower one takes effect as slots come back.
TEST(SlotQueue, TheLimitCanChangeWhileSlotsAreHeld) {
  SlotQueue queue(2);
  ASSERT_TRUE(queue.try_acquire());
  ASSERT_TRUE(queue.try_acquire());
  asio::io_context io(1);
  int granted = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, queue.acquire(std::make_shared<Waiter>(io.get_executor())),
                   [&](std::exception_ptr, bool held) { granted += held; });
  }
  io.poll();
  EXPECT_EQ(queue.waiting(), 3u);
  queue.set_limit(4);
  io.poll();
  EXPECT_EQ(granted, 2);
  EXPECT_EQ(queue.in_use(), 4u);
  queue.set_limit(1);
  for (int i = 0; i < 3; ++i) queue.release();  // 4 -> 1 held: none is passed on
  io.poll();
  EXPECT_EQ(granted, 2);
  EXPECT_EQ(queue.in_use(), 1u);
  EXPECT_EQ(queue.waiting(), 1u);
  queue.release();  // within the limit again: the last wait gets it
  io.poll();
  EXPECT_EQ(granted, 3);
  EXPECT_FALSE(queue.try_acquire());
  queue.release();
  EXPECT_TRUE(queue.try_acquire());
}

}  // namespace
}  // namespace http_wire
