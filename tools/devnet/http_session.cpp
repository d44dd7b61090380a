// The HTTP side of every node: accepting, reading requests, routing them and writing replies.
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "devnet/hostile.hpp"
#include "devnet/network.hpp"
#include "http/read.hpp"
#include "http/wire.hpp"

namespace devnet {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kWriteTimeout{30};

std::string render_head(const Reply& r, std::size_t body_size, bool keep_alive) {
  thread_local http_wire::DateCache date;
  std::string out;
  http_wire::ResponseHead head(out, r.status);
  head.header("content-type", r.content_type).header("content-length", body_size).header("date", date.get());
  head.lines(r.extra_headers);
  if (!keep_alive) head.header("connection", "close");
  head.end();
  return out;
}

// Closes a connection that has seen no request and written nothing for kIdleTimeout. One timer
// per connection, re-armed only when it fires: none is armed or cancelled per request.
struct IdleWatch : std::enable_shared_from_this<IdleWatch> {
  using Clock = std::chrono::steady_clock;
  IdleWatch(asio::io_context& ioc, tcp::socket& s) : timer(ioc), socket(&s) {}

  void arm() { wait_until(last + kIdleTimeout); }
  void touch() { last = Clock::now(); }
  // The session is over (or holds the connection on purpose): the timer must not touch it.
  void end() {
    socket = nullptr;
    timer.cancel();
  }

  asio::steady_timer timer;
  Clock::time_point last = Clock::now();
  tcp::socket* socket;  // null once ended

 private:
  void wait_until(Clock::time_point at) {
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->fire(); });
  }
  void fire() {
    if (socket == nullptr) return;
    if (const auto due = last + kIdleTimeout; Clock::now() < due) return wait_until(due);
    boost::system::error_code ignored;
    socket->close(ignored);
  }
};

}  // namespace

asio::awaitable<Reply> Devnet::Impl::handle(Node& node, const HttpRequest& req) {
  std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (node.slot == 0 && path == "/control") co_return control(req);
  if (req.method() == bhttp::verb::get && path == "/health") co_return text_reply(200, "ok");
  if (req.method() != bhttp::verb::post) {
    Reply r = text_reply(405, "Used HTTP Method is not allowed. POST is required\n");
    r.extra_headers = "allow: POST\r\n";
    co_return r;
  }
  // Counted as read, before any fault or latency: a silent node counts what it never answers.
  node.requests.fetch_add(1, std::memory_order_relaxed);

  unsigned char scratch[4096];
  boost::json::monotonic_resource mr(scratch, sizeof scratch);
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(std::string_view(req.body()), ec, &mr);
  const Call call = read_call(ec, body);

  const FaultDecision d = draw(node.slot, call.method);
  if (d.latency_ms > 0) {
    asio::steady_timer timer(node.ioc, std::chrono::milliseconds(d.latency_ms));
    co_await timer.async_wait(kNoThrow);
  }
  co_return answer(node, call, d);
}

asio::awaitable<void> Devnet::Impl::session(Node& node, tcp::socket socket) {
  // No TCP_NODELAY (a system call per connection): every reply goes out in one write, after
  // the request that acknowledged the previous one, so Nagle's algorithm never holds it back.
  boost::system::error_code ignored;
  beast::tcp_stream stream(std::move(socket));  // timed writes of the hostile replies
  auto& sock = stream.socket();                  // requests and ordinary replies
  auto watch = std::make_shared<IdleWatch>(node.ioc, sock);
  struct EndWatch {
    IdleWatch& w;
    ~EndWatch() { w.end(); }
  } end_watch{*watch};
  watch->arm();
  beast::flat_buffer buffer;
  bool peer_closed = false;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    parser.eager(true);
    boost::system::error_code ec;
    while (!ec && !parser.is_done()) ec = co_await http_wire::read_some(sock, buffer, parser);
    if (ec) {
      peer_closed = ec == bhttp::error::end_of_stream;
      if (http_wire::is_http_parse_error(ec)) {
        Reply bad = text_reply(400, "bad request\n");
        std::string out = render_head(bad, bad.body.size(), false) + bad.body;
        stream.expires_after(kWriteTimeout);
        co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
      }
      break;
    }
    watch->touch();
    const bool keep_alive = parser.get().keep_alive() && !close_after_reply.load(std::memory_order_relaxed);
    Reply r = co_await handle(node, parser.get());
    if (r.action == Reply::Action::Silent) {
      // Holds the connection without a word until the client gives up.
      watch->end();
      char sink[512];
      for (;;) {
        auto [rec, got] = co_await sock.async_read_some(asio::buffer(sink), kNoThrow);
        if (rec) break;
      }
      co_return;
    }
    if (r.action == Reply::Action::Endless) {
      watch->end();  // writes until the client gives up
      co_await write_endless_chunked(stream);
      co_return;
    }
    if (r.action == Reply::Action::Padded) {
      const bool sent = co_await write_padded(stream, render_head(r, kHugeBodyPadding + r.body.size(), keep_alive),
                                              kHugeBodyPadding, r.body);
      if (!sent || !keep_alive) break;
      watch->touch();
      continue;
    }
    if (r.action == Reply::Action::Drip) {
      // Each byte counts as a write for the idle watch, so a long drip is not cut off.
      const bool sent = co_await write_drip(stream, render_head(r, r.body.size(), keep_alive), r.body, r.drip,
                                            [w = watch.get()] { w->touch(); });
      if (!sent || !keep_alive) break;
      continue;
    }
    std::string out = render_head(r, r.body.size(), keep_alive);
    if (r.action == Reply::Action::CloseMidway) {
      out.append(r.body, 0, r.body.size() / 2);
      stream.expires_after(kWriteTimeout);
      co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      co_return;
    }
    out.append(r.body);
    // A reply this small goes out in one send; a client that never reads it is the idle
    // watch's to close.
    auto [wec, written] = co_await asio::async_write(sock, asio::buffer(out), kNoThrow);
    if (wec || !keep_alive) break;
    watch->touch();
  }
  // After the client's own close a half-close adds nothing but a system call.
  if (!peer_closed) sock.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Devnet::Impl::accept_loop(Node& node) {
  for (;;) {
    auto [ec, socket] = co_await node.acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !node.acceptor.is_open()) co_return;
    if (!ec) node.accepted.fetch_add(1, std::memory_order_relaxed);
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer pause(node.ioc, std::chrono::milliseconds(20));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(node.ioc, session(node, std::move(socket)), asio::detached);
  }
}

}  // namespace devnet
