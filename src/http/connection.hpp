// One outgoing connection, plain or TLS, with what the pool and the sweeper keep about it.
// Threading: used only on the event loop it was opened on, except `state`, which a pool shared
// by several event loops reads from any of their threads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/limits.hpp"
#include "http/tls.hpp"

namespace http_client::detail {

using Clock = std::chrono::steady_clock;

enum class ConnState : std::uint8_t { InUse, Idle, Closed };

class Sweeper;

struct Connection {
  // A bare socket: time limits are the sweeper's, so no per-operation timer layer.
  using Plain = boost::asio::ip::tcp::socket;
  using Tls = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;

  Connection(boost::asio::any_io_executor ex, std::string pool_key, bool tls)
      : stream(make_stream(ex, tls)), executor(std::move(ex)), key(std::move(pool_key)) {
    open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { open_connections.fetch_sub(1, std::memory_order_relaxed); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Idle -> `to`; false if the connection was not idle. Keeps the idle count.
  bool leave_idle(ConnState to) noexcept {
    auto expected = ConnState::Idle;
    if (!state.compare_exchange_strong(expected, to)) return false;
    idle_connections.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  static std::variant<Plain, Tls> make_stream(const boost::asio::any_io_executor& ex, bool tls) {
    if (tls) return std::variant<Plain, Tls>(std::in_place_type<Tls>, ex, shared_tls_context());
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

  std::variant<Plain, Tls> stream;
  boost::beast::flat_buffer buffer;
  boost::asio::any_io_executor executor;
  std::string key;
  std::atomic<ConnState> state{ConnState::InUse};
  Clock::time_point idle_since{};     // when it last went back to the pool
  Clock::time_point idle_deadline{};  // closed by the sweeper from then on, if still idle
  Sweeper* sweeper = nullptr;         // of the connection's event loop
  std::size_t sweep_slot = SIZE_MAX;  // index in the sweeper's idle list, while held there
  bool no_delay = false;              // TCP_NODELAY set
};

}  // namespace http_client::detail
