#include "service/http_server.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <list>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "http/wire.hpp"
#include "log/log.hpp"
#include "service/request_executor.hpp"
#include "service/request_head.hpp"

namespace service::http {
namespace {

using detail::apply_limits;
using detail::judge_head;
using detail::RequestParser;
using detail::status_for_read_error;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "signature_service::server";

Method to_method(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get: return Method::Get;
    case bhttp::verb::head: return Method::Head;
    case bhttp::verb::post: return Method::Post;
    case bhttp::verb::put: return Method::Put;
    case bhttp::verb::delete_: return Method::Delete;
    case bhttp::verb::patch: return Method::Patch;
    case bhttp::verb::options: return Method::Options;
    default: return Method::Other;
  }
}

// The status line and headers; the payload follows in a buffer of its own.
void append_head(std::string& out, const Response& r, bool keep_alive, bool http10,
                 std::string_view date, std::string_view request_id) {
  http_wire::ResponseHead head(out, r.status);
  head.header("content-length", r.payload().size());
  if (!r.content_type.empty()) head.header("content-type", r.content_type);
  if (r.allow_get) head.header("allow", "GET");
  if (r.retry_after != 0) head.header("retry-after", r.retry_after);
  if (!request_id.empty()) head.header("x-request-id", request_id);
  if (!keep_alive)
    head.header("connection", "close");
  else if (http10)
    head.header("connection", "keep-alive");
  head.header("date", date).end();
}

// One access line; status 0: the client left before the answer.
void access_line(std::string_view method, std::string_view path, unsigned status, std::size_t bytes,
                 std::chrono::steady_clock::duration took, std::string_view id) {
  if (!logging::enabled(logging::Level::Info, kAccessTarget)) return;
  logging::write(logging::Level::Info, kAccessTarget,
                 fmt::format("method={} path={} status={} bytes={} duration={} request_id={}", method, path,
                             status == 0 ? std::string("none (client left)") : std::to_string(status), bytes,
                             logging::format_duration(took), id));
}

// handle() with the request's cancellation taken as a value: a cancelled wait returns an error
// instead of throwing.
asio::awaitable<Response> handle_cancellable(Application& app, const Request& request) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await app.handle(request);
}

// Completes once the client has closed the connection or it broke. Bytes of a next request
// (pipelined) end the watch: the answer they wait for is still owed, so the handling goes on.
asio::awaitable<void> client_left(tcp::socket& socket) {
  for (;;) {
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;  // the client's FIN
    if (n > 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;  // reset
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ec) co_return;  // cancelled: the answer is ready (this outcome is not used then)
  }
  asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(kNoThrow);  // until the answer is ready
}

// Accept failures: a short pause after most; out of descriptors, a pause that doubles from
// kAcceptBackoffMin up to kAcceptBackoffMax until an accept succeeds. The failure line is
// written at most once per kAcceptLogInterval.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};
constexpr std::chrono::milliseconds kAcceptBackoffMin{5};
constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
constexpr std::chrono::milliseconds kAcceptLogInterval{1000};

class AcceptBackoff {
 public:
  std::chrono::milliseconds next() {
    auto d = next_;
    next_ = std::min(next_ * 2, kAcceptBackoffMax);
    return d;
  }
  void reset() { next_ = kAcceptBackoffMin; }

 private:
  std::chrono::milliseconds next_ = kAcceptBackoffMin;
};

// At most one line per interval. admit() gives the number of lines held back since the last
// one written when this one may be written, and nullopt when it is held back.
class LogLimit {
 public:
  explicit LogLimit(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  std::optional<std::size_t> admit(std::chrono::steady_clock::time_point now) {
    if (written_ && now - last_ < interval_) {
      ++held_back_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    return std::exchange(held_back_, 0);
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_{};
  bool written_ = false;
  std::size_t held_back_ = 0;
};

}  // namespace

std::size_t usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 2;
}

struct HttpServer::Worker {
  struct Slot {
    beast::tcp_stream* stream;
    bool busy;
  };

  explicit Worker(const Settings& s) : settings(s) {}

  const Settings& settings;
  // Everything a session touches is declared before the event loop, so that it outlives the
  // coroutine frames that the loop destroys when it goes.
  std::unique_ptr<Application> app;
  std::atomic<std::size_t> active{0};
  std::list<Slot> sessions;  // worker thread only
  bool stopping = false;     // worker thread only
  http_wire::DateCache date;
  asio::io_context ioc{1};
  // Makes the loop's reactor (its epoll, eventfd and timerfd descriptors) now. Made lazily, it
  // would come with the first accepted connection, and throw if descriptors had run out then.
  asio::steady_timer reactor_anchor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  // Idle connections close now; busy ones close after their response. The loop keeps running
  // (its work guard stays until stop_now): a connection accepted just before the acceptor
  // closed may still be handed over, and must be closed here rather than left counted, which
  // would hold the drain for its whole time-out.
  void begin_stop() {
    stopping = true;
    for (auto& s : sessions) {
      if (!s.busy) s.stream->cancel();
    }
  }

  // `id` is the request id of the executor the session runs on: set for each request.
  asio::awaitable<void> session(tcp::socket socket, RequestId id);
};

asio::awaitable<void> HttpServer::Worker::session(tcp::socket socket, RequestId id) {
  struct Leave {
    Worker& w;
    std::list<Slot>::iterator it;
    ~Leave() {
      w.sessions.erase(it);
      w.active.fetch_sub(1, std::memory_order_relaxed);
    }
  };
  beast::tcp_stream stream(std::move(socket));
  Leave leave{*this, sessions.insert(sessions.end(), Slot{&stream, false})};
  beast::flat_buffer buffer;
  std::string out;
  bool first = true;

  while (!stopping) {
    RequestParser parser;
    apply_limits(parser, settings);
    // The whole request (head and body) must arrive within this time.
    stream.expires_after(first ? settings.request_head_timeout : settings.keep_alive);
    leave.it->busy = false;
    id->clear();  // between requests the session logs without an id
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
    const auto received = std::chrono::steady_clock::now();
    if (!ec) {
      const auto given = parser.get()["X-Request-Id"];
      *id = usable_request_id(std::string_view(given.data(), given.size()))
                ? std::string(given.data(), given.size())
                : new_request_id();
    }
    HeadVerdict verdict;
    if (!ec) {
      verdict = judge_head(parser.get(), parser);
      if (verdict.status == 0 && !parser.is_done()) {
        if (verdict.send_continue) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
          if (cec) break;
        }
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
        ec = bec;
        n += bn;
      }
    }
    leave.it->busy = true;
    if (ec || verdict.status != 0) {
      unsigned status = ec ? status_for_read_error(ec, n > 0 || buffer.size() > 0) : verdict.status;
      if (status != 0) {
        if (id->empty()) *id = new_request_id();
        out.clear();
        append_head(out, Response::empty(status), false, false, date.get(), *id);
        stream.expires_after(std::chrono::seconds(1));
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
        if (settings.access_log) {
          const auto& msg = parser.get();
          const bool head = !ec;  // a judged head was read whole
          access_line(head ? std::string_view(msg.method_string().data(), msg.method_string().size()) : "-",
                      head ? parse_target(std::string_view(msg.target().data(), msg.target().size())).path : "-",
                      status, wn, std::chrono::steady_clock::now() - received, *id);
        }
      }
      break;
    }

    const auto& msg = parser.get();
    Request request = parse_target(std::string_view(msg.target().data(), msg.target().size()));
    request.method = to_method(msg.method());
    bool keep_alive = msg.keep_alive();
    bool http10 = msg.version() == 10;

    Response response;
    if (buffer.size() == 0 && app->cancel_when_client_leaves(request)) {
      using namespace asio::experimental::awaitable_operators;
      stream.expires_never();  // the handling takes what it takes; the write has its own limit
      auto outcome = co_await (handle_cancellable(*app, request) || client_left(stream.socket()));
      if (outcome.index() == 1) {  // the client left: nobody to answer
        if (settings.access_log) {
          access_line(std::string_view(msg.method_string().data(), msg.method_string().size()), request.path, 0, 0,
                      std::chrono::steady_clock::now() - received, *id);
        }
        break;
      }
      response = std::move(std::get<0>(outcome));
    } else {
      response = co_await app->handle(request);
    }
    if (stopping) keep_alive = false;

    out.clear();
    append_head(out, response, keep_alive, http10, date.get(), *id);
    auto payload = response.payload();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out),
                                              asio::buffer(payload.data(), payload.size())};
    stream.expires_after(settings.write_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, buffers, kNoThrow);
    if (settings.access_log) {
      access_line(std::string_view(msg.method_string().data(), msg.method_string().size()), request.path,
                  response.status, wn, std::chrono::steady_clock::now() - received, *id);
    }
    if (wec || !keep_alive) break;
    first = false;
  }
  // Half-close, then give the client up to the shutdown time-out to close its side, so that
  // a response is not lost to a reset caused by unread request bytes.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(settings.shutdown_timeout);
  char sink[512];
  for (int i = 0; i < 64; ++i) {  // bounded: at most 32 KiB are drained
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) break;
  }
}

struct HttpServer::Acceptor {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
};

HttpServer::HttpServer(Settings settings, ApplicationFactory factory)
    : settings_(settings), factory_(std::move(factory)) {
  if (settings_.workers == 0) settings_.workers = usable_cpus();
}

HttpServer::~HttpServer() {
  if (started_ && !stopped_) stop_now();
}

boost::system::error_code HttpServer::bind(std::string_view host, std::uint16_t port) {
  boost::system::error_code ec;
  acceptor_ = std::make_unique<Acceptor>();
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return ec;
  tcp::endpoint endpoint(address, port);
  auto& a = acceptor_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(settings_.backlog, ec);
  return ec;
}

std::uint16_t HttpServer::local_port() const {
  boost::system::error_code ec;
  auto ep = acceptor_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::size_t HttpServer::worker_count() const { return settings_.workers; }

std::size_t HttpServer::connections() const {
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->active.load(std::memory_order_relaxed);
  return n;
}

void HttpServer::start() {
  started_ = true;
  LOG_INFO(kTarget, "starting {} workers", settings_.workers);
  for (std::size_t i = 0; i < settings_.workers; ++i) {
    auto w = std::make_unique<Worker>(settings_);
    w->guard.emplace(w->ioc.get_executor());
    asio::post(w->ioc, [w = w.get(), this] { w->app = factory_(); });
    w->thread = std::thread([w = w.get()] { w->ioc.run(); });
    workers_.push_back(std::move(w));
  }

  asio::co_spawn(acceptor_->ioc, accept_loop(), asio::detached);
  acceptor_->thread = std::thread([a = acceptor_.get()] { a->ioc.run(); });
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto& a = acceptor_->acceptor;
  asio::steady_timer pause(acceptor_->ioc);
  AcceptBackoff backoff;
  LogLimit log_limit(kAcceptLogInterval);
  std::size_t next = 0;
  const std::size_t n = workers_.size();
  while (a.is_open()) {
    Worker* target = nullptr;
    for (std::size_t i = 0; i < n && !target; ++i) {
      auto* w = workers_[(next + i) % n].get();
      if (w->active.load(std::memory_order_relaxed) < settings_.max_connections_per_worker) {
        target = w;
        next = (next + i + 1) % n;
      }
    }
    if (!target) {  // every worker is full: wait for connections to close
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    auto [ec, socket] = co_await a.async_accept(target->ioc, kNoThrow);
    if (ec == asio::error::operation_aborted || !a.is_open()) break;
    if (ec) {
      if (auto held_back = log_limit.admit(std::chrono::steady_clock::now())) {
        if (*held_back == 0)
          LOG_ERROR(kTarget, "accept failed: {}", ec.message());
        else
          LOG_ERROR(kTarget, "accept failed: {} ({} similar lines suppressed)", ec.message(), *held_back);
      }
      // Out of descriptors, the pending connection stays in the backlog and every retry fails
      // until one is freed: back off instead of spinning.
      const bool no_descriptors = ec == boost::system::errc::too_many_files_open ||
                                  ec == boost::system::errc::too_many_files_open_in_system;
      if (no_descriptors && settings_.on_descriptors_exhausted) settings_.on_descriptors_exhausted();
      pause.expires_after(no_descriptors ? backoff.next() : kAcceptRetryPause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    backoff.reset();
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    target->active.fetch_add(1, std::memory_order_relaxed);
    asio::post(target->ioc, [target, s = std::move(socket)]() mutable {
      auto id = std::make_shared<std::string>();
      asio::co_spawn(RequestExecutor(target->ioc.get_executor(), id), target->session(std::move(s), id),
                     asio::detached);
    });
  }
}

asio::awaitable<void> HttpServer::stop_graceful(const std::atomic<bool>& force) {
  asio::post(acceptor_->ioc, [a = acceptor_.get()] {
    boost::system::error_code ignored;
    a->acceptor.close(ignored);
  });
  for (auto& w : workers_) asio::post(w->ioc, [w = w.get()] { w->begin_stop(); });

  auto deadline = std::chrono::steady_clock::now() + settings_.graceful_timeout;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (connections() > 0 && std::chrono::steady_clock::now() < deadline && !force.load()) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kNoThrow);
  }
  if (connections() > 0)
    LOG_INFO(kTarget, "graceful shutdown ended with {} connections open", connections());
  stop_now();
}

void HttpServer::stop_now() {
  if (stopped_) return;
  stopped_ = true;
  if (acceptor_) acceptor_->ioc.stop();
  for (auto& w : workers_) w->ioc.stop();
  join();
}

void HttpServer::join() {
  if (acceptor_ && acceptor_->thread.joinable()) acceptor_->thread.join();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace service::http
