// Work handed to the signing loops: it runs on their threads, its result comes back to the
// awaiting loop's thread, and the awaiting coroutine's cancellation reaches it there.
#include "service/signing_loops.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "loop.hpp"

namespace service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How one piece of work went: on which thread it ran, whether it was cancelled.
struct Ran {
  std::thread::id thread;
  bool cancelled = false;
};

// Waits `wait` on the thread it runs on, unless cancelled first.
asio::awaitable<Ran> work(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Ran{std::this_thread::get_id(), ec == asio::error::operation_aborted};
}

TEST(SigningLoops, WorkRunsThereAndItsResultComesBackHere) {
  SigningLoops loops(2);
  loops.start();
  test_support::Loop home;
  const struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    bool cancel;
  } cases[] = {{"answered", 10ms, false}, {"cancelled by the awaiting side", 10s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal cancel;
    std::optional<Ran> ran;
    std::thread::id resumed_on;
    asio::co_spawn(home.io, run_on(loops.next(), work(c.wait)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Ran r) {
                     ran = r;
                     resumed_on = std::this_thread::get_id();
                   }));
    home.run_until([] { return false; }, 50ms);
    if (c.cancel) cancel.emit(asio::cancellation_type::terminal);
    home.run_until([&] { return ran.has_value(); }, 5s);
    ASSERT_TRUE(ran);
    EXPECT_NE(ran->thread, std::this_thread::get_id()) << "ran on a signing loop";
    EXPECT_EQ(resumed_on, std::this_thread::get_id()) << "resumed on the awaiting loop";
    EXPECT_EQ(ran->cancelled, c.cancel);
  }
  loops.stop();
}

// The loops make their reactors when they are made: work that first needs a timer when the
// process has run out of descriptors still runs (a loop that made its reactor then would fail).
TEST(SigningLoops, TimersWorkWhenDescriptorsHaveRunOut) {
  SigningLoops loops(2);
  loops.start();
  test_support::Loop home;  // its reactor too, before the descriptors run out
  asio::steady_timer warm(home.io, 1ms);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  std::vector<std::optional<Ran>> ran(2);
  std::vector<std::exception_ptr> errors(2);
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(home.io, run_on(loops.next(), work(5ms)), [&, i](std::exception_ptr e, Ran r) {
      errors[i] = e;
      if (!e) ran[i] = r;
    });
  }
  home.run_until([&] { return (ran[0] || errors[0]) && (ran[1] || errors[1]); }, 5s);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(errors[i]) << "loop " << i << " could not make its timer";
    EXPECT_TRUE(ran[i]) << "loop " << i;
  }
  loops.stop();
}

}  // namespace
}  // namespace service
