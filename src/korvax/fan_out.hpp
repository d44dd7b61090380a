// Runs a set of calls concurrently on the calling task's executor and collects their results
// by index, whatever the order of completion.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvax {

// When the calls of a fan-out start, and how long those still running after an early return
// may go on.
struct FanOutPolicy {
  // false: every call starts at once. true: the calls start in list order, in batches of 1, 2,
  // 4, ...: the first at once, the next one on each failed(result) and on each hedge.
  bool batches = false;
  // With batches, while the result is not known: a batch this long after the start, then at
  // doubling intervals. 0: batches on failures only.
  std::chrono::milliseconds hedge_after{0};
  // Calls still running after an early return are cancelled this much later; the grace lets
  // those about to finish do so, so that their connections stay usable.
  std::chrono::milliseconds grace{0};
};

// Starts make(i) for every i in [0, n), as `policy` says, and returns when every call has ended,
// or earlier, as soon as settled(results) holds after a result has come in. Then the calls not
// started are not made, and those still running go on in the background until they end or the
// grace has passed (then they are cancelled); their results are dropped: their slots stay empty.
// A call that throws, or that make(i) cannot create (it should not: errors are values), yields
// fallback(i). Each failure, or a slow first answer (the hedge), brings more calls in: a first
// call that answers well costs one call, however busy the nodes are.
// The caller's cancellation (the cancellation slot of the awaiting coroutine) is passed on to
// every running call, no call starts after it, and the fan-out returns once those calls have
// ended (or settled holds); their slots hold what they returned or fallback(i).
// Lifetimes: make(i) returns an awaitable<T> that owns what it uses, since it may outlive the
// fan-out; make, fallback, settled and failed are used only until the fan-out returns.
// Threading: the executor must be single-threaded (an io_context run by one thread).
template <class T, class Make, class Fallback, class Settled, class Failed>
boost::asio::awaitable<std::vector<std::optional<T>>> fan_out(std::size_t n, Make make, Fallback fallback,
                                                              Settled settled, Failed failed, FanOutPolicy policy);

// fan_out that waits for every call, all started at once.
template <class T, class Make, class Fallback>
boost::asio::awaitable<std::vector<T>> join_all(std::size_t n, Make make, Fallback fallback);

namespace detail {

// What the calls share with the fan-out; each running call holds it, so it outlives the
// fan-out's frame while any call runs.
template <class T>
struct FanOutShared {
  // (error, index, result): the result is empty when the call threw. Index n is a hedge.
  // Room for every call's result and one hedge: a send never waits.
  using Channel =
      boost::asio::experimental::channel<void(boost::system::error_code, std::size_t, std::optional<T>)>;

  FanOutShared(const boost::asio::any_io_executor& ex, std::size_t n) : channel(ex, n + 1), signals(n), live(n) {}

  // Cancels every live call; a signal is emitted only while its call runs.
  void cancel_running(boost::asio::cancellation_type type) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (live[i]) signals[i].emit(type);
    }
  }

  Channel channel;  // closed when the fan-out returns: later results are dropped
  std::vector<boost::asio::cancellation_signal> signals;  // one per call
  std::vector<char> live;     // live[i]: call i has started and not ended
  bool cancelled = false;     // the caller cancelled: no call starts any more
};

// Call i: sends its result (empty if it threw) to the fan-out, if that still listens.
template <class T>
boost::asio::awaitable<void> run_call(std::shared_ptr<FanOutShared<T>> shared, std::size_t i,
                                      boost::asio::awaitable<T> call) {
  std::optional<T> result;
  try {
    result.emplace(co_await std::move(call));
  } catch (...) {
  }
  shared->live[i] = 0;
  shared->channel.try_send(boost::system::error_code{}, i, std::move(result));
}

// Cancels the calls still running once `grace` has passed.
template <class T>
boost::asio::awaitable<void> cancel_after(std::shared_ptr<FanOutShared<T>> shared, std::chrono::milliseconds grace) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, grace);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  shared->cancel_running(boost::asio::cancellation_type::terminal);
}

}  // namespace detail

template <class T, class Make, class Fallback, class Settled, class Failed>
boost::asio::awaitable<std::vector<std::optional<T>>> fan_out(std::size_t n, Make make, Fallback fallback,
                                                              Settled settled, Failed failed, FanOutPolicy policy) {
  namespace asio = boost::asio;
  std::vector<std::optional<T>> results(n);
  if (n == 0) co_return results;
  const auto ex = co_await asio::this_coro::executor;
  // The calls are waited for after a cancellation: this frame's waits must not throw then.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  auto shared = std::make_shared<detail::FanOutShared<T>>(ex, n);
  const std::size_t hedge = n;  // the index of a hedge message
  std::size_t next = 0;         // calls [0, next) are started
  std::size_t batch = 1;        // the size of the next batch
  std::size_t running = 0;      // calls started whose result has not been taken in
  std::size_t pending = n;      // slots without a result
  const bool& cancelled = shared->cancelled;

  auto start = [&](std::size_t i) {
    ++running;
    shared->live[i] = 1;
    try {
      // The handler holds the shared state until the spawned call has fully ended: its
      // cancellation state lives in signals[i].
      asio::co_spawn(ex, detail::run_call<T>(shared, i, make(i)),
                     asio::bind_cancellation_slot(shared->signals[i].slot(), [shared](std::exception_ptr) {}));
    } catch (...) {
      shared->live[i] = 0;
      shared->channel.try_send(boost::system::error_code{}, i, std::nullopt);  // fails like a call that throws
    }
  };
  auto start_batch = [&] {
    const std::size_t end = policy.batches ? std::min(n, next + batch) : n;
    batch *= 2;
    while (next < end) start(next++);
  };
  asio::steady_timer hedge_timer(ex);
  auto hedge_interval = policy.hedge_after;
  auto arm_hedge = [&] {
    hedge_timer.expires_after(hedge_interval);
    hedge_timer.async_wait([shared, hedge](boost::system::error_code ec) {
      if (!ec) shared->channel.try_send(boost::system::error_code{}, hedge, std::nullopt);
    });
    hedge_interval *= 2;
  };
  // Takes in one message; true once the fan-out returns.
  auto take = [&](std::size_t i, std::optional<T> result) {
    if (i == hedge) {
      if (!cancelled && next < n) {
        start_batch();
        if (next < n) arm_hedge();
      }
    } else {
      --running;
      --pending;
      results[i] = result ? std::move(*result) : fallback(i);
      if (settled(results)) return true;
      if (policy.batches && !cancelled && failed(*results[i])) start_batch();
    }
    if (pending == 0 || (cancelled && running == 0)) return true;
    if (running == 0 && !cancelled) start_batch();  // nothing left to wait for otherwise
    return false;
  };

  // The caller's cancellation reaches the running calls as it comes; this frame's own waits
  // are not bound to it. Each resumption clears the slot: the handler is set before each wait.
  const asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller_state.slot();
  start_batch();
  if (policy.batches && policy.hedge_after.count() > 0 && next < n) arm_hedge();
  for (bool done = false; !done;) {
    if (caller_slot.is_connected()) {
      // Held weakly: the caller's cancellation state may be destroyed after this loop's
      // context (a stop tears down the loops in turn), and must not take the channel with it.
      caller_slot.assign([weak = std::weak_ptr<detail::FanOutShared<T>>(shared)](asio::cancellation_type type) {
        if (auto s = weak.lock()) {
          s->cancelled = true;
          s->cancel_running(type);
        }
      });
    }
    auto [ec, i, result] = co_await shared->channel.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec) continue;  // not expected: the channel is neither closed nor cancelled meanwhile
    done = take(i, std::move(result));
    // Messages already there are taken in without waiting again.
    while (!done && shared->channel.try_receive([&](boost::system::error_code, std::size_t j, std::optional<T> r) {
      done = take(j, std::move(r));
    })) {
    }
  }
  shared->channel.close();
  if (running > 0 && std::ranges::any_of(shared->live, [](char r) { return r != 0; }))
    asio::co_spawn(ex, detail::cancel_after<T>(shared, policy.grace), asio::detached);
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return results;
}

template <class T, class Make, class Fallback>
boost::asio::awaitable<std::vector<T>> join_all(std::size_t n, Make make, Fallback fallback) {
  auto results = co_await fan_out<T>(
      n, std::move(make), std::move(fallback), [](const std::vector<std::optional<T>>&) { return false; },
      [](const T&) { return false; }, FanOutPolicy{});
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace korvax
