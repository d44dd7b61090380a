#include "http/deadlines.hpp"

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

void Sweeper::hold_idle(const std::shared_ptr<Connection>& c) {
  c->sweep_slot = idle_.size();
  idle_.push_back(c);
  earliest_idle_ = std::min(earliest_idle_, c->idle_deadline);
  schedule(c->executor, c->idle_deadline);
}

void Sweeper::shutdown() {
  leave_all();
  timer_.reset();
  // The loop goes with its idle connections: each leaves the process's idle count as it closes.
  for (const auto& c : idle_) {
    if (c && c->leave_idle(ConnState::Closed)) c->close();
  }
  idle_.clear();
}

void Sweeper::post_shed_to_all(Sweeper* except) {
  std::lock_guard lock(all_mu());
  for (Sweeper* s : all()) {
    if (s != except && s->executor_) asio::post(*s->executor_, [s] { s->shed_idle(); });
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
  if (now >= earliest_idle_) {
    earliest_idle_ = Clock::time_point::max();
    for (std::size_t i = idle_.size(); i-- > 0;) {
      Connection& c = *idle_[i];
      if (c.idle_deadline > now) {
        earliest_idle_ = std::min(earliest_idle_, c.idle_deadline);
        continue;
      }
      // The pool only holds it weakly: it goes when released here.
      if (c.leave_idle(ConnState::Closed)) c.close();
      release_idle(c);
    }
  }
  if (!timer_) return;
  const auto ex = timer_->get_executor();
  if (watching) schedule(ex, now + kSweepTick);
  if (earliest_idle_ != Clock::time_point::max()) schedule(ex, earliest_idle_);
}

void Sweeper::shed_idle() {
  for (std::size_t i = idle_.size(); i-- > 0;) {
    Connection& c = *idle_[i];
    if (c.leave_idle(ConnState::Closed)) c.close();
    release_idle(c);
  }
}

void Sweeper::leave_all() {
  std::lock_guard lock(all_mu());
  std::erase(all(), this);
}

}  // namespace http_client::detail
