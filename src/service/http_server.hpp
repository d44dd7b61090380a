// HTTP/1.1 server: one acceptor thread hands connections to worker threads, each running its
// own event loop and its own application instance. Request logic lives in the Application;
// this file only moves bytes, enforces limits and time-outs, and stops on request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace service::http {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

struct Request {
  Method method = Method::Other;
  std::string_view target;  // as received
  std::string_view path;    // target up to '?'
  std::string_view query;   // after the first '?', without it
};

// Splits a request target into path and query. The absolute form ("http://host/p?q", sent
// by proxies) gives the same path as the origin form ("/p?q"); an empty path is "/".
Request parse_target(std::string_view target) noexcept;

struct Response {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header (empty bodies)
  std::string body;
  bool allow_get = false;  // adds "allow: GET" (405 answers)
  // Data that outlives the server (embedded files); sent instead of `body` when non-empty.
  std::string_view static_body;
  std::uint32_t retry_after = 0;  // seconds; adds "retry-after" when not 0

  [[nodiscard]] std::string_view payload() const { return static_body.empty() ? body : static_body; }

  static Response json(std::string body, unsigned status = 200) {
    return {status, "application/json", std::move(body), false, {}};
  }
  static Response empty(unsigned status) { return {status, {}, {}, false, {}}; }
};

// Built once per worker by the factory; handle() runs on that worker's thread only.
class Application {
 public:
  virtual ~Application() = default;
  virtual boost::asio::awaitable<Response> handle(const Request& request) = 0;
  // True for requests whose handling waits on others (the network): when the client closes
  // its connection meanwhile, handle() is cancelled (its awaiting coroutine's cancellation
  // slot, terminal) and its answer is not sent. The server watches the connection only for
  // these, since the watch costs an operation per request.
  [[nodiscard]] virtual bool cancel_when_client_leaves(const Request&) const { return false; }
};
using ApplicationFactory = std::function<std::unique_ptr<Application>()>;

struct Settings {
  std::size_t workers = 0;  // 0: one per usable CPU, 2 if that count is unknown
  int backlog = 1024;
  std::chrono::milliseconds keep_alive{5000};            // idle time between requests
  std::chrono::milliseconds request_head_timeout{5000};  // first request head after accept
  std::chrono::milliseconds shutdown_timeout{1000};      // lingering close of a connection
  std::chrono::milliseconds write_timeout{30000};        // a client that stops reading
  std::size_t max_connections_per_worker = 25600;
  std::chrono::milliseconds graceful_timeout{30000};
  std::size_t max_head_bytes = 8 * 1024;     // request line and headers
  std::size_t max_body_bytes = 1024 * 1024;  // request bodies are read and discarded
  // One INFO line per answered request under kAccessTarget: method, path, status, bytes
  // written, duration and request id.
  bool access_log = false;
  // Called on the accept thread each time an accept fails for want of descriptors (at most
  // once per back-off pause), to free some elsewhere; empty: nothing is freed.
  std::function<void()> on_descriptors_exhausted;
};

inline constexpr std::string_view kAccessTarget = "signature_service::access";

// Every request has an id: the client's X-Request-Id when it is 1 to kMaxRequestIdBytes visible
// ASCII characters (0x21 to 0x7E), else a new one (32 hex digits). The answer echoes it in
// "x-request-id", and the JSON log lines written while the request is served carry it.
inline constexpr std::size_t kMaxRequestIdBytes = 64;
[[nodiscard]] bool usable_request_id(std::string_view id) noexcept;
// A new id, unique within the process and, with overwhelming probability, across processes.
[[nodiscard]] std::string new_request_id();

// What the server does with a request head, decided before any body byte is read.
struct HeadVerdict {
  unsigned status = 0;         // 0: serve the request; otherwise answer this status and close
  bool send_continue = false;  // answer "100 Continue" before reading the body
  bool operator==(const HeadVerdict&) const = default;
};

// A request head at the start of `bytes` (more may follow) read as a connection reads it: the
// same parser, limits and rules. nullopt while the head is incomplete. The rules (RFC 9112):
//   - a head the parser refuses: 400, a head over max_head_bytes: 431, a declared length over
//     max_body_bytes: 413;
//   - Transfer-Encoding: "chunked" must be the final coding and appear once; otherwise the
//     body cannot be delimited: 400. HTTP/1.0 has no transfer codings: any is 400;
//   - HTTP/1.1 needs exactly one Host with a valid value (host and optional port): else 400;
//   - "Expect: 100-continue" gets the interim answer only when a body follows (HTTP/1.1).
std::optional<HeadVerdict> read_head(std::string_view bytes, const Settings& settings = {});

// CPUs this process may run on (its affinity mask); 2 when unknown.
std::size_t usable_cpus() noexcept;

class HttpServer {
 public:
  HttpServer(Settings settings, ApplicationFactory factory);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens and binds the listening socket (address reuse on, backlog from the settings).
  boost::system::error_code bind(std::string_view host, std::uint16_t port);
  [[nodiscard]] std::uint16_t local_port() const;
  [[nodiscard]] std::size_t worker_count() const;

  // Builds the applications (on their workers) and starts accepting. Requires a bind.
  void start();

  // Stops accepting, closes idle connections, lets requests in progress finish, and stops
  // the workers when none is left or the graceful time-out passes (or `force` turns true).
  boost::asio::awaitable<void> stop_graceful(const std::atomic<bool>& force);
  // Stops everything at once; requests in progress are cut off.
  void stop_now();

  // Open connections over all workers.
  [[nodiscard]] std::size_t connections() const;

 private:
  struct Worker;
  struct Acceptor;
  boost::asio::awaitable<void> accept_loop();
  void join();

  Settings settings_;
  ApplicationFactory factory_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Acceptor> acceptor_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace service::http
