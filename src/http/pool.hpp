// The idle kept-alive connections of one client (shared by its handles), listed per event loop
// and origin, the most recently used last. An idle connection is owned by the sweeper of its
// event loop, so destroying its io_context also destroys the connection; the pool only keeps
// weak references.
// Threading: any thread (a mutex guards the lists), but take() and give_back() on the connection's event loop.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/connection.hpp"
#include "http/deadlines.hpp"

namespace http_client::detail {

class Pool {
 public:
  Pool(std::size_t max_idle, Clock::duration idle_timeout) : max_idle_(max_idle), idle_timeout_(idle_timeout) {}
  ~Pool();  // closes the idle connections, each on its own event loop (soon, not before returning)
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes an idle connection for `key` opened on the event loop of `loop`, if any, the most
  // recently used first. Runs on that event loop.
  std::shared_ptr<Connection> take(const std::string& key, const Sweeper* loop);

  // Returns a connection after a complete reply; closes it when the client's or the process's
  // idle bound is reached. Runs on the connection's event loop.
  void give_back(const std::shared_ptr<Connection>& c);

  // Idle connections now (for tests and diagnostics).
  std::size_t idle_count();

 private:
  // Idle connections of one event loop (named by its sweeper) to one origin: a stack of weak
  // references, so that the least recently used age out first. Entries of connections closed
  // meanwhile stay until taken or dropped.
  struct IdleList {
    const Sweeper* loop;
    std::string key;
    std::vector<std::weak_ptr<Connection>> conns;
  };

  IdleList* find(const Sweeper* loop, const std::string& key);  // under mu_
  void drop_stale();                                              // under mu_

  const std::size_t max_idle_;  // entries over all lists
  const Clock::duration idle_timeout_;
  std::mutex mu_;
  std::vector<IdleList> idle_;  // guarded by mu_
  std::size_t listed_ = 0;      // entries over all lists; guarded by mu_
};

}  // namespace http_client::detail
