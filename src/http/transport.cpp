/*
 * Derives connection limits from the process's descriptor limit, holds them with the connection
 * counts, and builds one TLS client context on demand. The limits are fixed at construction,
 * whereas the context is made by the first tls_context() call and then shared by later ones.
 */
#include "http/transport.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace http_client {

namespace asio = boost::asio;

Transport::Bounds Transport::from_descriptor_limit() {
  constexpr std::size_t kMaxCalls = 8192, kMaxIdle = 16384, kMin = 4;
  std::size_t nofile = 1024;
  // A limit of 1024 gives 256 calls and 512 idle connections. An unlimited one counts as 32768, so
  // that a quarter and a half land exactly on the two maxima. If getrlimit fails, 1024 stands.
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0)
    nofile = r.rlim_cur == RLIM_INFINITY ? kMaxIdle * 2 : static_cast<std::size_t>(r.rlim_cur);
  return {std::clamp(nofile / 4, kMin, kMaxCalls), std::size_t{64} * 1024 * 1024,
          std::clamp(nofile / 2, kMin, kMaxIdle)};
}

Transport::Transport(Bounds bounds)
    : limits_(std::make_shared<TransportLimits>(TransportLimits::Bounds{bounds.calls_in_flight, bounds.reply_bytes})),
      idle_bound_(bounds.idle_connections) {}

const std::shared_ptr<Transport>& Transport::process_default() {
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<Transport>(from_descriptor_limit()));
  return *transport;
}

Transport::Bounds Transport::bounds() const noexcept {
  const auto b = limits_->bounds();
  return {b.calls_in_flight, b.reply_bytes, idle_bound()};
}

ConnectionStats Transport::connection_stats() const noexcept {
  // Two separate relaxed loads: the pair is no single snapshot, so idle may briefly exceed open.
  return {counts_.open.load(std::memory_order_relaxed), counts_.idle.load(std::memory_order_relaxed)};
}

asio::ssl::context& Transport::tls_context() {
  // The acquire load pairs with the release store below: whoever sees the pointer also sees the
  // finished context, without taking the mutex.
  if (auto* ready = tls_ready_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(tls_mu_);
  // Checked again under the mutex, since another thread may have built the context while this one
  // waited.
  if (!tls_) {
    auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);  // throws when OpenSSL cannot
    boost::system::error_code ec;
    c->set_default_verify_paths(ec);  // SSL_CERT_FILE / SSL_CERT_DIR or the built-in paths
    c->set_verify_mode(asio::ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    // Stored only once set up: an exception before this leaves tls_ null, and the next call starts
    // afresh.
    tls_ = std::move(c);
    tls_ready_.store(tls_.get(), std::memory_order_release);
  }
  return *tls_;
}

}  // namespace http_client
