// Bounds the signing requests (signatures, merkle-root updates) in progress over the process,
// so that a burst of callers gets fast refusals instead of a service that answers nobody.
//
// A request beyond the bound waits in line, first come first served over every worker, for at
// most `max_wait`; then, or at once when `max_queued` requests wait already, it is refused.
// Threading: enter() runs on a worker's event loop (an io_context run by one thread); the
// rest may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "http/slot_queue.hpp"

namespace service {

struct AdmissionSettings {
  // MAX_REQUESTS_IN_FLIGHT; nullopt: limit_for() the node-call bound and the node count.
  std::optional<std::size_t> fixed_limit;
  // Requests waiting at once over the process; beyond, a request is refused at once. A waiting
  // request costs its connection and a few KiB.
  std::size_t max_queued = 4096;
  // The longest wait in line; then the request is refused. Well under a caller's patience, so
  // that a refusal comes while retrying elsewhere is still worth it.
  std::chrono::milliseconds max_wait{500};
};

// What /metrics shows of the admission.
struct AdmissionStatus {
  std::size_t limit = 0;
  std::size_t in_progress = 0;
  std::size_t waiting = 0;
};

class Admission {
 public:
  // The default bound: every signing request makes about one node call per signer and one
  // for the proof round at once, so `2 * call_slots / (nodes + 1)` requests fill the node-call
  // slots and as many calls again wait in line for one (a waiting call costs its coroutine
  // frame, about a KiB), so that the processors never wait on the line; at least 1, at most
  // kMaxDefaultLimit.
  static constexpr std::size_t kMaxDefaultLimit = 1024;
  static std::size_t limit_for(std::size_t call_slots, std::size_t nodes) noexcept;

  // `call_slots` is the node-call bound; `node_count` reads the current signer count (cheap,
  // any thread).
  Admission(AdmissionSettings settings, std::size_t call_slots, std::function<std::size_t()> node_count);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Holds one admitted request's place; gives it back when destroyed.
  class Ticket {
   public:
    explicit Ticket(http_wire::SlotQueue& slots) : slots_(&slots) {}
    Ticket(Ticket&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        if (slots_ != nullptr) slots_->release();
        slots_ = std::exchange(o.slots_, nullptr);
      }
      return *this;
    }
    ~Ticket() {
      if (slots_ != nullptr) slots_->release();
    }

   private:
    http_wire::SlotQueue* slots_;
  };

  // A ticket once admitted, at once or after a wait in line; nullopt when refused (the line is
  // full, the wait passed max_wait, or the caller cancelled). The Admission must outlive the
  // ticket.
  boost::asio::awaitable<std::optional<Ticket>> enter();

  [[nodiscard]] AdmissionStatus status() const;
  [[nodiscard]] const AdmissionSettings& settings() const noexcept { return settings_; }

 private:
  void refresh_limit();

  AdmissionSettings settings_;
  std::size_t call_slots_;
  std::function<std::size_t()> node_count_;
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> queued_{0};
  http_wire::SlotQueue slots_;
};

}  // namespace service
