// Runs a set of calls concurrently on the calling task's executor and collects their results
// by index, whatever the order of completion.
#pragma once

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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvax {

// Starts make(i) for every i in [0, n) at once. Returns when every call has finished, or
// earlier, as soon as settled(results) is true after a completion: the calls still running
// then go on in the background (each awaitable from make() must own what it uses) and those
// not done `cancel_after` later are cancelled; their slots stay empty. The grace lets calls
// that are about to finish do so, so that their connections stay usable. A call that throws
// (it should not: errors are values) yields fallback(i).
// Requires a single-threaded executor (an io_context run by one thread, or a strand).
template <class T, bool Settles = true, class Make, class Fallback, class Settled>
boost::asio::awaitable<std::vector<std::optional<T>>> fan_out(std::size_t n, Make make, Fallback fallback,
                                                              Settled settled,
                                                              std::chrono::milliseconds cancel_after = {}) {
  namespace asio = boost::asio;
  struct State {
    State(std::size_t n, const asio::any_io_executor& ex) : results(n), signals(Settles ? n : 0), wake(ex) {}
    std::vector<std::optional<T>> results;
    std::vector<asio::cancellation_signal> signals;
    std::size_t pending = 0;
    bool done = false;
    asio::steady_timer wake;  // never expires; cancelled when the results are known
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(n, ex);
  if (n == 0) co_return std::move(state->results);
  state->pending = n;
  state->wake.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < n; ++i) {
    auto on_done = [state, i, &fallback, &settled](std::exception_ptr e, T value) {
      if (state->done) return;  // a late call after an early return
      state->results[i] = e ? fallback(i) : std::move(value);
      if (--state->pending == 0 || (Settles && settled(state->results))) {
        state->done = true;
        state->wake.cancel();
      }
    };
    // Without an early return there is nothing to cancel: no slot, which every operation of
    // the call would otherwise fill and clear.
    if constexpr (Settles)
      asio::co_spawn(ex, make(i), asio::bind_cancellation_slot(state->signals[i].slot(), std::move(on_done)));
    else
      asio::co_spawn(ex, make(i), std::move(on_done));
  }
  co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  state->done = true;  // also when this wait itself was cancelled: later completions are dropped
  std::vector<std::optional<T>> results = std::move(state->results);
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < n; ++i) {
    if (!results[i]) running.push_back(i);
  }
  if constexpr (Settles) {
    if (!running.empty()) {
      // The timer keeps the signals alive; a signal whose call has finished ignores the emit.
      auto timer = std::make_shared<asio::steady_timer>(ex, cancel_after);
      timer->async_wait([timer, state, running = std::move(running)](boost::system::error_code) {
        for (std::size_t i : running) state->signals[i].emit(asio::cancellation_type::terminal);
      });
    }
  }
  co_return results;
}

// fan_out that waits for every call.
template <class T, class Make, class Fallback>
boost::asio::awaitable<std::vector<T>> join_all(std::size_t n, Make make, Fallback fallback) {
  auto results = co_await fan_out<T, false>(n, std::move(make), std::move(fallback),
                                     [](const std::vector<std::optional<T>>&) { return false; });
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace korvax
