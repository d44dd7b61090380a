// Runs a set of calls concurrently on the calling task's executor and collects their results
// by index, whatever the order of completion.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvax {

namespace detail {
// A stored completion handler taking no arguments, called once.
struct Resume {
  virtual ~Resume() = default;
  virtual void resume() = 0;
};
template <class Handler>
std::unique_ptr<Resume> make_resume(Handler handler) {
  struct Held final : Resume {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };
  return std::make_unique<Held>(std::move(handler));
}
}  // namespace detail

// Starts make(i) for every i in [0, n). Returns when every call has finished, or earlier, as
// soon as settled(results) is true after a completion: the calls still running then go on in
// the background (each awaitable from make() must own what it uses) and those not done
// `cancel_after` later are cancelled; their slots stay empty. The grace lets calls that are
// about to finish do so, so that their connections stay usable. A call that throws, or that
// make(i) cannot create (it should not: errors are values), yields fallback(i).
// Without Settles every call starts at once. With Settles the calls start in list order, in
// batches of 1, 2, 4, ...: the first batch at once, the next one whenever a call's result is
// a failure (failed(result)), and, while no result is known, `hedge_after` after the start and
// then at doubling intervals (0: only on failures). A first call that answers well costs one
// call, however busy the nodes are; each failure, or a slow answer, brings more calls in. The
// calls not started when the result is known are not made (their slots stay empty).
// The caller's cancellation (the cancellation slot of the awaiting coroutine) is passed on to
// every call that is running, no call starts after it, and the fan-out returns once the calls
// that were running have ended; their slots hold what they returned (a cancelled call's
// failure) or fallback(i) if they threw.
// Requires a single-threaded executor (an io_context run by one thread, or a strand).
template <class T, bool Settles = true, class Make, class Fallback, class Settled, class Failed>
boost::asio::awaitable<std::vector<std::optional<T>>> fan_out(std::size_t n, Make make, Fallback fallback,
                                                              Settled settled, Failed failed,
                                                              std::chrono::milliseconds cancel_after = {},
                                                              std::chrono::milliseconds hedge_after = {}) {
  namespace asio = boost::asio;
  struct State : std::enable_shared_from_this<State> {
    State(std::size_t n, asio::any_io_executor e) : results(n), signals(n), ex(std::move(e)) {}
    std::vector<std::optional<T>> results;
    std::vector<asio::cancellation_signal> signals;
    asio::any_io_executor ex;
    std::size_t pending = 0;
    std::size_t running = 0;                 // calls started and not ended
    bool done = false;                       // the results are known; later completions are dropped
    bool cancelled = false;                  // the caller cancelled: no call starts any more
    std::unique_ptr<detail::Resume> waiter;  // the fan-out's own continuation, while it waits
    asio::cancellation_slot caller_slot;     // the caller's, while the fan-out waits

    std::size_t next = 0;                    // with Settles: calls [0, next) are started
    std::size_t batch = 1;                   // with Settles: the size of the next batch
    std::weak_ptr<asio::steady_timer> hedge; // with Settles: the pending hedge, if any

    // Resumes the waiting fan-out, its cancellation handler removed first.
    void resume() {
      if (caller_slot.is_connected()) caller_slot.clear();
      caller_slot = {};
      std::exchange(waiter, nullptr)->resume();
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(n, ex);
  if (n == 0) co_return std::move(state->results);
  state->pending = n;
  // Starts the next batch; lives in this frame, which waits as long as the result is not known
  // (so a batch starts only while it is not).
  std::function<void(const std::shared_ptr<State>&)> more;
  // Takes the state as an argument: this frame drops its own hold on it while it waits.
  auto start = [&make, &fallback, &settled, &failed, &more, &ex](const std::shared_ptr<State>& st, std::size_t i) {
    auto on_done = [state = st, i, &fallback, &settled, &failed, &more](std::exception_ptr e, T value) {
      --state->running;
      if (state->done) return;  // a late call after an early return
      state->results[i] = e ? fallback(i) : std::move(value);
      --state->pending;
      if (state->pending == 0 || (Settles && settled(state->results)) ||
          (state->cancelled && state->running == 0)) {
        state->done = true;
        if constexpr (Settles) {
          if (auto hedge = state->hedge.lock()) hedge->cancel();
        }
        if (!state->waiter) return;  // known before the fan-out waits: it does not
        if (!Settles || state->running == 0) {
          // The last call's completion is still unwinding (with its cancellation slot, which
          // the state owns): resume once it is done, keeping the state until then.
          asio::post(state->ex, [state] { state->resume(); });
          return;
        }
        // Resumed here, on this thread, not queued behind the completions of the calls still
        // running (with a hundred nodes, that queue is milliseconds long); the calls still
        // running keep the state alive.
        state->resume();
        return;
      }
      if constexpr (Settles) {
        if (failed(*state->results[i])) more(state);
      } else {
        (void)failed;  // used with Settles only
        (void)more;
      }
    };
    // A call that cannot even be created fails like one that throws; later batches run in
    // handlers of the event loop, which an exception would end.
    ++st->running;
    std::optional<decltype(make(i))> call;
    try {
      call.emplace(make(i));
    } catch (...) {
      on_done(std::current_exception(), T{});
      return;
    }
    asio::co_spawn(ex, std::move(*call), asio::bind_cancellation_slot(st->signals[i].slot(), std::move(on_done)));
  };
  if constexpr (Settles) {
    more = [&start](const std::shared_ptr<State>& st) {
      // Claimed before any call starts: a call that fails at once starts the batch after.
      const std::size_t first = st->next, end = std::min(st->results.size(), first + st->batch);
      st->next = end;
      st->batch *= 2;
      for (std::size_t i = first; i < end && !st->done && !st->cancelled; ++i) start(st, i);
    };
    // The hedge holds the state weakly: while the result is not known some call is running and
    // holds it, and this frame (with `more`) is waiting.
    struct Hedge {
      static void arm(const std::shared_ptr<State>& st, decltype(more)& again, std::chrono::milliseconds after) {
        auto timer = std::make_shared<asio::steady_timer>(st->ex, after);
        st->hedge = timer;
        timer->async_wait([timer, weak = std::weak_ptr<State>(st), &again, after](boost::system::error_code ec) {
          const auto st = weak.lock();
          if (ec || !st || st->done || st->cancelled || st->next >= st->results.size()) return;
          again(st);
          if (!st->done && st->next < st->results.size()) arm(st, again, 2 * after);
        });
      }
    };
    more(state);
    if (!state->done && state->next < n && hedge_after.count() > 0) Hedge::arm(state, more, hedge_after);
  } else {
    for (std::size_t i = 0; i < n; ++i) start(state, i);
  }
  if (!state->done) {
    // While this frame waits, the state holds it (as `waiter`) and the running calls hold the
    // state, so this frame must not hold the state too: an event loop destroyed meanwhile
    // would leave the pair alive. Whoever resumes it holds the state.
    State* raw = state.get();
    state.reset();
    // No owning capture: g++ 12 may destroy a temporary of a co_await expression twice.
    auto wait = [raw](auto handler) {
      raw->caller_slot = asio::get_associated_cancellation_slot(handler);
      if (raw->caller_slot.is_connected()) {
        // While the fan-out waits some call is running (and holds the state): the last one to
        // end resumes it.
        raw->caller_slot.assign([raw](asio::cancellation_type type) {
          raw->cancelled = true;
          for (auto& signal : raw->signals) signal.emit(type);  // a call not running ignores it
        });
      }
      raw->waiter = detail::make_resume(std::move(handler));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, asio::use_awaitable);
    state = raw->shared_from_this();
  }
  std::vector<std::optional<T>> results = std::move(state->results);
  std::vector<std::size_t> running;
  for (std::size_t i = 0; i < n; ++i) {
    if (!results[i]) running.push_back(i);
  }
  if constexpr (Settles) {
    if (!running.empty()) {
      // The timer keeps the signals alive; a signal whose call has finished (or never started)
      // ignores the emit.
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
                                            [](const std::vector<std::optional<T>>&) { return false; },
                                            [](const T&) { return false; });
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace korvax
