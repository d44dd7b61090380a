// What the outgoing clients of one service share: the default call and reply-byte limits (for
// clients without limits of their own), the bound on idle kept-alive connections over all its
// clients, the counts of its open and idle connections, and the TLS client context. Tests and a
// second server in one process each make their own; tools that do not care use
// process_default().
// Threading: every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/ssl/context.hpp>

#include "http/limits.hpp"

namespace http_client {

namespace detail {

// Kept by the connections (open) and the idle lists (idle) of one transport.
struct ConnectionCounts {
  std::atomic<std::size_t> open{0};  // connected or connecting, idle included
  std::atomic<std::size_t> idle{0};  // listed as idle on some event loop
};

}  // namespace detail

class Transport {
 public:
  struct Bounds {
    std::size_t calls_in_flight;   // of the default limits
    std::size_t reply_bytes;       // of the default limits
    std::size_t idle_connections;  // kept-alive connections over all clients of the transport
  };

  // From the descriptor limit (RLIMIT_NOFILE) now, so that outgoing connections of both kinds
  // take at most three quarters of it: a quarter for the default limits' calls in flight (at
  // most 8192; each costs a descriptor and a few KiB) and half for idle connections (at most
  // 16384: enough to keep one connection per node for each of several requests at once, at a
  // thousand nodes), leaving a quarter for incoming connections and files. 64 MiB of reply
  // bytes.
  static Bounds from_descriptor_limit();

  explicit Transport(Bounds bounds);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process's own, made on first use from the descriptor limit at that time; never
  // destroyed (connections may outlive static destruction).
  static const std::shared_ptr<Transport>& process_default();

  // The limits of the clients that have none of their own.
  [[nodiscard]] const std::shared_ptr<TransportLimits>& limits() const noexcept { return limits_; }
  [[nodiscard]] Bounds bounds() const noexcept;
  [[nodiscard]] std::size_t idle_bound() const noexcept { return idle_bound_; }

  // Outgoing connections of this transport's clients (for metrics).
  [[nodiscard]] ConnectionStats connection_stats() const noexcept;

  // The TLS client context (system trust store, TLS 1.2 at least), made on first use. Throws
  // when it cannot be made (and tries again on the next call): call it when creating a TLS
  // client to fail there rather than on its first call.
  boost::asio::ssl::context& tls_context();

  // For the connections and idle lists.
  detail::ConnectionCounts& counts() noexcept { return counts_; }

 private:
  std::shared_ptr<TransportLimits> limits_;
  const std::size_t idle_bound_;
  detail::ConnectionCounts counts_;
  std::mutex tls_mu_;
  std::unique_ptr<boost::asio::ssl::context> tls_;  // set once, under tls_mu_
  std::atomic<boost::asio::ssl::context*> tls_ready_{nullptr};  // tls_ once set
};

}  // namespace http_client
