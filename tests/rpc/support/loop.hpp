// Runs coroutines to completion on a test-owned io_context, with a bound on the wait.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

class Loop {
 public:
  boost::asio::io_context io{1};

  // Runs `a` (and whatever else is queued) until `a` completes; throws after `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    struct Outcome {
      std::optional<T> value;
      std::exception_ptr error;
      bool done = false;
    };
    auto outcome = std::make_shared<Outcome>();
    boost::asio::co_spawn(io, std::move(a), [outcome](std::exception_ptr e, T v) {
      outcome->error = e;
      if (!e) outcome->value.emplace(std::move(v));
      outcome->done = true;
    });
    run_until([&] { return outcome->done; }, limit);
    if (!outcome->done) throw std::runtime_error("coroutine did not complete in time");
    if (outcome->error) std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
  }

  // Runs handlers until `done()` holds or `limit` has passed.
  template <class Pred>
  void run_until(Pred done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
  }

  // Runs whatever is ready now.
  void poll() {
    if (io.stopped()) io.restart();
    io.poll();
  }
};

}  // namespace test_support
