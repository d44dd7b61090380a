// A scriptable HTTP/1.1 server on 127.0.0.1 (a free port), running on its own thread, for
// transport tests: replies are scripted (status, headers, body, delay, raw bytes, closing),
// requests are recorded, connections are counted. HTTPS with a given certificate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  unsigned status = 200;
  HeaderList headers;  // written as given; Content-Length is added unless present
  std::string body;
  std::chrono::milliseconds delay{0};  // before anything is written
  std::optional<std::string> raw;      // bytes written verbatim instead of a formatted reply
  bool close_after = false;            // close the connection after writing
  // Written in two parts: the first `split_at` bytes, then after `split_pause` the rest.
  std::size_t split_at = 0;
  std::chrono::milliseconds split_pause{0};
  bool close_without_reply = false;    // close at once after reading the request

  static Reply json(std::string body, unsigned status = 200) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
  }
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // names exactly as received, in order
  std::string body;
  std::size_t connection = 0;  // index of the accepted connection, from 0
  std::optional<std::string> sni;  // TLS server name sent by the client

  // Value of the first header with this name (any case), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TlsFiles {
  std::string certificate_chain;  // PEM
  std::string private_key;        // PEM
};

class TestHttpServer {
 public:
  TestHttpServer();                        // plain HTTP
  explicit TestHttpServer(TlsFiles tls);   // HTTPS
  ~TestHttpServer();                       // stops the thread, closes every connection
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>/" (or https), with `path` instead of "/" when given.
  [[nodiscard]] std::string url(std::string_view path = "/") const;

  // Replies are taken in order: a handler if set, else the queue, else the default reply.
  void enqueue(Reply r);
  void set_default_reply(Reply r);
  void set_handler(std::function<Reply(const ReceivedRequest&)> handler);

  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  [[nodiscard]] std::size_t accepted_connections() const noexcept;
  // Connections accepted and not yet closed (by either side).
  [[nodiscard]] std::size_t open_connections() const noexcept;

  // Polls `condition` every few milliseconds until it holds or `limit` has passed.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

  struct State;

 private:
  void start(std::optional<TlsFiles> tls);

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
  std::thread thread_;
};

// Certificates made at test time with the openssl command-line tool, in a fresh temporary
// directory (removed by the destructor).
class TestPki {
 public:
  TestPki();  // creates a CA
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // PEM file of the CA certificate (the trust anchor to install).
  [[nodiscard]] const std::string& ca_file() const noexcept { return ca_cert_; }
  // A server certificate signed by this CA with the given subjectAltName list, e.g.
  // "IP:127.0.0.1,DNS:localhost".
  TlsFiles issue(const std::string& name, const std::string& subject_alt_names);
  // A self-signed certificate no trust store knows.
  TlsFiles self_signed(const std::string& name, const std::string& subject_alt_names);

 private:
  std::string dir_;
  std::string ca_cert_;
  std::string ca_key_;
};

}  // namespace test_support
