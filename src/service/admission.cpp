#include "service/admission.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace service {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The waiting requests of one event loop, in arrival order, and one timer that ends each wait
// at its deadline. Every request of an Admission waits at most the same time, so arrival order
// is deadline order, and each expiry is O(1). Used only on its event loop's thread.
class WaitLine : public asio::execution_context::service {
 public:
  using key_type = WaitLine;
  static asio::execution_context::id id;

  // One waiting request; lives in the waiting coroutine's frame and leaves the line when
  // destroyed.
  struct Entry {
    Entry(WaitLine& line, http_wire::SlotQueue& q, std::shared_ptr<http_wire::SlotQueue::Waiter> w,
          Clock::time_point d)
        : line(line), queue(q), waiter(std::move(w)), deadline(d) {
      line.push(*this);
    }
    ~Entry() { line.remove(*this); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    WaitLine& line;
    http_wire::SlotQueue& queue;
    std::shared_ptr<http_wire::SlotQueue::Waiter> waiter;
    Clock::time_point deadline;
    Entry* prev = nullptr;
    Entry* next = nullptr;
    bool linked = false;
  };

  explicit WaitLine(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static WaitLine& of(const asio::any_io_executor& ex) {
    return asio::use_service<WaitLine>(asio::query(ex, asio::execution::context));
  }

  void bind(const asio::any_io_executor& ex) {
    if (!timer_ && !shut_) timer_.emplace(ex);
  }

  void shutdown() override {
    shut_ = true;
    timer_.reset();
  }

 private:
  void push(Entry& e) {
    e.prev = tail_;
    (tail_ ? tail_->next : head_) = &e;
    tail_ = &e;
    e.linked = true;
    if (head_ == &e) arm();
  }

  void remove(Entry& e) {
    if (!e.linked) return;
    const bool was_head = head_ == &e;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
    if (was_head) arm();
  }

  void arm() {
    if (!timer_ || head_ == nullptr) return;
    if (armed_ && armed_at_ <= head_->deadline) return;
    armed_ = true;
    armed_at_ = head_->deadline;
    timer_->expires_at(armed_at_);  // a pending wait ends with operation_aborted
    timer_->async_wait([this, generation = ++generation_](boost::system::error_code) {
      if (generation != generation_) return;
      armed_ = false;
      expire_due();
    });
  }

  // Ends the waits whose deadline has come, from the front; they leave the line here.
  void expire_due() {
    const auto now = Clock::now();
    while (head_ != nullptr && head_->deadline <= now) {
      Entry& e = *head_;
      head_ = e.next;
      (head_ ? head_->prev : tail_) = nullptr;
      e.prev = e.next = nullptr;
      e.linked = false;
      e.queue.expire(*e.waiter);
    }
    arm();
  }

  std::optional<asio::steady_timer> timer_;
  bool shut_ = false;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

asio::execution_context::id WaitLine::id;

}  // namespace

std::size_t Admission::limit_for(std::size_t call_slots, std::size_t nodes) noexcept {
  return std::clamp<std::size_t>(2 * call_slots / (nodes + 1), 1, kMaxDefaultLimit);
}

Admission::Admission(AdmissionSettings settings, std::size_t call_slots, std::function<std::size_t()> node_count)
    : settings_(settings),
      call_slots_(call_slots),
      node_count_(std::move(node_count)),
      limit_(settings.fixed_limit ? *settings.fixed_limit : limit_for(call_slots, node_count_ ? node_count_() : 0)),
      slots_(limit_.load()) {}

void Admission::refresh_limit() {
  if (settings_.fixed_limit || !node_count_) return;
  const std::size_t want = limit_for(call_slots_, node_count_());
  // One thread applies each change; the queue serves its line at once when the bound grows.
  if (std::size_t seen = limit_.load(std::memory_order_relaxed);
      seen != want && limit_.compare_exchange_strong(seen, want, std::memory_order_relaxed))
    slots_.set_limit(want);
}

asio::awaitable<std::optional<Admission::Ticket>> Admission::enter() {
  refresh_limit();
  if (slots_.try_acquire()) co_return Ticket(slots_);
  if (queued_.fetch_add(1, std::memory_order_relaxed) >= settings_.max_queued) {
    queued_.fetch_sub(1, std::memory_order_relaxed);
    co_return std::nullopt;
  }
  struct Unqueue {
    std::atomic<std::size_t>& n;
    ~Unqueue() { n.fetch_sub(1, std::memory_order_relaxed); }
  } unqueue{queued_};

  const auto ex = co_await asio::this_coro::executor;
  WaitLine& line = WaitLine::of(ex);
  line.bind(ex);
  auto waiter = std::make_shared<http_wire::SlotQueue::Waiter>(ex);
  WaitLine::Entry entry(line, slots_, waiter, Clock::now() + settings_.max_wait);
  if (co_await slots_.acquire(waiter)) co_return Ticket(slots_);
  co_return std::nullopt;
}

AdmissionStatus Admission::status() const {
  return {slots_.limit(), slots_.in_use(), queued_.load(std::memory_order_relaxed)};
}

}  // namespace service
