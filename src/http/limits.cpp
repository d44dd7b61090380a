#include "http/limits.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace http_client {

namespace {

TransportLimits::Bounds bounds_from_descriptor_limit() {
  constexpr std::size_t kMaxCalls = 8192, kMinCalls = 4;
  std::size_t nofile = 1024;
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0)
    nofile = r.rlim_cur == RLIM_INFINITY ? kMaxCalls * 4 : static_cast<std::size_t>(r.rlim_cur);
  return {std::clamp(nofile / 4, kMinCalls, kMaxCalls), std::size_t{64} * 1024 * 1024};
}

}  // namespace

namespace detail {

std::atomic<std::size_t> open_connections{0};
std::atomic<std::size_t> idle_connections{0};

// Half the descriptor limit at first use, at most 16384: enough to keep one connection per node
// for each of several requests at once, at a thousand nodes.
std::atomic<std::size_t>& idle_bound() {
  static std::atomic<std::size_t>* bound = [] {
    constexpr std::size_t kMaxIdle = 16384, kMin = 4;
    std::size_t nofile = 1024;
    if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0)
      nofile = r.rlim_cur == RLIM_INFINITY ? kMaxIdle * 2 : static_cast<std::size_t>(r.rlim_cur);
    return new std::atomic<std::size_t>(std::clamp(nofile / 2, kMin, kMaxIdle));  // leaked: calls may outlive statics
  }();
  return *bound;
}

}  // namespace detail

TransportLimits::Account::Account(std::shared_ptr<TransportLimits> limits) : limits_(std::move(limits)) {
  limits_->clients_.fetch_add(1, std::memory_order_relaxed);
}

TransportLimits::Account::~Account() { limits_->clients_.fetch_sub(1, std::memory_order_relaxed); }

TransportLimits::TransportLimits(Bounds bounds) : calls_(bounds.calls_in_flight), reply_bound_(bounds.reply_bytes) {}

const std::shared_ptr<TransportLimits>& TransportLimits::process_default() {
  // Leaked on purpose: calls may outlive static destruction.
  static auto* limits = new std::shared_ptr<TransportLimits>(std::make_shared<TransportLimits>(bounds_from_descriptor_limit()));
  return *limits;
}

TransportLimits::Bounds TransportLimits::bounds() const noexcept {
  return {calls_.limit(), reply_bound_.load(std::memory_order_relaxed)};
}

void TransportLimits::set_bounds(Bounds bounds) {
  calls_.set_limit(bounds.calls_in_flight);
  reply_bound_.store(bounds.reply_bytes, std::memory_order_relaxed);
}

bool TransportLimits::charge(Account& account, std::size_t more) noexcept {
  if (more == 0) return true;
  const std::size_t bound = reply_bound_.load(std::memory_order_relaxed);
  const std::size_t share = bound / std::max<std::size_t>(1, clients_.load(std::memory_order_relaxed));
  const std::size_t mine = account.held_.fetch_add(more, std::memory_order_relaxed) + more;
  const std::size_t total = held_.fetch_add(more, std::memory_order_relaxed) + more;
  if (mine <= share || total <= bound) return true;
  account.held_.fetch_sub(more, std::memory_order_relaxed);
  held_.fetch_sub(more, std::memory_order_relaxed);
  return false;
}

void TransportLimits::refund(Account& account, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  account.held_.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

ProcessBounds process_bounds() {
  const auto b = TransportLimits::process_default()->bounds();
  return {b.calls_in_flight, b.reply_bytes, detail::idle_bound().load()};
}

void set_process_bounds_for_tests(ProcessBounds next) {
  TransportLimits::process_default()->set_bounds({next.calls_in_flight, next.buffered_reply_bytes});
  detail::idle_bound() = next.idle_connections;
}

ConnectionStats outgoing_connection_stats() noexcept {
  return {detail::open_connections.load(std::memory_order_relaxed),
          detail::idle_connections.load(std::memory_order_relaxed)};
}

}  // namespace http_client
