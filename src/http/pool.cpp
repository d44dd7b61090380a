/*
 * Keeps connections for reuse on their own event loop and closes them on expiry, on shutdown or
 * when their client goes. give_back() counts a connection before listing it, and whatever removes
 * one from a list uncounts it, so the counts follow the lists. The lists need no lock because each
 * stays on one loop; only the record of loops used is guarded by a mutex.
 */
#include "http/pool.hpp"

#include <algorithm>

#include "http/deadlines.hpp"

namespace http_client::detail {

std::shared_ptr<Connection> IdleLists::take(Pool& pool, std::string_view origin) {
  auto it = lists_.find(KeyView{&pool, origin});
  // A list stays in the map after its last connection leaves, so a found key may still have
  // nothing to offer.
  if (it == lists_.end() || it->second.conns.empty()) return nullptr;
  auto c = std::move(it->second.conns.back());
  it->second.conns.pop_back();
  pool.left_idle();
  return c;
}

bool IdleLists::put(Pool& pool, const std::shared_ptr<Connection>& c) {
  auto it = lists_.find(KeyView{&pool, c->key});
  const bool made = it == lists_.end();
  if (made) it = lists_.emplace(Key{&pool, c->key}, List{pool.shared_from_this(), {}}).first;
  it->second.conns.push_back(c);
  return made;
}

Clock::time_point IdleLists::expire(Clock::time_point now) {
  auto earliest = Clock::time_point::max();
  for (auto& [key, list] : lists_) {
    auto& conns = list.conns;
    // Deadlines ascend, so the first one still ahead ends the expired run. With deadlines 5, 8 and
    // 12 at time 8, the first two are closed and 12 is what this list reports.
    const auto live = std::find_if(conns.begin(), conns.end(), [now](const auto& c) { return c->idle_deadline > now; });
    for (auto it = conns.begin(); it != live; ++it) {
      (*it)->close();
      list.pool->left_idle();
    }
    conns.erase(conns.begin(), live);
    if (!conns.empty()) earliest = std::min(earliest, conns.front()->idle_deadline);
  }
  return earliest;
}

void IdleLists::close_all() {
  for (auto& [key, list] : lists_) {
    for (const auto& c : list.conns) {
      c->close();
      list.pool->left_idle();
    }
    list.conns.clear();
  }
}

void IdleLists::drop(const Pool& pool) {
  std::erase_if(lists_, [&pool](auto& entry) {
    if (entry.first.pool != &pool) return false;
    for (const auto& c : entry.second.conns) {
      c->close();
      entry.second.pool->left_idle();
    }
    return true;
  });
}

void IdleLists::clear() {
  close_all();
  lists_.clear();  // may destroy the last reference on a pool
}

std::shared_ptr<Connection> Pool::take(Sweeper& loop, const std::string& origin) {
  return loop.idle().take(*this, origin);
}

void Pool::give_back(const std::shared_ptr<Connection>& c) {
  c->idle_since = Clock::now();
  c->idle_deadline = c->idle_since + idle_timeout_;
  Sweeper& loop = *c->sweeper;
  loop.expire_idle_at(c->executor, c->idle_deadline);  // first: it may throw, having made no timer
  if (!enter_idle()) {
    c->close();
    return;
  }
  if (!loop.idle().put(*this, c)) return;
  // The first list on this loop for this origin: the loop is to be told when the client goes.
  std::lock_guard lock(loops_mu_);
  // A loop has one list per origin, so a second origin may find its loop already recorded.
  if (std::find(loops_.begin(), loops_.end(), &loop) == loops_.end()) loops_.push_back(&loop);
}

void Pool::close() {
  std::vector<Sweeper*> loops;
  {
    std::lock_guard lock(loops_mu_);
    // Swapped out so that posting runs without the lock, and a repeated close() finds nothing to
    // do.
    loops.swap(loops_);
  }
  if (loops.empty()) return;
  // The captured pointer keeps the pool alive until the posted drops have run.
  Sweeper::post_to(loops, [pool = shared_from_this()](Sweeper& s) { s.idle().drop(*pool); });
}

// Both counts go up, or neither: a connection over either bound is closed instead.
bool Pool::enter_idle() noexcept {
  // fetch_add returns the count before the addition: with a bound of 2, callers seeing 0 or 1
  // pass, and one seeing 2 takes its addition back.
  if (idle_.fetch_add(1, std::memory_order_relaxed) >= max_idle_) {
    idle_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  auto& over_transport = transport_->counts().idle;
  if (over_transport.fetch_add(1, std::memory_order_relaxed) >= transport_->idle_bound()) {
    over_transport.fetch_sub(1, std::memory_order_relaxed);
    idle_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Pool::left_idle() noexcept {
  idle_.fetch_sub(1, std::memory_order_relaxed);
  transport_->counts().idle.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace http_client::detail
