// Idle kept-alive connections. The sweeper of each event loop holds that loop's idle
// connections in lists per client and origin (IdleLists), so that taking one and giving one back
// touch only that loop's data, and destroying the io_context destroys them. A client's Pool
// keeps what spans its event loops: its idle count (against max_idle_connections) and the loops
// it has used, each of which closes the client's idle connections when the client goes.
// Threading: IdleLists only on its event loop; Pool from any thread, take() and give_back() on the connection's loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/connection.hpp"
#include "http/transport.hpp"

namespace http_client::detail {

class Pool;
class Sweeper;

class IdleLists {
 public:
  IdleLists() = default;
  ~IdleLists() { clear(); }
  IdleLists(const IdleLists&) = delete;
  IdleLists& operator=(const IdleLists&) = delete;

  // The most recently listed of `pool`'s idle connections to `origin`, if any; it leaves the
  // idle counts.
  std::shared_ptr<Connection> take(Pool& pool, std::string_view origin);
  // Lists `c`, already counted as idle by `pool`. True when that made a new list.
  bool put(Pool& pool, const std::shared_ptr<Connection>& c);
  // Closes the connections whose idle deadline has passed; returns the earliest deadline of
  // those left (max() when none).
  Clock::time_point expire(Clock::time_point now);
  // Closes every idle connection (out of descriptors); the lists stay.
  void close_all();
  // Closes `pool`'s idle connections and forgets its lists (its client is gone).
  void drop(const Pool& pool);
  // Closes every idle connection and forgets every list (the event loop is going).
  void clear();

 private:
  struct Key {
    const Pool* pool;
    std::string origin;  // the URL's pool_key()
  };
  struct KeyView {
    const Pool* pool;
    std::string_view origin;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept {
      return std::hash<std::string_view>{}(k.origin) ^ (std::hash<const void*>{}(k.pool) * 0x9e3779b97f4a7c15u);
    }
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.pool, k.origin}); }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.pool == b.pool && std::string_view(a.origin) == std::string_view(b.origin);
    }
  };
  struct List {
    std::shared_ptr<Pool> pool;  // keeps the key's address from naming another pool
    std::vector<std::shared_ptr<Connection>> conns;  // oldest first: idle deadlines ascend
  };

  std::unordered_map<Key, List, Hash, Equal> lists_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<Transport> transport, std::size_t max_idle, Clock::duration idle_timeout)
      : transport_(std::move(transport)), max_idle_(max_idle), idle_timeout_(idle_timeout) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection to `origin` opened on `loop`'s event loop, if any, the most recently used
  // first. Runs on that event loop.
  std::shared_ptr<Connection> take(Sweeper& loop, const std::string& origin);

  // Keeps a connection after a complete reply, idle on its event loop, unless this client's or
  // the transport's idle bound is reached: then closes it. Runs on the connection's event loop.
  void give_back(const std::shared_ptr<Connection>& c);

  // The client is gone: every event loop it used closes its idle connections (soon, not before
  // returning). Called once no call of the client is in progress, so no list is made after it.
  void close();

  // Idle connections over all event loops (for tests and diagnostics).
  [[nodiscard]] std::size_t idle_count() const noexcept { return idle_.load(std::memory_order_relaxed); }

 private:
  friend class IdleLists;
  bool enter_idle() noexcept;  // one more idle connection, unless a bound is reached
  void left_idle() noexcept;   // one fewer

  const std::shared_ptr<Transport> transport_;
  const std::size_t max_idle_;
  const Clock::duration idle_timeout_;
  std::atomic<std::size_t> idle_{0};
  std::mutex loops_mu_;          // taken when a list is made on a loop, and by close()
  // Each loop with a list of this pool, guarded by loops_mu_. An entry whose sweeper is gone and
  // whose address a new one took costs that loop a drop() that finds nothing.
  std::vector<Sweeper*> loops_;
};

}  // namespace http_client::detail
