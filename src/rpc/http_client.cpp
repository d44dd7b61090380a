#include "rpc/http_client.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "http/read.hpp"
#include "http/wire.hpp"
#include "rpc/transport_limits.hpp"

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::in_place_error;
using Clock = std::chrono::steady_clock;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// A request as sent: head and body in one buffer, written with one system call.
using Request = std::string;
using Result = boost::system::result<HttpResponse, HttpError>;

// ---- process-wide counts and the idle bound --------------------------------------------

std::atomic<std::size_t> g_open_connections{0};
std::atomic<std::size_t> g_idle_connections{0};

// Half the descriptor limit at first use, at most 16384: enough to keep one connection per node
// for each of several requests at once, at a thousand nodes.
std::atomic<std::size_t>& idle_bound() {
  static std::atomic<std::size_t>* bound = [] {
    constexpr std::size_t kMaxIdle = 16384, kMin = 4;
    std::size_t nofile = 1024;
    if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0)
      nofile = r.rlim_cur == RLIM_INFINITY ? kMaxIdle * 2 : static_cast<std::size_t>(r.rlim_cur);
    return new std::atomic<std::size_t>(std::clamp(nofile / 2, kMin, kMaxIdle));  // leaked: calls may outlive statics
  }();
  return *bound;
}

// The reply bytes one call holds against its client's account; given back when destroyed.
class ReplyCharge {
 public:
  explicit ReplyCharge(TransportLimits::Account& account) : account_(account) {}
  ReplyCharge(const ReplyCharge&) = delete;
  ReplyCharge& operator=(const ReplyCharge&) = delete;
  ~ReplyCharge() { account_.limits().refund(account_, held_); }

  // Moves the charge up to `bytes` received; false (charge unchanged) when refused.
  bool update(std::size_t bytes) noexcept {
    if (bytes <= held_) return true;  // nothing is given back while a reply is read
    if (!account_.limits().charge(account_, bytes - held_)) return false;
    held_ = bytes;
    return true;
  }

 private:
  TransportLimits::Account& account_;
  std::size_t held_ = 0;
};

// A string body that grows with the bytes received rather than reserving the declared length
// at once: a server that declares a large body and sends it slowly holds only what it sent.
struct ReceivedBody {
  using value_type = std::string;
  // Reserved for a body of declared length: a node's usual reply fits.
  static constexpr std::size_t kFirstReserve = 2048;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kFirstReserve)));
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t size = body_.size();
      body_.resize(size + n);  // grows geometrically
      return asio::buffer_copy(asio::buffer(body_.data() + size, n), buffers);
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Holds a call slot of a client's limits for one call.
struct SlotGuard {
  explicit SlotGuard(TransportLimits& l) : limits(l) {}
  TransportLimits& limits;
  bool held = false;
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() {
    if (held) limits.calls().release();
  }
};

// ---- connections -----------------------------------------------------------------------

enum class ConnState : std::uint8_t { InUse, Idle, Closed };

class Sweeper;

struct Connection {
  // A bare socket: time limits are the sweeper's, so no per-operation timer layer.
  using Plain = tcp::socket;
  using Tls = beast::ssl_stream<tcp::socket>;

  Connection(asio::any_io_executor ex, std::string pool_key, bool tls)
      : stream(make_stream(ex, tls)), executor(std::move(ex)), key(std::move(pool_key)) {
    g_open_connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~Connection() { g_open_connections.fetch_sub(1, std::memory_order_relaxed); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Idle -> `to`; false if the connection was not idle. Keeps the idle count.
  bool leave_idle(ConnState to) noexcept {
    auto expected = ConnState::Idle;
    if (!state.compare_exchange_strong(expected, to)) return false;
    g_idle_connections.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  static std::variant<Plain, Tls> make_stream(const asio::any_io_executor& ex, bool tls) {
    if (tls) return std::variant<Plain, Tls>(std::in_place_type<Tls>, ex, shared_tls_context());
    return std::variant<Plain, Tls>(std::in_place_type<Plain>, ex);
  }

  tcp::socket& socket() noexcept {
    if (auto* p = std::get_if<Plain>(&stream)) return *p;
    return std::get<Tls>(stream).next_layer();
  }

  // No TLS close_notify and no shutdown(): close() alone sends the FIN.
  void close() noexcept {
    error_code ec;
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
  beast::flat_buffer buffer;
  asio::any_io_executor executor;
  std::string key;
  std::atomic<ConnState> state{ConnState::InUse};
  Clock::time_point idle_since{};     // when it last went back to the pool
  Clock::time_point idle_deadline{};  // closed by the sweeper from then on, if still idle
  Sweeper* sweeper = nullptr;         // of the connection's event loop
  std::size_t sweep_slot = SIZE_MAX;  // index in the sweeper's idle list, while held there
  bool no_delay = false;              // TCP_NODELAY set
};

// The time limits of one event loop's calls and idle connections, checked by one timer that
// ticks every kSweepTick while a call is watched (and at the first idle deadline otherwise),
// so that no timer is armed or cancelled per call or per pooled connection: with a timer per
// I/O step, each arm and cancel may cost a system call. Limits are kept to within a tick.
// One per execution context (an Asio service); used only on that context's thread.
constexpr auto kSweepTick = std::chrono::milliseconds(50);

class Sweeper : public asio::execution_context::service {
 public:
  using key_type = Sweeper;
  static asio::execution_context::id id;

  explicit Sweeper(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
    std::lock_guard lock(all_mu());
    all().push_back(this);
  }
  ~Sweeper() override { leave_all(); }

  static Sweeper& of(const asio::any_io_executor& ex) {
    return asio::use_service<Sweeper>(asio::query(ex, asio::execution::context));
  }

  // A call's time limit: when it passes, `fired` turns true, a wait for a call slot ends and
  // the connection's pending operations are cancelled. Lives in the call's frame; unlinks
  // itself.
  class Watch {
   public:
    Watch(Sweeper& s, const asio::any_io_executor& ex, Clock::time_point deadline) : sweeper_(&s), deadline_(deadline) {
      // Scheduled before it is linked: if the loop's first timer cannot be made (no
      // descriptor for its reactor), nothing points at a watch that was never made.
      s.schedule(ex, std::max(deadline, Clock::now() + kSweepTick));
      next_ = s.watches_;
      if (next_) next_->prev_ = this;
      s.watches_ = this;
    }
    ~Watch() {
      if (prev_)
        prev_->next_ = next_;
      else if (sweeper_->watches_ == this)
        sweeper_->watches_ = next_;
      if (next_) next_->prev_ = prev_;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void attach(Connection* c) noexcept { conn_ = c; }
    // The call's wait for a slot of `queue`, ended by the deadline; detach() when it is over.
    void attach(http_wire::SlotQueue& queue, http_wire::SlotQueue::Waiter& waiter) noexcept {
      queue_ = &queue;
      waiter_ = &waiter;
    }
    void detach_waiter() noexcept { waiter_ = nullptr; }
    [[nodiscard]] bool fired() const noexcept { return fired_; }

   private:
    friend class Sweeper;
    Sweeper* sweeper_;
    Clock::time_point deadline_;
    Connection* conn_ = nullptr;
    http_wire::SlotQueue* queue_ = nullptr;
    http_wire::SlotQueue::Waiter* waiter_ = nullptr;
    bool fired_ = false;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
  };

  // Holds an idle connection (keeping it alive with its event loop) until it is taken back or
  // its idle deadline passes.
  void hold_idle(const std::shared_ptr<Connection>& c) {
    c->sweep_slot = idle_.size();
    idle_.push_back(c);
    earliest_idle_ = std::min(earliest_idle_, c->idle_deadline);
    schedule(c->executor, c->idle_deadline);
  }
  void release_idle(Connection& c) {
    if (c.sweep_slot >= idle_.size() || idle_[c.sweep_slot].get() != &c) return;
    const std::size_t slot = c.sweep_slot;
    c.sweep_slot = SIZE_MAX;
    if (slot + 1 != idle_.size()) {
      idle_[slot] = std::move(idle_.back());
      idle_[slot]->sweep_slot = slot;
    }
    idle_.pop_back();
  }

  void shutdown() override {
    leave_all();
    timer_.reset();
    idle_.clear();
  }

  // Out of descriptors: every event loop closes its idle connections, this one at once, the
  // others as soon as they get to it.
  void shed_idle_everywhere() {
    shed_idle();
    post_shed_to_all(this);
  }
  static void post_shed_to_all(Sweeper* except) {
    std::lock_guard lock(all_mu());  // a sweeper leaves the list before its event loop goes
    for (Sweeper* s : all()) {
      if (s != except && s->executor_) asio::post(*s->executor_, [s] { s->shed_idle(); });
    }
  }

 private:
  void schedule(const asio::any_io_executor& ex, Clock::time_point when) {
    if (armed_ && when >= armed_at_) return;
    if (!timer_) {
      timer_.emplace(ex);
      std::lock_guard lock(all_mu());
      executor_ = ex;
    }
    armed_ = true;
    armed_at_ = when;
    timer_->expires_at(when);  // a pending wait, if any, ends with operation_aborted
    timer_->async_wait([this, generation = ++generation_](error_code) {
      if (generation != generation_) return;
      armed_ = false;
      tick();
    });
  }

  void tick() {
    const auto now = Clock::now();
    // A call past its deadline is cancelled again at every tick until it ends: an operation
    // it starts after the first cancellation is cut off at the next tick.
    const bool watching = watches_ != nullptr;
    for (Watch* w = watches_; w != nullptr; w = w->next_) {
      if (w->deadline_ > now) continue;
      w->fired_ = true;
      if (w->waiter_ != nullptr) w->queue_->expire(*w->waiter_);
      if (w->conn_ != nullptr) {
        error_code ignored;
        w->conn_->socket().cancel(ignored);
      }
    }
    if (now >= earliest_idle_) {
      earliest_idle_ = Clock::time_point::max();
      for (std::size_t i = idle_.size(); i-- > 0;) {
        Connection& c = *idle_[i];
        if (c.idle_deadline > now) {
          earliest_idle_ = std::min(earliest_idle_, c.idle_deadline);
          continue;
        }
        // The pool only holds it weakly: it goes when released here.
        if (c.leave_idle(ConnState::Closed)) c.close();
        release_idle(c);
      }
    }
    if (!timer_) return;
    const auto ex = timer_->get_executor();
    if (watching) schedule(ex, now + kSweepTick);
    if (earliest_idle_ != Clock::time_point::max()) schedule(ex, earliest_idle_);
  }

  void shed_idle() {
    for (std::size_t i = idle_.size(); i-- > 0;) {
      Connection& c = *idle_[i];
      if (c.leave_idle(ConnState::Closed)) c.close();
      release_idle(c);
    }
  }

  static std::mutex& all_mu() {
    static std::mutex* mu = new std::mutex;
    return *mu;
  }
  static std::vector<Sweeper*>& all() {
    static auto* list = new std::vector<Sweeper*>;
    return *list;
  }
  void leave_all() {
    std::lock_guard lock(all_mu());
    std::erase(all(), this);
  }

  std::optional<asio::any_io_executor> executor_;  // guarded by all_mu(); set with the timer
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
  Watch* watches_ = nullptr;
  std::vector<std::shared_ptr<Connection>> idle_;
  Clock::time_point earliest_idle_ = Clock::time_point::max();
};

asio::execution_context::id Sweeper::id;

// A connection back in the pool for less than this is taken without the still_open() probe (a
// system call): a server rarely closes that fast, and if it did, the call notices before any
// reply byte and moves to a fresh connection anyway. Hot reuse within one fan-out skips it.
constexpr auto kProbeAfterIdle = std::chrono::milliseconds(500);

// A request written in one piece cannot be held back by Nagle's algorithm (nothing of ours
// is unacknowledged when it is sent); only larger ones need TCP_NODELAY, which costs a
// system call per connection.
constexpr std::size_t kNoDelayThreshold = 1024;

}  // namespace

// Pool state shared by the client handles. An idle connection is owned by the sweeper of its
// event loop, so destroying its io_context also destroys the connection; the pool only keeps
// weak references.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(HttpClientOptions o)
      : options(std::move(o)), account(options.limits ? options.limits : TransportLimits::process_default()) {}

  ~Impl() {
    for (auto& list : idle) {
      for (auto& w : list.conns) {
        if (auto c = w.lock()) {
          asio::post(c->executor, [c] {
            if (c->leave_idle(ConnState::Closed)) {
              c->close();
              c->sweeper->release_idle(*c);
            }
          });
        }
      }
    }
  }

  // Takes an idle connection for `key` opened on the event loop of `loop`, if any, the most
  // recently used first. Runs on that event loop.
  std::shared_ptr<Connection> take(const std::string& key, const Sweeper* loop) {
    std::lock_guard lock(mu);
    IdleList* list = find(loop, key);
    if (list == nullptr) return nullptr;
    while (!list->conns.empty()) {
      auto c = list->conns.back().lock();
      list->conns.pop_back();
      --listed;
      if (c && c->leave_idle(ConnState::InUse)) {
        c->sweeper->release_idle(*c);
        return c;
      }
    }
    return nullptr;
  }

  // Returns a connection after a complete reply. Runs on the connection's executor.
  void give_back(const std::shared_ptr<Connection>& c) {
    c->idle_since = Clock::now();
    c->idle_deadline = c->idle_since + options.idle_timeout;
    {
      std::lock_guard lock(mu);
      if (listed >= options.max_idle_connections) drop_stale();
      if (listed >= options.max_idle_connections ||
          g_idle_connections.load(std::memory_order_relaxed) >= idle_bound().load(std::memory_order_relaxed)) {
        c->state = ConnState::Closed;
        c->close();
        return;
      }
      g_idle_connections.fetch_add(1, std::memory_order_relaxed);
      c->state = ConnState::Idle;
      IdleList* list = find(c->sweeper, c->key);
      if (list == nullptr) list = &idle.emplace_back(IdleList{c->sweeper, c->key, {}});
      list->conns.push_back(c);
      ++listed;
    }
    c->sweeper->hold_idle(c);
  }

  std::size_t idle_count() {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& list : idle) {
      for (auto& w : list.conns) {
        auto c = w.lock();
        n += c && c->state.load() == ConnState::Idle ? 1 : 0;
      }
    }
    return n;
  }

  HttpClientOptions options;
  TransportLimits::Account account;  // reply bytes held by this client's calls

 private:
  // Idle connections of one event loop (named by its sweeper) to one origin: a stack of weak
  // references, so that the least recently used age out first. Entries of connections closed
  // meanwhile stay until taken or dropped.
  struct IdleList {
    const Sweeper* loop;
    std::string key;
    std::vector<std::weak_ptr<Connection>> conns;
  };

  IdleList* find(const Sweeper* loop, const std::string& key) {  // few lists: a loop per thread
    for (auto& list : idle)
      if (list.loop == loop && list.key == key) return &list;
    return nullptr;
  }

  // Drops the entries of connections that are gone or no longer idle.
  void drop_stale() {
    listed = 0;
    for (auto& list : idle) {
      std::erase_if(list.conns, [](const std::weak_ptr<Connection>& w) {
        auto c = w.lock();
        return !c || c->state.load() != ConnState::Idle;
      });
      listed += list.conns.size();
    }
  }

  std::mutex mu;
  std::vector<IdleList> idle;  // guarded by mu
  std::size_t listed = 0;      // entries over all lists; guarded by mu
};

namespace {

// ---- one call --------------------------------------------------------------------------

struct Call {
  const HttpUrl& url;
  HttpClient::Impl& impl;
  Clock::time_point deadline;
  std::size_t body_limit;
  Sweeper::Watch* watch = nullptr;  // set when the call has a deadline

  // The connection whose operations the deadline cancels.
  void attach(Connection& c) const {
    if (watch != nullptr) watch->attach(&c);
  }
  bool expired(error_code ec) const {
    return ec == beast::error::timeout || (watch != nullptr && watch->fired()) ||
           (deadline != Clock::time_point::max() && Clock::now() >= deadline);
  }

  HttpError before_head(error_code ec, std::string detail = {}) const {
    bool timeout = expired(ec);
    if (detail.empty()) detail = timeout ? "operation timed out" : ec.message();
    return HttpError(HttpError::Kind::Request,
                     fmt::format("error sending request for url ({}): {}", url.text(), detail), ec,
                     std::nullopt, timeout);
  }

  HttpError in_body(error_code ec, unsigned status, std::string detail = {}) const {
    bool timeout = expired(ec);
    if (detail.empty()) {
      if (timeout)
        detail = "operation timed out";
      else if (ec == http::error::body_limit)
        detail = fmt::format("reply body exceeds {} bytes", body_limit);
      else
        detail = ec.message();
    }
    return HttpError(HttpError::Kind::Body,
                     fmt::format("error reading response body for url ({}): {}", url.text(), detail),
                     ec, status, timeout);
  }
};

bool out_of_descriptors(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

std::string tls_failure_detail(Connection::Tls& s, error_code ec) {
  long verify = SSL_get_verify_result(s.native_handle());
  if (verify != X509_V_OK)
    return fmt::format("TLS handshake failed: certificate verify failed ({})",
                       X509_verify_cert_error_string(verify));
  return "TLS handshake failed: " + ec.message();
}

asio::awaitable<boost::system::result<std::shared_ptr<Connection>, HttpError>> connect(
    const Call& call, const asio::any_io_executor& ex, Sweeper& sweeper) {
  using R = boost::system::result<std::shared_ptr<Connection>, HttpError>;
  const HttpUrl& url = call.url;
  auto conn = std::make_shared<Connection>(ex, url.pool_key(), url.tls());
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
      std::tie(ec) = co_await sock.async_connect(tcp::endpoint(*url.ip(), url.port()), nothrow);
    }
  } else {
    using namespace asio::experimental::awaitable_operators;
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, call.deadline);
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
    SSL* ssl = tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool ok;
    if (url.ip()) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(param, url.host().c_str()) == 1;
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set_tlsext_host_name(ssl, url.host().c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, url.host().c_str(), url.host().size()) == 1;
    }
    if (!ok) co_return R(in_place_error, call.before_head({}, "TLS setup failed"));
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    std::tie(ec) = co_await tls->async_handshake(asio::ssl::stream_base::client, nothrow);
    if (ec) {
      std::string detail = call.expired(ec) ? std::string() : tls_failure_detail(*tls, ec);
      co_return R(in_place_error, call.before_head(ec, detail));
    }
  }
  co_return conn;
}

// Interim replies passed over before the reply is taken as final.
constexpr int kMaxInterimReplies = 16;

struct Exchange {
  std::optional<Result> result;  // set unless the connection was stale
  bool reusable = false;
};

// One request and its reply on an open connection.
template <class Stream>
asio::awaitable<Exchange> exchange(const Call& call, Connection& conn, Stream& stream,
                                   Request& req, bool reused, ReadBody read_body) {
  call.attach(conn);
  if (!conn.no_delay && req.size() > kNoDelayThreshold) {
    error_code ignored;
    conn.socket().set_option(tcp::no_delay(true), ignored);
    conn.no_delay = true;
  }
  error_code wec;
  for (std::size_t done = 0; !wec && done < req.size();) {
    std::size_t n = 0;
    std::tie(wec, n) = co_await stream.async_write_some(asio::buffer(req.data() + done, req.size() - done), nothrow);
    done += n;
  }
  // A reused connection that fails before any reply byte was most likely closed by the
  // server while idle; the caller then tries another connection.
  if (wec) {
    if (reused && !call.expired(wec)) co_return Exchange{};
    co_return Exchange{Result(in_place_error, call.before_head(wec))};
  }

  // Interim 1xx replies (100 Continue, 103 Early Hints) precede the real one and are passed
  // over; 101 is final, since nothing here switches protocols.
  std::optional<http::response_parser<ReceivedBody>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->body_limit(boost::none);  // the cap applies only to a body that is read, below
    error_code hec;
    while (!hec && !parser->is_header_done()) hec = co_await http_wire::read_some(stream, conn.buffer, *parser);
    if (hec) {
      if (reused && interim == 0 && !parser->got_some() && conn.buffer.size() == 0 && !call.expired(hec) &&
          (hec == http::error::end_of_stream || hec == asio::error::eof ||
           hec == asio::error::connection_reset || hec == asio::ssl::error::stream_truncated))
        co_return Exchange{};
      if (parser->is_header_done())
        co_return Exchange{Result(in_place_error, call.in_body(hec, parser->get().result_int()))};
      co_return Exchange{Result(in_place_error, call.before_head(hec))};
    }
    const unsigned s = parser->get().result_int();
    if (s < 100 || s > 199 || s == 101 || interim + 1 == kMaxInterimReplies) break;
  }

  const unsigned status = parser->get().result_int();
  Exchange ex;
  HttpResponse out;
  out.status = status;
  if (read_body == ReadBody::OnSuccess && (status < 200 || status > 299)) {
    out.headers = std::move(static_cast<http::fields&>(parser->get().base()));
    ex.result = Result(std::move(out));
    co_return ex;  // body unread: the connection cannot be reused
  }
  const auto limit = call.body_limit;
  if (auto declared = parser->content_length(); declared && *declared > limit)
    co_return Exchange{Result(in_place_error, call.in_body(http::error::body_limit, status))};
  parser->body_limit(limit);  // bodies read to the end of the stream or in chunks
  parser->eager(true);
  ReplyCharge charge(call.impl.account);
  while (!parser->is_done()) {
    // A body that came with the head (the usual case) is taken without another awaited step.
    error_code bec;
    if (!http_wire::put_buffered(conn.buffer, *parser, bec)) bec = co_await http_wire::read_some(stream, conn.buffer, *parser);
    if (bec) co_return Exchange{Result(in_place_error, call.in_body(bec, status))};
    if (!charge.update(parser->get().body().size() + conn.buffer.size()))
      co_return Exchange{Result(in_place_error, call.in_body({}, status, "reply buffers of the process are full"))};
  }

  auto msg = parser->release();
  ex.reusable = msg.keep_alive() && conn.buffer.size() == 0;
  out.body = std::move(msg.body());
  out.headers = std::move(static_cast<http::fields&>(msg.base()));
  ex.result = Result(std::move(out));
  co_return ex;
}

HttpError invalid_url(std::string_view text, std::string_view why) {
  return HttpError(HttpError::Kind::InvalidUrl,
                   fmt::format("invalid URL \"{}\": {}", text, why));
}

}  // namespace

// ---- HttpUrl ---------------------------------------------------------------------------

boost::system::result<HttpUrl, HttpError> HttpUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {in_place_error, invalid_url(text, "not an absolute URL")};
  const auto& u = *parsed;
  HttpUrl out;
  out.text_ = std::string(text);
  auto scheme = http_wire::ascii_lower(u.scheme());
  if (scheme == "https")
    out.tls_ = true;
  else if (scheme != "http")
    return {in_place_error, invalid_url(text, "scheme is neither http nor https")};
  if (!u.has_authority() || u.encoded_host().empty())
    return {in_place_error, invalid_url(text, "empty host")};

  std::uint16_t default_port = out.tls_ ? 443 : 80;
  out.port_ = default_port;
  if (u.has_port() && !u.port().empty()) {
    auto p = u.port();
    unsigned v = 0;
    for (char c : p) {
      if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 65535)
        return {in_place_error, invalid_url(text, "invalid port")};
    }
    out.port_ = static_cast<std::uint16_t>(v);
  }

  error_code ec;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      out.host_ = u.host_ipv4_address().to_string();
      out.ip_ = asio::ip::make_address(out.host_, ec);
      break;
    case boost::urls::host_type::ipv6:
      out.host_ = u.host_ipv6_address().to_string();
      out.ip_ = asio::ip::make_address(out.host_, ec);
      break;
    case boost::urls::host_type::name:
      out.host_ = http_wire::ascii_lower(u.host_name());
      break;
    default: return {in_place_error, invalid_url(text, "unsupported host")};
  }
  if (ec) return {in_place_error, invalid_url(text, "invalid address")};

  out.target_ = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out.target_.append("?").append(u.encoded_query());
  out.host_header_ = u.host_type() == boost::urls::host_type::ipv6 ? "[" + out.host_ + "]" : out.host_;
  if (out.port_ != default_port) out.host_header_ += ":" + std::to_string(out.port_);
  out.pool_key_ = scheme + "://" + out.host_ + ":" + std::to_string(out.port_);
  return out;
}

// ---- TLS context -----------------------------------------------------------------------

asio::ssl::context& shared_tls_context() {
  // Leaked on purpose: connections may outlive static destruction order.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    error_code ec;
    c->set_default_verify_paths(ec);  // SSL_CERT_FILE / SSL_CERT_DIR or the built-in paths
    c->set_verify_mode(asio::ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

// ---- HttpClient ------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

std::size_t HttpClient::idle_connections() const { return impl_->idle_count(); }

asio::awaitable<Result> HttpClient::post(std::string_view url, std::string_view body,
                                         std::string_view content_type, ReadBody read_body) const {
  auto parsed = HttpUrl::parse(url);
  if (!parsed) co_return Result(in_place_error, std::move(parsed).error());
  co_return co_await post(*parsed, body, content_type, read_body);
}

ProcessBounds process_bounds() {
  const auto b = TransportLimits::process_default()->bounds();
  return {b.calls_in_flight, b.reply_bytes, idle_bound().load()};
}

void set_process_bounds_for_tests(ProcessBounds next) {
  TransportLimits::process_default()->set_bounds({next.calls_in_flight, next.buffered_reply_bytes});
  idle_bound() = next.idle_connections;
}

void shed_idle_connections() { Sweeper::post_shed_to_all(nullptr); }

ConnectionStats outgoing_connection_stats() noexcept {
  return {g_open_connections.load(std::memory_order_relaxed), g_idle_connections.load(std::memory_order_relaxed)};
}

asio::awaitable<Result> HttpClient::post(const HttpUrl& url, std::string_view body,
                                         std::string_view content_type, ReadBody read_body,
                                         CallLimits limits) const {
  std::shared_ptr<Impl> impl = impl_;  // the pool outlives this call
  auto ex = co_await asio::this_coro::executor;
  const auto& opts = impl->options;
  auto deadline = opts.timeout ? Clock::now() + *opts.timeout : Clock::time_point::max();
  if (limits.deadline) deadline = std::min(deadline, *limits.deadline);
  Call call{url, *impl, deadline, limits.body_limit != 0 ? limits.body_limit : opts.body_limit};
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

  // Pooled connections first; each that proves stale is dropped. Then one fresh one.
  while (true) {
    std::shared_ptr<Connection> conn = impl->take(url.pool_key(), &sweeper);
    const bool reused = conn != nullptr;
    if (reused) {
      if (Clock::now() - conn->idle_since >= kProbeAfterIdle && !conn->still_open()) {
        conn->state = ConnState::Closed;
        conn->close();
        continue;
      }
    } else {
      auto fresh = co_await connect(call, ex, sweeper);
      if (!fresh) co_return Result(in_place_error, std::move(fresh).error());
      conn = std::move(*fresh);
    }

    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Exchange ex_result;
    if (auto* tls = std::get_if<Connection::Tls>(&conn->stream))
      ex_result = co_await exchange(call, *conn, *tls, req, reused, read_body);
    else
      ex_result =
          co_await exchange(call, *conn, std::get<Connection::Plain>(conn->stream), req, reused, read_body);
    if (ex_result.reusable) {
      impl->give_back(conn);
    } else {
      conn->state = ConnState::Closed;
      conn->close();
    }
    if (ex_result.result) co_return std::move(*ex_result.result);
  }
}

}  // namespace rpc
