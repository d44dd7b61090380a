// A periodic timer on a fixed grid counted from its creation: the first tick is due at once,
// and ticks missed while the caller was busy fire back to back until the grid is caught up.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace service {

class Ticker {
 public:
  Ticker(boost::asio::any_io_executor ex, std::chrono::steady_clock::duration period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}

  // Completes at the next grid point (at once if it has passed).
  boost::asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    next_ += period_;
  }

  // The grid point the next tick() waits for.
  [[nodiscard]] std::chrono::steady_clock::time_point next_due() const noexcept { return next_; }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace service
