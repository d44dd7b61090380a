// Blocking loopback helpers: free ports, waiting for a listener, raw HTTP/1.1 exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace harness {

// A port for a server that must be told its port: below the kernel's ephemeral range (whose
// ports every outgoing connection of concurrent tests takes from), chosen at random and
// bindable on 0.0.0.0 a moment ago. Another test may still pick it before it is bound, so a
// caller retries with a new port when the bind fails (see start_on_free_port).
std::uint16_t free_port();
// The first of `count` consecutive such ports, all bindable a moment ago; 0 if none was found.
std::uint16_t free_port_run(int count);
// The kernel's ephemeral port range [first, last] (net.ipv4.ip_local_port_range).
std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range();

// Calls start(port) with fresh ports from free_port() until it returns true (the server
// listens), at most `attempts` times; returns the port, or 0. start() returns false when the
// server could not bind, after cleaning up what it started.
std::uint16_t start_on_free_port(const std::function<bool(std::uint16_t)>& start, int attempts = 8);
// True once a TCP connect to 127.0.0.1:port succeeds within the timeout.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);
// The same, giving up early (false) once `alive` returns false, e.g. when the server exited.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, const std::function<bool()>& alive);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Parses one complete reply (status line, headers, content-length body) from raw bytes.
std::optional<HttpReply> parse_reply(const std::string& raw, std::size_t* consumed = nullptr);

// One request on a fresh connection ("connection: close"); nullopt on any failure.
std::optional<HttpReply> http_request(std::uint16_t port, const std::string& method,
                                      const std::string& target,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A client connection for exchanges that need control over the bytes and the socket.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one reply; nullopt on a closed connection or time-out.
  std::optional<HttpReply> read_reply(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closes the connection within the timeout (reads and drops any bytes).
  bool wait_closed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace harness
