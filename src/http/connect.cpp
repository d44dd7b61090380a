/*
 * Takes one new Connection through its waits in order: the name lookup if the URL holds no IP
 * address, the TCP connect and, for a TLS stream, the handshake. A failed step returns an error
 * built by `call.before_head`, and the unfinished connection goes with the coroutine's `conn`. The
 * call's watch is attached before the first wait, so the deadline cancels whatever the socket is
 * doing.
 */
#include "http/connect.hpp"

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/tls.hpp"
#include "http/transport.hpp"

namespace http_client::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::in_place_error;

// Errors come back as a tuple element instead of an exception, so each step can test its own code.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

bool out_of_descriptors(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<boost::system::result<std::shared_ptr<Connection>, HttpError>> connect(
    const Call& call, const asio::any_io_executor& ex, Sweeper& sweeper, const std::shared_ptr<Transport>& transport) {
  using R = boost::system::result<std::shared_ptr<Connection>, HttpError>;
  const HttpUrl& url = call.url;
  auto conn = std::make_shared<Connection>(transport, ex, url.pool_key(), url.tls());
  conn->sweeper = &sweeper;
  auto& sock = conn->socket();
  call.attach(*conn);

  error_code ec;
  if (url.ip()) {
    std::tie(ec) = co_await sock.async_connect(tcp::endpoint(*url.ip(), url.port()), nothrow);
    if (out_of_descriptors(ec)) {
      // Idle kept-alive connections are the descriptors that can be given up: close them and
      // try once more.
      conn->sweeper->shed_idle_everywhere();
      // Works on the same socket: async_connect opens it again if it is not open.
      std::tie(ec) = co_await sock.async_connect(tcp::endpoint(*url.ip(), url.port()), nothrow);
    }
  } else {
    using namespace asio::experimental::awaitable_operators;
    tcp::resolver resolver(ex);
    // The watch cancels only socket operations, so the lookup needs a timer of its own.
    asio::steady_timer timer(ex, call.deadline);
    // With `nothrow` a failed lookup also counts as finished, so it wins the race at once as index
    // 0 instead of waiting for the timer.
    auto raced = co_await (resolver.async_resolve(url.host(), std::to_string(url.port()), nothrow) ||
                           timer.async_wait(nothrow));
    if (raced.index() == 1) co_return R(in_place_error, call.before_head(beast::error::timeout));
    auto [rec, endpoints] = std::get<0>(std::move(raced));
    if (rec) co_return R(in_place_error, call.before_head(rec, "dns error: " + rec.message()));
    tcp::endpoint ep;
    std::tie(ec, ep) = co_await asio::async_connect(sock, endpoints, nothrow);
  }
  if (ec) co_return R(in_place_error, call.before_head(ec));

  if (auto* tls = std::get_if<Connection::Tls>(&conn->stream)) {
    if (!prepare_verification(tls->native_handle(), url))
      co_return R(in_place_error, call.before_head({}, "TLS setup failed"));
    std::tie(ec) = co_await tls->async_handshake(asio::ssl::stream_base::client, nothrow);
    if (ec) {
      // An empty detail lets before_head write "operation timed out" in place of a TLS reason.
      std::string detail = call.expired(ec) ? std::string() : tls_failure_detail(tls->native_handle(), ec);
      co_return R(in_place_error, call.before_head(ec, detail));
    }
  }
  co_return conn;
}

}  // namespace http_client::detail
