#include "http/slot_queue.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http_wire {

namespace asio = boost::asio;

bool SlotQueue::try_acquire() noexcept {
  std::lock_guard lock(mu_);
  if (in_use_ >= limit_ || head_ != nullptr) return false;  // the line goes first
  ++in_use_;
  return true;
}

void SlotQueue::link(Waiter& w) {
  w.prev_ = tail_;
  w.next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = &w;
  tail_ = &w;
  ++waiting_;
}

void SlotQueue::unlink(Waiter& w) {
  (w.prev_ ? w.prev_->next_ : head_) = w.next_;
  (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
  w.prev_ = w.next_ = nullptr;
  --waiting_;
}

std::shared_ptr<SlotQueue::Waiter> SlotQueue::grant_first() {
  Waiter* w = head_;
  unlink(*w);
  w->state_ = Waiter::State::Granted;
  // Alive: a waiter leaves the line (under mu_) before its owner lets it go.
  return w->shared_from_this();
}

void SlotQueue::wake(std::shared_ptr<Waiter> w) {
  // The timer belongs to the waiter's event loop: cancelled there. The handler keeps the
  // waiter alive, whatever its wait has become meanwhile.
  auto ex = w->wake_.get_executor();
  asio::post(ex, [w = std::move(w)] { w->wake_.cancel(); });
}

asio::awaitable<bool> SlotQueue::acquire(std::shared_ptr<Waiter> w) {
  {
    std::lock_guard lock(mu_);
    if (in_use_ < limit_ && head_ == nullptr) {
      ++in_use_;
      co_return true;
    }
    w->state_ = Waiter::State::Waiting;
    link(*w);
  }
  // However the wait ends (the frame destroyed with its event loop included), the waiter
  // leaves the line, and a slot granted to a wait that did not take it is passed on.
  struct Leave {
    SlotQueue& q;
    Waiter& w;
    bool kept = false;
    ~Leave() {
      bool pass_on = false;
      {
        std::lock_guard lock(q.mu_);
        if (w.state_ == Waiter::State::Waiting) q.unlink(w);
        pass_on = w.state_ == Waiter::State::Granted && !kept;
        w.state_ = Waiter::State::Expired;
      }
      if (pass_on) q.release();
    }
  } leave{*this, *w};
  w->wake_.expires_at(asio::steady_timer::time_point::max());
  co_await w->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // A slot granted as the caller cancelled is passed on: nobody will use it.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  std::lock_guard lock(mu_);
  leave.kept = w->state_ == Waiter::State::Granted && cancel.cancelled() == asio::cancellation_type::none;
  co_return leave.kept;
}

void SlotQueue::expire(Waiter& w) {
  {
    std::lock_guard lock(mu_);
    if (w.state_ != Waiter::State::Waiting) return;
    unlink(w);
    w.state_ = Waiter::State::Expired;
  }
  w.wake_.cancel();
}

void SlotQueue::release() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (head_ != nullptr && in_use_ <= limit_) {
      next = grant_first();  // the slot changes hands: in_use_ stays
    } else {
      --in_use_;
      return;
    }
  }
  wake(std::move(next));
}

void SlotQueue::set_limit(std::size_t limit) {
  std::vector<std::shared_ptr<Waiter>> granted;
  {
    std::lock_guard lock(mu_);
    limit_ = limit;
    while (head_ != nullptr && in_use_ < limit_) {
      ++in_use_;
      granted.push_back(grant_first());
    }
  }
  for (auto& w : granted) wake(std::move(w));
}

std::size_t SlotQueue::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

std::size_t SlotQueue::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t SlotQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace http_wire
