// A small HTTP/1.1 client for JSON POSTs over plain TCP or TLS, with a connection pool.
// Threading: a call runs on the caller's io_context, which one thread runs; loops may share a client.
//
// - Each call runs on the caller's executor (co_await this_coro::executor). Its deadlines and
//   idle connections are kept by one sweeper per io_context, used only on that context's
//   thread: the io_context must be run by one thread (a strand on a context that several
//   threads run would share that sweeper with the other threads).
// - Pool: after a complete reply that allows keep-alive, the connection is kept for reuse
//   by later calls of the same client on the same event loop (io_context), to the same
//   scheme, host and port, the most recently used first. An idle connection is closed after
//   `idle_timeout`, when the server closes it, when the last handle on the client is dropped
//   (on each event loop the client used, soon after), or with its io_context. A client may be
//   shared by calls running on several threads (each with its own io_context): each event loop
//   keeps its own idle connections, taken and given back without a lock, and a connection is
//   only ever used on the event loop it was opened on.
// - A pooled connection that turns out to be closed by the server before any reply byte
//   arrives is replaced by a fresh one, once per pooled connection tried.
// - `timeout` bounds each call as a whole: resolve, connect, TLS handshake, write and the
//   whole reply.
// - TLS: SNI with the host name, certificate chain verified against the system trust store
//   (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), host name or IP
//   address checked against the certificate. One TLS context serves each transport.
// - The reply body is capped (`body_limit`, or a limit given per call); a larger body is an
//   error. Its bytes are held as they arrive, not reserved for the declared length.
// - Bounds, whatever the servers send: calls holding a connection at once and reply bytes
//   being read at once, per group of clients (TransportLimits: a call waits in line for a
//   slot within its time limit; a call whose bytes would pass the bound fails), and idle
//   connections over the clients of a transport (transport.hpp).
// Creating a client does no I/O and allocates its small shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/result.hpp>

#include "http/error.hpp"
#include "http/limits.hpp"
#include "http/transport.hpp"
#include "http/url.hpp"

namespace http_client {

struct HttpHeader {
  std::string name;  // sent exactly as written
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

struct HttpResponse {
  unsigned status = 0;
  boost::beast::http::fields headers;  // names as received; lookup is case-insensitive
  std::string body;                    // whole body, de-chunked; empty when not read
};

// Whether a call reads the reply body whatever the status, or only for 2xx statuses (the
// body of any other reply is left unread and its connection closed).
enum class ReadBody : std::uint8_t { Always, OnSuccess };

struct HttpClientOptions {
  // Limit of each call as a whole; nullopt: no limit.
  std::optional<std::chrono::steady_clock::duration> timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // Added to every request after Host, content-type and content-length.
  HttpHeaders default_headers;
  std::size_t body_limit = std::size_t{64} * 1024 * 1024;
  // Idle connections kept per client, over all hosts and executors.
  std::size_t max_idle_connections = 32;
  // The calls in flight and reply bytes this client shares with others; null: the transport's
  // default limits.
  std::shared_ptr<TransportLimits> limits;
  // What the client shares with the other clients of its service: idle bound, connection
  // counts, TLS context, default limits. Null: Transport::process_default().
  std::shared_ptr<Transport> transport;
};

// What one call may take beyond the client's options.
struct CallLimits {
  std::size_t body_limit = 0;  // the reply body cap; 0 takes the client's `body_limit`
  // The call ends by then at the latest (before the client's `timeout` when sooner).
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Copies are handles on the same pool.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  [[nodiscard]] const HttpClientOptions& options() const noexcept;

  // POSTs `body` to `url`. Returns the reply whatever its status, or an error that tells
  // whether it happened before the reply head (Kind::InvalidUrl, Kind::Request) or while
  // reading the body (Kind::Body, with the status). `url` and `body` must stay valid until
  // the call completes.
  boost::asio::awaitable<boost::system::result<HttpResponse, HttpError>> post(
      const HttpUrl& url, std::string_view body,
      std::string_view content_type = "application/json",
      ReadBody read_body = ReadBody::Always, CallLimits limits = {}) const;

  // Same, parsing the URL first; an invalid URL fails at once without any I/O.
  boost::asio::awaitable<boost::system::result<HttpResponse, HttpError>> post(
      std::string_view url, std::string_view body,
      std::string_view content_type = "application/json",
      ReadBody read_body = ReadBody::Always) const;

  // Idle connections currently pooled (for tests and diagnostics).
  [[nodiscard]] std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Closes every idle kept-alive connection of the process, of every transport (descriptors are
// per process), each on its own event loop (soon, not before returning). For a process out of
// descriptors; any thread may call it. A call that cannot open a socket does this itself and
// tries once more.
void shed_idle_connections();

}  // namespace http_client
