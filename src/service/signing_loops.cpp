/*
 * Runs one io_context per thread; the work guards keep an idle loop's run() from returning until
 * stop() drops them, stops the loops, joins the threads and only then frees the loops.
 */
#include "service/signing_loops.hpp"

#include <algorithm>

namespace service {

SigningLoops::SigningLoops(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    loops_.push_back(std::make_unique<Loop>());
    guards_.push_back(boost::asio::make_work_guard(loops_.back()->ioc));
  }
}

SigningLoops::~SigningLoops() { stop(); }

void SigningLoops::start() {
  for (auto& loop : loops_) loop->thread = std::thread([l = loop.get()] { l->ioc.run(); });
}

void SigningLoops::stop() {
  if (stopped_) return;
  stopped_ = true;
  guards_.clear();
  for (auto& loop : loops_) loop->ioc.stop();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  loops_.clear();  // each io_context destroys the coroutines it holds
}

boost::asio::any_io_executor SigningLoops::next() noexcept {
  // Needs a non-empty loops_, so it must not be called once stop() has cleared it.
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc.get_executor();
}

}  // namespace service
