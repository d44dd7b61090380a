#include "http/pool.hpp"

#include <boost/asio/post.hpp>

namespace http_client::detail {

Pool::~Pool() {
  for (auto& list : idle_) {
    for (auto& w : list.conns) {
      if (auto c = w.lock()) {
        boost::asio::post(c->executor, [c] {
          if (c->leave_idle(ConnState::Closed)) {
            c->close();
            c->sweeper->release_idle(*c);
          }
        });
      }
    }
  }
}

std::shared_ptr<Connection> Pool::take(const std::string& key, const Sweeper* loop) {
  std::lock_guard lock(mu_);
  IdleList* list = find(loop, key);
  if (list == nullptr) return nullptr;
  while (!list->conns.empty()) {
    auto c = list->conns.back().lock();
    list->conns.pop_back();
    --listed_;
    if (c && c->leave_idle(ConnState::InUse)) {
      c->sweeper->release_idle(*c);
      return c;
    }
  }
  return nullptr;
}

void Pool::give_back(const std::shared_ptr<Connection>& c) {
  c->idle_since = Clock::now();
  c->idle_deadline = c->idle_since + idle_timeout_;
  {
    std::lock_guard lock(mu_);
    if (listed_ >= max_idle_) drop_stale();
    if (listed_ >= max_idle_ ||
        idle_connections.load(std::memory_order_relaxed) >= idle_bound().load(std::memory_order_relaxed)) {
      c->state = ConnState::Closed;
      c->close();
      return;
    }
    idle_connections.fetch_add(1, std::memory_order_relaxed);
    c->state = ConnState::Idle;
    IdleList* list = find(c->sweeper, c->key);
    if (list == nullptr) list = &idle_.emplace_back(IdleList{c->sweeper, c->key, {}});
    list->conns.push_back(c);
    ++listed_;
  }
  c->sweeper->hold_idle(c);
}

std::size_t Pool::idle_count() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& list : idle_) {
    for (auto& w : list.conns) {
      auto c = w.lock();
      n += c && c->state.load() == ConnState::Idle ? 1 : 0;
    }
  }
  return n;
}

Pool::IdleList* Pool::find(const Sweeper* loop, const std::string& key) {  // few lists: a loop per thread
  for (auto& list : idle_)
    if (list.loop == loop && list.key == key) return &list;
  return nullptr;
}

// Drops the entries of connections that are gone or no longer idle.
void Pool::drop_stale() {
  listed_ = 0;
  for (auto& list : idle_) {
    std::erase_if(list.conns, [](const std::weak_ptr<Connection>& w) {
      auto c = w.lock();
      return !c || c->state.load() != ConnState::Idle;
    });
    listed_ += list.conns.size();
  }
}

}  // namespace http_client::detail
