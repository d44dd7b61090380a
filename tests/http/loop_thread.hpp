// An io_context run by a thread of its own, for tests with several event loops.
// Threading: construct, post to and destroy from the test's thread; the loop runs on its own.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace test_support {

// Runs until destroyed.
class LoopThread {
 public:
  LoopThread() : thread_([this] { io.run(); }) {}
  ~LoopThread() {
    io.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `a` on this loop and waits for its result; throws after `limit`.
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto result = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not complete in time");
    return result.get();
  }

  boost::asio::io_context io{1};

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io);
  std::thread thread_;
};

}  // namespace test_support
