// Blocking loopback helpers: free ports, waiting for a listener, raw HTTP/1.1 exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace harness {

// A port that was free a moment ago (bound to 0, then released).
std::uint16_t free_port();
// True once a TCP connect to 127.0.0.1:port succeeds within the timeout.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout);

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
