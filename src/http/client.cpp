#include "http/client.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>

#include "http/call.hpp"
#include "http/connect.hpp"
#include "http/deadlines.hpp"
#include "http/exchange.hpp"
#include "http/pool.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using boost::system::in_place_error;
using Result = boost::system::result<HttpResponse, HttpError>;
using detail::Call;
using detail::Clock;
using detail::Connection;
using detail::Exchange;
using detail::SlotGuard;
using detail::Sweeper;

// A request as sent: head and body in one buffer, written with one system call.
using Request = std::string;

// A connection back in the pool for less than this is taken without the still_open() probe (a
// system call): a server rarely closes that fast, and if it did, the call notices before any
// reply byte and moves to a fresh connection anyway. Hot reuse within one fan-out skips it.
constexpr auto kProbeAfterIdle = std::chrono::milliseconds(500);

}  // namespace

// State shared by the client handles; each call holds it too, so it goes once the last handle
// and the last call have.
struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o)
      : options(std::move(o)),
        account(options.limits ? options.limits : options.transport->limits()),
        pool(std::make_shared<detail::Pool>(options.transport, options.max_idle_connections, options.idle_timeout)) {}
  ~Impl() { pool->close(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  HttpClientOptions options;  // `transport` set
  TransportLimits::Account account;  // reply bytes held by this client's calls
  std::shared_ptr<detail::Pool> pool;
};

namespace {

HttpClientOptions with_transport(HttpClientOptions options) {
  if (!options.transport) options.transport = Transport::process_default();
  return options;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(with_transport(std::move(options)))) {}

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

std::size_t HttpClient::idle_connections() const { return impl_->pool->idle_count(); }

asio::awaitable<Result> HttpClient::post(std::string_view url, std::string_view body,
                                         std::string_view content_type, ReadBody read_body) const {
  auto parsed = HttpUrl::parse(url);
  if (!parsed) co_return Result(in_place_error, std::move(parsed).error());
  co_return co_await post(*parsed, body, content_type, read_body);
}

// Every transport's: descriptors are per process.
void shed_idle_connections() { detail::Sweeper::post_shed_to_all(nullptr); }

asio::awaitable<Result> HttpClient::post(const HttpUrl& url, std::string_view body,
                                         std::string_view content_type, ReadBody read_body,
                                         CallLimits limits) const {
  std::shared_ptr<Impl> impl = impl_;  // the client's state outlives this call
  auto ex = co_await asio::this_coro::executor;
  const auto& opts = impl->options;
  auto deadline = opts.timeout ? Clock::now() + *opts.timeout : Clock::time_point::max();
  if (limits.deadline) deadline = std::min(deadline, *limits.deadline);
  Call call{url, impl->account, deadline, limits.body_limit != 0 ? limits.body_limit : opts.body_limit};
  Sweeper& sweeper = Sweeper::of(ex);  // names the event loop, for the pool too
  std::optional<Sweeper::Watch> watch;
  if (deadline != Clock::time_point::max()) {
    watch.emplace(sweeper, ex, call.deadline);
    call.watch = &*watch;
  }

  TransportLimits& bounds = impl->account.limits();
  SlotGuard slot{bounds};
  slot.held = bounds.calls().try_acquire();
  if (!slot.held) {
    // In line until a slot is given back, the deadline passes (the watch ends the wait) or the
    // caller cancels.
    auto waiter = std::make_shared<http_wire::SlotQueue::Waiter>(ex);
    if (watch) watch->attach(bounds.calls(), *waiter);
    slot.held = co_await bounds.calls().acquire(waiter);
    if (watch) watch->detach_waiter();
  }
  if (!slot.held) {
    co_return Result(in_place_error, call.before_head(Clock::now() >= call.deadline
                                                          ? error_code(beast::error::timeout)
                                                          : error_code(asio::error::operation_aborted)));
  }

  // The head is written by hand, in the order and spelling of a generic HTTP/1.1 writer: Host,
  // content-type, the default headers, Content-Length.
  Request req;
  req.reserve(160 + url.target().size() + url.host_header().size() + body.size());
  req.append("POST ").append(url.target()).append(" HTTP/1.1\r\nHost: ").append(url.host_header());
  req.append("\r\ncontent-type: ").append(content_type);
  for (const auto& h : opts.default_headers) req.append("\r\n").append(h.name).append(": ").append(h.value);
  req.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);

  // Pooled connections first; each that proves stale is dropped. Then one fresh one. The watch
  // points at the connection in use: a dropped one is never followed by a suspension before the
  // next attach (in connect() or exchange()) or the end of the call.
  while (true) {
    std::shared_ptr<Connection> conn = impl->pool->take(sweeper, url.pool_key());
    const bool reused = conn != nullptr;
    if (reused) {
      if (Clock::now() - conn->idle_since >= kProbeAfterIdle && !conn->still_open()) {
        conn->close();
        continue;
      }
    } else {
      auto fresh = co_await detail::connect(call, ex, sweeper, opts.transport);
      if (!fresh) co_return Result(in_place_error, std::move(fresh).error());
      conn = std::move(*fresh);
    }

    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Exchange ex_result;
    if (auto* tls = std::get_if<Connection::Tls>(&conn->stream))
      ex_result = co_await detail::exchange(call, *conn, *tls, req, reused, read_body);
    else
      ex_result =
          co_await detail::exchange(call, *conn, std::get<Connection::Plain>(conn->stream), req, reused, read_body);
    if (ex_result.reusable)
      impl->pool->give_back(conn);
    else
      conn->close();
    if (ex_result.result) co_return std::move(*ex_result.result);
  }
}

}  // namespace http_client
