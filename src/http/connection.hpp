// One outgoing connection, plain or TLS, with what the idle lists and the sweeper keep about it.
// Threading: used only on the event loop it was opened on.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/transport.hpp"

namespace http_client::detail {

using Clock = std::chrono::steady_clock;

class Sweeper;

struct Connection {
  // A bare socket: time limits are the sweeper's, so no per-operation timer layer.
  using Plain = boost::asio::ip::tcp::socket;
  using Tls = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  // Throws when a TLS connection's context cannot be made.
  Connection(std::shared_ptr<Transport> t, boost::asio::any_io_executor ex, std::string pool_key, bool tls)
      : transport(std::move(t)), stream(make_stream(*transport, ex, tls)), executor(std::move(ex)),
        key(std::move(pool_key)) {
    transport->counts().open.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { transport->counts().open.fetch_sub(1, std::memory_order_relaxed); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  static std::variant<Plain, Tls> make_stream(Transport& t, const boost::asio::any_io_executor& ex, bool tls) {
    if (tls) return std::variant<Plain, Tls>(std::in_place_type<Tls>, ex, t.tls_context());
    return std::variant<Plain, Tls>(std::in_place_type<Plain>, ex);
  }

  boost::asio::ip::tcp::socket& socket() noexcept {
    if (auto* p = std::get_if<Plain>(&stream)) return *p;
    return std::get<Tls>(stream).next_layer();
  }

  // No TLS close_notify and no shutdown(): close() alone sends the FIN.
  void close() noexcept {
    boost::system::error_code ec;
    socket().close(ec);
  }

  // A pooled connection is usable when the server has neither closed it nor sent anything
  // since the last reply. Must run on the connection's executor.
  bool still_open() noexcept {
    auto& sock = socket();
    if (!sock.is_open()) return false;
    char byte;
    ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // First: its counts outlive the stream, and the connection may outlive its client.
  const std::shared_ptr<Transport> transport;
  std::variant<Plain, Tls> stream;
  boost::beast::flat_buffer buffer;
  boost::asio::any_io_executor executor;
  std::string key;
  Clock::time_point idle_since{};     // when it last went back to the pool
  Clock::time_point idle_deadline{};  // closed by the sweeper from then on, if still idle
  Sweeper* sweeper = nullptr;         // of the connection's event loop
  bool no_delay = false;              // TCP_NODELAY set
};

}  // namespace http_client::detail
