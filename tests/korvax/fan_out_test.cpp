// The fan-out with an early return, on plain coroutines (no network): which calls are made,
// in which order, and which slots are filled when the result is known.
#include "korvax/fan_out.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "loop.hpp"

namespace fan_out_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kFailed = -1;
constexpr int kCannotCreate = -2;  // make() throws instead of returning the call

// Known once the first answer in list order that is not a failure has come, as a success, or
// once every call has failed: the proof round's rule.
bool first_success_known(const std::vector<std::optional<int>>& answers) {
  for (const auto& a : answers) {
    if (!a) return false;
    if (*a != kFailed) return true;
  }
  return true;
}

struct Record {
  std::size_t made = 0;     // calls asked of make(), in list order
  std::size_t started = 0;  // calls that ran
  std::optional<std::size_t> started_at_first_answer;  // calls started when the first one answered
};

// A call that answers `value` after `delay` (at once, without suspending, when zero).
asio::awaitable<int> call(std::shared_ptr<Record> record, int value, std::chrono::milliseconds delay) {
  ++record->started;
  if (delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (!record->started_at_first_answer) record->started_at_first_answer = record->started;
  co_return value;
}

struct Case {
  const char* name;
  std::size_t n;
  std::function<int(std::size_t)> answer;  // kFailed, kCannotCreate or a success value
  std::chrono::milliseconds delay;
  std::size_t made;                    // calls asked of make() in all
  std::optional<std::size_t> winner;   // the first success in list order
};

bool is_failure(const int& a) { return a == kFailed; }
bool never_settled(const std::vector<std::optional<int>>&) { return false; }

// Batches on failures only; a grace far longer than any test.
constexpr korvax::FanOutPolicy kInBatches{.batches = true, .hedge_after = 0ms, .grace = 10s};

TEST(FanOut, CallsStartInListOrderOneBatchPerFailureAndThoseNotStartedWhenTheResultIsKnownAreNotMade) {
  const auto ok = [](std::size_t i) { return static_cast<int>(i); };
  const Case cases[] = {
      // Call 0's answer is taken in before anything else starts.
      {"the first answers at once", 64, ok, 0ms, 1, 0},
      // Call 0's failure starts the batch of 2: call 1 settles it; call 2 was started with it.
      {"the first fails at once", 64, [&](std::size_t i) { return i == 0 ? kFailed : ok(i); }, 0ms, 3, 1},
      // Each failure starts the next batch, until every call is made.
      {"every call fails", 37, [](std::size_t) { return kFailed; }, 0ms, 37, std::nullopt},
      // A call that cannot be created, in the first batch or a later one, is a failure: batches
      // {0} {1,2} {3..6} {7..14} {15}.
      {"calls cannot be created", 16, [&](std::size_t i) { return i == 0 || i == 5 ? kCannotCreate : i == 9 ? ok(i) : kFailed; },
       0ms, 16, 9},
      // A first call that answers late, but well, settles it alone: no hedge in this table.
      {"the first answers late", 64, ok, 50ms, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Loop loop;
    auto record = std::make_shared<Record>();
    auto results = loop.run(korvax::fan_out<int>(
        c.n,
        [&](std::size_t i) {
          ++record->made;
          if (c.answer(i) == kCannotCreate) throw std::runtime_error("no call");
          return call(record, c.answer(i), c.delay);
        },
        [](std::size_t) { return kFailed; }, first_success_known, is_failure, kInBatches));
    EXPECT_EQ(record->made, c.made);
    ASSERT_EQ(results.size(), c.n);
    // Every slot before the winner holds its failure; the winner holds its answer.
    const std::size_t last = c.winner ? *c.winner : c.n - 1;
    for (std::size_t i = 0; i <= last; ++i) {
      ASSERT_TRUE(results[i]) << i;
      EXPECT_EQ(*results[i], c.answer(i) == kCannotCreate ? kFailed : c.answer(i)) << i;
    }
    // Slots of calls never made stay empty.
    for (std::size_t i = c.made; i < c.n; ++i) EXPECT_FALSE(results[i]) << i;
    loop.io.run_for(20ms);  // lets the calls still running end
  }
}

// While no answer comes, the hedge starts more calls at doubling intervals (10, 30, 70, 150 ms
// with a 10 ms hedge): some but not all have started when the first answers come at 200 ms;
// then each failure brings in the rest, and the only success, the last call, is found.
TEST(FanOut, WhileNoAnswerComesTheHedgeStartsMoreCalls) {
  test_support::Loop loop;
  auto record = std::make_shared<Record>();
  constexpr std::size_t n = 100;
  auto results = loop.run(korvax::fan_out<int>(
      n,
      [&](std::size_t i) {
        ++record->made;
        return call(record, i == n - 1 ? static_cast<int>(i) : kFailed, 200ms);
      },
      [](std::size_t) { return kFailed; }, first_success_known, is_failure,
      korvax::FanOutPolicy{.batches = true, .hedge_after = 10ms, .grace = 10s}));
  EXPECT_EQ(record->made, n);
  ASSERT_TRUE(record->started_at_first_answer);
  EXPECT_GT(*record->started_at_first_answer, 1u);
  EXPECT_LT(*record->started_at_first_answer, n);
  ASSERT_TRUE(results[n - 1]);
  EXPECT_EQ(*results[n - 1], static_cast<int>(n - 1));
  loop.io.run_for(20ms);
}

// The caller's cancellation reaches every call in progress, no call starts after it, and the
// fan-out returns once the calls in progress have ended: with every call started at once, and
// with calls started in batches (the hedge would start more every 10 ms).
TEST(FanOut, TheCallersCancellationEndsTheCallsInProgress) {
  for (const bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "in batches" : "all at once");
    test_support::Loop loop;
    constexpr std::size_t n = 64;
    std::size_t made = 0, cancelled = 0;
    // Answers after 10 s unless cancelled.
    auto slow_call = [&]() -> asio::awaitable<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) ++cancelled;
      co_return kFailed;
    };
    auto make = [&](std::size_t) {
      ++made;
      return slow_call();
    };
    auto fallback = [](std::size_t) { return kFailed; };
    asio::cancellation_signal cancel;
    std::optional<std::vector<std::optional<int>>> results;
    auto on_done = [&](std::exception_ptr, std::vector<std::optional<int>> r) { results = std::move(r); };
    if (batches) {
      asio::co_spawn(loop.io,
                     korvax::fan_out<int>(n, make, fallback, first_success_known, is_failure,
                                          korvax::FanOutPolicy{.batches = true, .hedge_after = 10ms, .grace = 10s}),
                     asio::bind_cancellation_slot(cancel.slot(), on_done));
    } else {
      asio::co_spawn(loop.io,
                     korvax::fan_out<int>(n, make, fallback, never_settled, is_failure, korvax::FanOutPolicy{}),
                     asio::bind_cancellation_slot(cancel.slot(), on_done));
    }
    loop.run_until([] { return false; }, 25ms);
    // Emitted on the loop, so that the calls made before it are those made when it comes.
    std::optional<std::size_t> made_at_cancel;
    asio::post(loop.io, [&] {
      made_at_cancel = made;
      cancel.emit(asio::cancellation_type::terminal);
    });
    loop.run_until([&] { return results.has_value(); }, 5s);
    ASSERT_TRUE(made_at_cancel);
    const std::size_t made_before = *made_at_cancel;
    ASSERT_GT(made_before, 0u);
    if (batches) {
      ASSERT_LT(made_before, n) << "the hedge has not started every call yet";
    }
    ASSERT_TRUE(results) << "the fan-out did not return after the cancellation";
    EXPECT_EQ(cancelled, made_before) << "every call in progress saw the cancellation";
    loop.run_until([] { return false; }, 100ms);  // hedges that would have come
    EXPECT_EQ(made, made_before) << "no call started after the cancellation";
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*results)[i].has_value(), i < made_before) << i;
  }
}


// Calls of the tests below, by kind: 'S' answers its index at once, 'F' fails at once, 'W' waits
// 10 s unless cancelled, 'G' waits until the test opens the gate. 'W' and 'G' answer their index,
// or fail when cancelled.
struct Calls {
  explicit Calls(asio::io_context& io) : gate(io, 10s) {}
  asio::steady_timer gate;  // opened by cancel()
  std::size_t made = 0;
  std::size_t ended = 0;
  std::size_t cancelled = 0;  // calls that saw their cancellation
};

asio::awaitable<int> act(std::shared_ptr<Calls> calls, std::size_t i, char kind) {
  if (kind == 'W' || kind == 'G') {
    asio::steady_timer own(co_await asio::this_coro::executor, 10s);
    asio::steady_timer& timer = kind == 'G' ? calls->gate : own;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      ++calls->cancelled;
      kind = 'F';
    }
  }
  ++calls->ended;
  co_return kind == 'F' ? kFailed : static_cast<int>(i);
}

// Makes call i of `kinds`; the call holds `calls`, as a call that may outlive the fan-out must.
auto maker(const std::shared_ptr<Calls>& calls, const std::string& kinds) {
  return [calls, &kinds](std::size_t i) {
    ++calls->made;
    return act(calls, i, kinds.at(i));
  };
}

struct GraceCase {
  const char* name;
  korvax::FanOutPolicy policy;
  std::string kinds;
  std::size_t made;  // calls [0, made) are made
};

// After an early return the calls still running go on in the background, their slots empty,
// until the grace has passed: then each is cancelled.
TEST(FanOut, CallsStillRunningAfterAnEarlyReturnAreCancelledOnceTheGraceHasPassed) {
  const auto any_success = [](const std::vector<std::optional<int>>& answers) {
    return std::any_of(answers.begin(), answers.end(), [](const auto& a) { return a && *a != kFailed; });
  };
  const GraceCase cases[] = {
      // Call 0 settles it; 1-3 run on.
      {"all at once", {.batches = false, .hedge_after = 0ms, .grace = 30ms}, "SWWW", 4},
      // Call 0's failure starts {1, 2}; 1 settles it; 2 runs on; 3.. are not made.
      {"in batches", {.batches = true, .hedge_after = 0ms, .grace = 30ms}, "FSWWWWWW", 3},
      // Hedges start {1, 2} at 5 ms and {3..6} at 15 ms; 3 settles it; 0-2 and 4-6 run on.
      {"hedged", {.batches = true, .hedge_after = 5ms, .grace = 30ms}, "WWWSWWWWWW", 7},
  };
  for (const GraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::Loop loop;
    auto calls = std::make_shared<Calls>(loop.io);
    auto results = loop.run(korvax::fan_out<int>(c.kinds.size(), maker(calls, c.kinds),
                                                 [](std::size_t) { return kFailed; }, any_success, is_failure,
                                                 c.policy));
    const auto running = static_cast<std::size_t>(std::count(c.kinds.begin(), c.kinds.begin() + c.made, 'W'));
    EXPECT_EQ(calls->made, c.made);
    EXPECT_EQ(calls->ended, c.made - running) << "the waiting calls were still running at the return";
    EXPECT_EQ(calls->cancelled, 0u);
    ASSERT_EQ(results.size(), c.kinds.size());
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      const char kind = c.kinds[i];
      if (i >= c.made || kind == 'W') {
        EXPECT_FALSE(results[i]) << i;
      } else {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(*results[i], kind == 'F' ? kFailed : static_cast<int>(i)) << i;
      }
    }
    loop.run_until([&] { return calls->ended == c.made; }, 5s);
    EXPECT_EQ(calls->ended, c.made);
    EXPECT_EQ(calls->cancelled, running) << "every call still running saw its cancellation";
  }
}

// A call that ends after the early return, within the grace, ends normally; its result is
// dropped, and neither the fan-out's frame nor its arguments (gone by then) are touched.
TEST(FanOut, AResultThatComesAfterTheEarlyReturnIsDropped) {
  test_support::Loop loop;
  auto calls = std::make_shared<Calls>(loop.io);
  std::vector<std::optional<int>> results;
  {
    const auto kinds = std::make_unique<std::string>("SGG");
    const auto fallback_value = std::make_unique<int>(kFailed);
    results = loop.run(korvax::fan_out<int>(kinds->size(), maker(calls, *kinds),
                                            [&](std::size_t) { return *fallback_value; }, first_success_known,
                                            is_failure, korvax::FanOutPolicy{.grace = 10s}));
  }
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], 0);
  EXPECT_EQ(calls->ended, 1u);
  calls->gate.cancel();  // long before the grace has passed
  loop.run_until([&] { return calls->ended == 3; }, 5s);
  EXPECT_EQ(calls->ended, 3u);
  EXPECT_EQ(calls->cancelled, 0u) << "the calls ended on their own";
  EXPECT_FALSE(results[1]);
  EXPECT_FALSE(results[2]);
}

// The cancellation of a coroutine that awaits the fan-out (as the repository does) reaches every
// running call, no call starts after it, and the fan-out returns, leaving the coroutine's
// throw_if_cancelled as it was.
TEST(FanOut, TheCancellationOfTheAwaitingCoroutineReachesEveryRunningCall) {
  for (const bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "throw_if_cancelled" : "no throw_if_cancelled");
    test_support::Loop loop;
    auto calls = std::make_shared<Calls>(loop.io);
    const std::string kinds(16, 'W');
    std::optional<std::vector<std::optional<int>>> results;
    std::optional<bool> throws_after;
    auto caller = [&]() -> asio::awaitable<void> {
      co_await asio::this_coro::throw_if_cancelled(throws);
      auto r = co_await korvax::fan_out<int>(
          kinds.size(), maker(calls, kinds), [](std::size_t) { return kFailed; }, first_success_known, is_failure,
          korvax::FanOutPolicy{.batches = true, .hedge_after = 5ms, .grace = 10s});
      throws_after = co_await asio::this_coro::throw_if_cancelled();
      results = std::move(r);
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(loop.io, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    loop.run_until([&] { return calls->made >= 3; }, 5s);  // {0}, then {1, 2} at 5 ms
    // Emitted on the loop, before the hedge at 15 ms.
    std::optional<std::size_t> made_at_cancel;
    asio::post(loop.io, [&] {
      made_at_cancel = calls->made;
      cancel.emit(asio::cancellation_type::terminal);
    });
    loop.run_until([&] { return results.has_value(); }, 5s);
    ASSERT_TRUE(made_at_cancel);
    const std::size_t made = *made_at_cancel;
    EXPECT_EQ(made, 3u);
    ASSERT_TRUE(results) << "the fan-out did not return after the cancellation";
    EXPECT_EQ(calls->cancelled, made) << "every running call saw the cancellation";
    EXPECT_EQ(calls->ended, made);
    loop.run_until([] { return false; }, 50ms);  // the hedges that would have come at 15 and 35 ms
    EXPECT_EQ(calls->made, made) << "no call started after the cancellation";
    ASSERT_TRUE(throws_after);
    EXPECT_EQ(*throws_after, throws);
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*results)[i].has_value(), i < made) << i;
  }
}

}  // namespace
}  // namespace fan_out_test
