#include "http/deadlines.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/post.hpp>

namespace http_client::detail {
namespace {

namespace asio = boost::asio;

// Every sweeper of the process; a sweeper leaves before its event loop goes.
std::mutex& all_mu() {
  static std::mutex* mu = new std::mutex;  // leaked: event loops may outlive statics
  return *mu;
}
std::vector<Sweeper*>& all() {  // guarded by all_mu()
  static auto* list = new std::vector<Sweeper*>;
  return *list;
}

}  // namespace

asio::execution_context::id Sweeper::id;

Sweeper::Sweeper(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
  std::lock_guard lock(all_mu());
  all().push_back(this);
}

Sweeper& Sweeper::of(const asio::any_io_executor& ex) {
  return asio::use_service<Sweeper>(asio::query(ex, asio::execution::context));
}

void Sweeper::shutdown() {
  leave_all();
  timer_.reset();
  // The loop goes with its idle connections: each leaves its transport's idle count as it closes.
  idle_.clear();
}

void Sweeper::post_shed_to_all(Sweeper* except) {
  std::lock_guard lock(all_mu());
  for (Sweeper* s : all()) {
    if (s != except && s->executor_) asio::post(*s->executor_, [s] { s->shed_idle(); });
  }
}

void Sweeper::post_to(const std::vector<Sweeper*>& loops, const std::function<void(Sweeper&)>& fn) {
  std::lock_guard lock(all_mu());
  for (Sweeper* s : loops) {
    // Registered: its io_context's scheduler still takes handlers.
    if (std::find(all().begin(), all().end(), s) != all().end() && s->executor_)
      asio::post(*s->executor_, [s, fn] { fn(*s); });
  }
}

void Sweeper::schedule(const asio::any_io_executor& ex, Clock::time_point when) {
  if (armed_ && when >= armed_at_) return;
  if (!timer_) {
    timer_.emplace(ex);
    std::lock_guard lock(all_mu());
    executor_ = ex;
  }
  armed_ = true;
  armed_at_ = when;
  timer_->expires_at(when);  // a pending wait, if any, ends with operation_aborted
  timer_->async_wait([this, generation = ++generation_](boost::system::error_code) {
    if (generation != generation_) return;
    armed_ = false;
    tick();
  });
}

void Sweeper::tick() {
  const auto now = Clock::now();
  // A call past its deadline is cancelled again at every tick until it ends: an operation
  // it starts after the first cancellation is cut off at the next tick.
  const bool watching = watches_ != nullptr;
  for (Watch* w = watches_; w != nullptr; w = w->next_) {
    if (w->deadline_ > now) continue;
    w->fired_ = true;
    if (w->waiter_ != nullptr) w->queue_->expire(*w->waiter_);
    if (w->conn_ != nullptr) {
      boost::system::error_code ignored;
      w->conn_->socket().cancel(ignored);
    }
  }
  if (now >= earliest_idle_) earliest_idle_ = idle_.expire(now);
  if (!timer_) return;
  const auto ex = timer_->get_executor();
  if (watching) schedule(ex, now + kSweepTick);
  if (earliest_idle_ != Clock::time_point::max()) schedule(ex, earliest_idle_);
}

void Sweeper::shed_idle() { idle_.close_all(); }

void Sweeper::leave_all() {
  std::lock_guard lock(all_mu());
  std::erase(all(), this);
}

}  // namespace http_client::detail
