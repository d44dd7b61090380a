/*
 * Accounts for reply bytes twice, per client and over the whole group, using relaxed atomics and
 * no lock. Each live Account counts as one client, so a new one shrinks the share charge()
 * guarantees to the others.
 */
#include "http/limits.hpp"

#include <algorithm>

namespace http_client {

TransportLimits::Account::Account(std::shared_ptr<TransportLimits> limits) : limits_(std::move(limits)) {
  limits_->clients_.fetch_add(1, std::memory_order_relaxed);
}

TransportLimits::Account::~Account() { limits_->clients_.fetch_sub(1, std::memory_order_relaxed); }

TransportLimits::TransportLimits(Bounds bounds) : calls_(bounds.calls_in_flight), reply_bound_(bounds.reply_bytes) {}

TransportLimits::Bounds TransportLimits::bounds() const noexcept {
  return {calls_.limit(), reply_bound_};
}

bool TransportLimits::charge(Account& account, std::size_t more) noexcept {
  if (more == 0) return true;
  const std::size_t bound = reply_bound_;
  const std::size_t share = bound / std::max<std::size_t>(1, clients_.load(std::memory_order_relaxed));
  // Added first and tested after, so concurrent callers see each other's bytes; a refusal undoes
  // both additions. With a bound of 100 and four clients the share is 25: going from 20 to 30
  // passes only if the group's total stays within 100.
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

}  // namespace http_client
