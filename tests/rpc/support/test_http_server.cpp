/*
 * Answers HTTP requests with scripted replies from one background thread, and makes short-lived
 * certificates by running openssl. An accept coroutine spawns a session per connection; the
 * session does the TLS handshake if a context is set, then loops through reading, recording,
 * choosing a reply and writing it. The coroutines share one io_context run by one thread, while
 * tests call in from their own threads, so the reply script and request log sit behind a mutex and
 * the connection counts are atomic. Shutdown stops the loop and joins the thread before the shared
 * state is released.
 */
#include "test_http_server.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include "http/wire.hpp"

namespace test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Completes with a tuple that starts with the error code instead of throwing, so a client that
// disconnects is an ordinary `if (ec)` branch.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Folds ASCII letters only, independent of the locale. The length check comes first because the
// loop indexes both strings by the size of `a`.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::string format_reply(const Reply& r) {
  std::string out;
  http_wire::ResponseHead head(out, r.status);
  bool has_length = false;
  for (const auto& [name, value] : r.headers) {
    // Transfer-Encoding counts too, because a chunked reply must not also carry Content-Length.
    // The body is appended unchanged, so such a test supplies the chunk framing itself.
    has_length = has_length || iequals(name, "content-length") || iequals(name, "transfer-encoding");
    head.header(name, value);
  }
  if (!has_length) head.header("Content-Length", r.body.size());
  // Only announces the close; serve() does it by returning after the write.
  if (r.close_after) head.header("Connection", "close");
  head.end();
  out += r.body;
  return out;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// `io` is declared first because the acceptor is constructed from it.
struct TestHttpServer::State {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;

  mutable std::mutex mu;
  std::deque<Reply> queue;
  Reply default_reply = Reply::json(R"({"jsonrpc":"2.0","result":null,"id":0})");
  std::function<Reply(const ReceivedRequest&)> handler;
  std::vector<ReceivedRequest> requests;

  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};

  // Records the request before choosing the reply, so a client that has its answer can already
  // find the request in requests(). The handler runs with `mu` held and must not call the server
  // methods that lock it. A queued reply is used once; the default is copied and stays.
  Reply next_reply(const ReceivedRequest& req) {
    std::lock_guard lock(mu);
    requests.push_back(req);
    if (handler) return handler(req);
    if (!queue.empty()) {
      Reply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    return default_reply;
  }

  // Serves one connection until it returns; the caller owns the stream, whose destruction then
  // closes the socket. The buffer lives outside the loop because a read may take in bytes of the
  // next request.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t index,
                              std::optional<std::string> sni) {
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(stream, buffer, req, nothrow);
      if (ec) co_return;
      ReceivedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      rec.body = std::move(req.body());
      rec.connection = index;
      rec.sni = sni;
      Reply reply = next_reply(rec);

      if (reply.close_without_reply) co_return;
      if (reply.delay.count() > 0) {
        // A client that gives up (closes) ends the delay and the session.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer t(io, reply.delay);
        auto& sock = beast::get_lowest_layer(stream).socket();
        // Index 0 means the timer ended first, 1 that the socket became readable. Readable covers
        // new data as well as a close, so the client has to stay silent during the delay.
        auto raced = co_await (t.async_wait(nothrow) ||
                               sock.async_wait(tcp::socket::wait_read, nothrow));
        if (raced.index() == 1) co_return;
      }
      // Raw bytes replace status, headers and body together; delay, splitting and close_after
      // still apply.
      std::string bytes = reply.raw ? *reply.raw : format_reply(reply);
      // The offset counts from the start of the status line, not of the body. With 100 bytes and
      // split_at 40, 40 go out, then 60 after the pause; 0, or 100 and above, sends everything in
      // one write.
      if (reply.split_at > 0 && reply.split_at < bytes.size()) {
        auto [pec, pn] = co_await asio::async_write(stream, asio::buffer(bytes.data(), reply.split_at), nothrow);
        (void)pn;
        if (pec) co_return;
        asio::steady_timer t(io, reply.split_pause);
        co_await t.async_wait(nothrow);
        bytes.erase(0, reply.split_at);
      }
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), nothrow);
      (void)wn;
      if (wec || reply.close_after) co_return;
    }
  }

  // The guard balances the increment in accept_loop() on each way out. Being declared before the
  // streams, it is destroyed after them, so the count drops once the socket is closed.
  asio::awaitable<void> session(tcp::socket socket, std::size_t index) {
    struct OpenGuard {
      std::atomic<std::size_t>& n;
      ~OpenGuard() { --n; }
    } guard{open};
    beast::tcp_stream plain(std::move(socket));
    if (!tls) {
      co_await serve(plain, index, std::nullopt);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *tls);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (ec) co_return;
    // Null when the client sent no server name, which leaves `sni` empty. The name belongs to the
    // TLS session, hence the copy.
    const char* name = SSL_get_servername(secure.native_handle(), TLSEXT_NAMETYPE_host_name);
    std::optional<std::string> sni;
    if (name != nullptr) sni = name;
    co_await serve(secure, index, std::move(sni));
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      if (ec) co_return;
      std::size_t index = accepted++;
      ++open;
      // An exception that ends one session is printed here, and the accept loop carries on.
      asio::co_spawn(io, session(std::move(socket), index), [](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const std::exception& x) {
          std::fprintf(stderr, "test server session failed: %s\n", x.what());
        }
      });
    }
  }
};

TestHttpServer::TestHttpServer() { start(std::nullopt); }
TestHttpServer::TestHttpServer(TlsFiles tls) { start(std::move(tls)); }

// Binds and listens before the thread starts, so port() is valid and clients can connect as soon
// as the constructor returns. Unreadable certificate files throw from here.
void TestHttpServer::start(std::optional<TlsFiles> tls) {
  state_ = std::make_shared<State>();
  if (tls) {
    tls_ = true;
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->certificate_chain);
    state_->tls->use_private_key_file(tls->private_key, asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Spawned before the thread starts: run() returns at once when the io_context has no work.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  thread_ = std::thread([s = state_] { s->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  // Makes run() return without waiting for sessions; the join must follow before the state can go.
  state_->io.stop();
  thread_.join();
  // Destroying the io_context (with state_) destroys every session and closes its socket.
}

// `path` is appended as it is and needs its leading slash. Over HTTPS, a client that checks the
// host needs a certificate naming IP 127.0.0.1.
std::string TestHttpServer::url(std::string_view path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

void TestHttpServer::enqueue(Reply r) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(r));
}

void TestHttpServer::set_default_reply(Reply r) {
  std::lock_guard lock(state_->mu);
  state_->default_reply = std::move(r);
}

// Takes effect from the next request and hides the queue without emptying it; an empty function
// brings the queue back.
void TestHttpServer::set_handler(std::function<Reply(const ReceivedRequest&)> handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

std::vector<ReceivedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

std::size_t TestHttpServer::accepted_connections() const noexcept { return state_->accepted.load(); }
std::size_t TestHttpServer::open_connections() const noexcept { return state_->open.load(); }

bool TestHttpServer::wait_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a zero limit gives it one try.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- TestPki ---------------------------------------------------------------------------

namespace {

// The shell splits the command, so names and paths in it must contain no spaces or shell
// characters.
void run(const std::string& command) {
  std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// -nodes leaves the key unencrypted, so the server can load it without a passphrase.
constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPki::TestPki() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rpc-pki-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `tmpl` holds the real path only after this
  // call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  ca_cert_ = dir_ + "/ca.crt";
  ca_key_ = dir_ + "/ca.key";
  run(std::string("openssl req -x509 ") + kNewKey + " -keyout " + ca_key_ + " -out " + ca_cert_ +
      " -days 2 -subj /CN=rpc-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

TlsFiles TestPki::issue(const std::string& name, const std::string& subject_alt_names) {
  std::string base = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(base + ".ext") << "subjectAltName=" << subject_alt_names << "\n"
                               << "basicConstraints=CA:FALSE\n"
                               << "extendedKeyUsage=serverAuth\n";
  run(std::string("openssl req ") + kNewKey + " -keyout " + base + ".key -out " + base +
      ".csr -subj /CN=" + name);
  run("openssl x509 -req -in " + base + ".csr -CA " + ca_cert_ + " -CAkey " + ca_key_ +
      " -CAcreateserial -days 2 -out " + base + ".crt -extfile " + base + ".ext");
  return {base + ".crt", base + ".key"};
}

// Uses the same file names as issue(), so repeating a `name` overwrites the earlier certificate
// and key.
TlsFiles TestPki::self_signed(const std::string& name, const std::string& subject_alt_names) {
  std::string base = dir_ + "/" + name;
  run(std::string("openssl req -x509 ") + kNewKey + " -keyout " + base + ".key -out " + base +
      ".crt -days 2 -subj /CN=" + name + " -addext subjectAltName=" + subject_alt_names);
  return {base + ".crt", base + ".key"};
}

}  // namespace test_support
