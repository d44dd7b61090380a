#include "service/http_server.hpp"

#include <sched.h>

#include <array>
#include <ctime>
#include <list>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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

#include "log/log.hpp"

namespace service::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "signature_service::server";

// Request bodies are never used: count them against the limit and drop them.
struct discard_body {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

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

// "Tue, 15 Dec 2026 13:10:36 GMT", recomputed at most once per second per worker.
class DateCache {
 public:
  std::string_view get() {
    std::time_t now = std::time(nullptr);
    if (now != last_) {
      last_ = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      len_ = std::strftime(buf_, sizeof buf_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    }
    return {buf_, len_};
  }

 private:
  std::time_t last_ = -1;
  char buf_[64]{};
  std::size_t len_ = 0;
};

// The status line and headers; the payload follows in a buffer of its own.
void append_head(std::string& out, const Response& r, bool keep_alive, bool http10,
                 std::string_view date) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out.append("HTTP/1.1 ");
  out.append(std::to_string(r.status)).push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\ncontent-length: ").append(std::to_string(r.payload().size()));
  if (!r.content_type.empty()) out.append("\r\ncontent-type: ").append(r.content_type);
  if (r.allow_get) out.append("\r\nallow: GET");
  if (!keep_alive)
    out.append("\r\nconnection: close");
  else if (http10)
    out.append("\r\nconnection: keep-alive");
  out.append("\r\ndate: ").append(date).append("\r\n\r\n");
}

bool is_http_parse_error(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream;
}

}  // namespace

Request parse_target(std::string_view target) noexcept {
  Request r{Method::Other, target, target, {}};
  if (auto q = target.find('?'); q != std::string_view::npos) {
    r.path = target.substr(0, q);
    r.query = target.substr(q + 1);
  }
  if (!r.path.starts_with('/')) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
      if (!beast::iequals(r.path.substr(0, scheme.size()), scheme)) continue;
      auto slash = r.path.find('/', scheme.size());  // end of the authority
      r.path = slash == std::string_view::npos ? std::string_view("/") : r.path.substr(slash);
      break;
    }
  }
  return r;
}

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
  DateCache date;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;

  // Idle connections close now; busy ones close after their response.
  void begin_stop() {
    stopping = true;
    for (auto& s : sessions) {
      if (!s.busy) s.stream->cancel();
    }
    guard.reset();
  }

  asio::awaitable<void> session(tcp::socket socket);
};

asio::awaitable<void> HttpServer::Worker::session(tcp::socket socket) {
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
    bhttp::request_parser<discard_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(settings.max_head_bytes));
    parser.body_limit(settings.max_body_bytes);
    stream.expires_after(first ? settings.request_head_timeout : settings.keep_alive);
    leave.it->busy = false;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    leave.it->busy = true;
    if (ec) {
      unsigned status = 0;
      if (ec == bhttp::error::body_limit)
        status = 413;
      else if (ec == bhttp::error::header_limit)
        status = 431;
      else if (is_http_parse_error(ec) && (n > 0 || buffer.size() > 0))
        status = 400;
      if (status != 0) {
        out.clear();
        append_head(out, Response::empty(status), false, false, date.get());
        stream.expires_after(std::chrono::seconds(1));
        co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
      }
      break;
    }

    const auto& msg = parser.get();
    Request request = parse_target(std::string_view(msg.target().data(), msg.target().size()));
    request.method = to_method(msg.method());
    bool keep_alive = msg.keep_alive();
    bool http10 = msg.version() == 10;

    Response response = co_await app->handle(request);
    if (stopping) keep_alive = false;

    out.clear();
    append_head(out, response, keep_alive, http10, date.get());
    auto payload = response.payload();
    std::array<asio::const_buffer, 2> buffers{asio::buffer(out),
                                              asio::buffer(payload.data(), payload.size())};
    stream.expires_after(settings.write_timeout);
    auto [wec, wn] = co_await asio::async_write(stream, buffers, kNoThrow);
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
    if (ec) {  // e.g. out of file descriptors: back off instead of spinning
      LOG_ERROR(kTarget, "accept failed: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    target->active.fetch_add(1, std::memory_order_relaxed);
    asio::post(target->ioc, [target, s = std::move(socket)]() mutable {
      asio::co_spawn(target->ioc, target->session(std::move(s)), asio::detached);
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
