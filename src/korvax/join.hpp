// Runs a set of calls concurrently on the calling task's executor and waits for all of them.
#pragma once

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvax {

// Starts make(i) for every i in [0, n) at once and returns their results by index, whatever
// the order of completion. Nothing is cancelled early. A call that throws (it should not:
// errors are values) yields on_exception(i).
template <class T, class Make, class OnException>
boost::asio::awaitable<std::vector<T>> join_all(std::size_t n, Make make, OnException on_exception) {
  std::vector<T> out;
  if (n == 0) co_return out;
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, make(std::size_t{0}), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) ops.push_back(boost::asio::co_spawn(ex, make(i), boost::asio::deferred));
  auto [order, exceptions, values] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (exceptions[i])
      out.push_back(on_exception(i));
    else
      out.push_back(std::move(values[i]));
  }
  co_return out;
}

}  // namespace korvax
