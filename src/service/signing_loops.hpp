// Event loops of their own for the signing work (node calls, decoding, sums), apart from the
// HTTP workers: a worker then only reads requests and writes answers, so that /health, /ready,
// /metrics and refusals are answered at once however busy the signing is. A thread that sleeps
// most of the time also gets the processor back quickly from the kernel when it wakes.
//
// Threading: start(), stop() and the destructor belong to the thread that owns the loops;
// next() and run_on() may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/request_executor.hpp"

namespace service {

class SigningLoops {
 public:
  // `count` loops (at least 1), each run by a thread of its own once started.
  explicit SigningLoops(std::size_t count);
  // Stops the loops, joins their threads and destroys what they still hold.
  ~SigningLoops();
  SigningLoops(const SigningLoops&) = delete;
  SigningLoops& operator=(const SigningLoops&) = delete;

  void start();
  // Stops the loops and joins their threads, then destroys the coroutines they still hold
  // (with the awaiting coroutines of other loops that wait on them: call it while those loops
  // are stopped but not destroyed).
  void stop();

  // The loops in turn.
  [[nodiscard]] boost::asio::any_io_executor next() noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return loops_.size(); }

 private:
  struct Loop {
    boost::asio::io_context ioc{1};
    // Makes the loop's reactor (its epoll, eventfd and timerfd descriptors) now: made lazily,
    // it would come with the first node call or timer, and fail if descriptors had run out.
    boost::asio::steady_timer reactor_anchor{ioc};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
  bool stopped_ = false;
};

// Runs `work` on `target` and resumes the awaiting coroutine on its own executor with the
// result. The awaiting coroutine's cancellation reaches `work` (posted to `target`), and so
// does the request id of the calling thread (its log lines carry it).
template <class T>
boost::asio::awaitable<T> run_on(boost::asio::any_io_executor target, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  // Shared: a cancellation posted to `target` may arrive after the work has ended.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto initiate = [target, signal](auto handler, asio::awaitable<T> job) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([target, signal](asio::cancellation_type type) {
        asio::post(target, [signal, type] { signal->emit(type); });
      });
    }
    auto home = asio::get_associated_executor(handler);
    auto done = [handler = std::move(handler), home, slot,
                 work_guard = asio::make_work_guard(home)](std::exception_ptr e, T value) mutable {
      // Back on the awaiting coroutine's executor; its slot is cleared there before it resumes.
      asio::post(home, [handler = std::move(handler), slot, e, value = std::move(value)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(e, std::move(value));
      });
    };
    asio::co_spawn(with_current_id(target), std::move(job),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(initiate), asio::use_awaitable, std::move(work));
}

}  // namespace service
