/*
 * Finds ports for test servers, waits until they accept connections and exchanges raw HTTP/1.1
 * with them over IPv4 loopback. A port is drawn at random below the kernel's ephemeral range and
 * tried with a bind that is released at once, so it is only a likely choice until the server binds
 * it itself. Replies pass through one parser, which Connection runs again over its buffer as bytes
 * arrive. Socket failures come back as 0, false or nullopt.
 */
#include "harness/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <random>
#include <thread>

namespace harness {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The caller owns the returned descriptor; -1 means failure, with nothing left open, so
// wait_for_port can poll without leaking sockets.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> ephemeral_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 32768, last = 60999;  // the kernel's default
  // Both values are reset together, since a failed extraction may have overwritten one. The upper
  // limit keeps the casts to 16 bits lossless.
  if (!(in >> first >> last) || first == 0 || first > last || last > 65535) {
    first = 32768;
    last = 60999;
  }
  return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)};
}

namespace {

// True when nothing holds the port on any address (the service binds 0.0.0.0). Without
// SO_REUSEADDR, so a port with connections in TIME_WAIT counts as taken as well.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Candidate ports: [10000, start of the ephemeral range), or [1024, ...) when that range
// starts lower.
std::uint16_t random_port(int run) {
  // Seeded once per thread; mixing in the process id helps test processes running side by side
  // draw different ports.
  thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const unsigned first = ephemeral_port_range().first;
  const unsigned low = first > 10000u + 1000u ? 10000u : 1024u;
  // With the range starting at 32768 and a run of 3, high is 32765: the start is at most 32764 and
  // the run ends at 32766, still below the range.
  const unsigned high = first - static_cast<unsigned>(run);  // exclusive bound of a run's start
  if (high <= low) return 0;
  return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(low, high - 1)(rng));
}

}  // namespace

std::uint16_t free_port_run(int count) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::uint16_t p = random_port(count);
    // Zero means no candidate interval exists for this count, which another draw would not change,
    // so the remaining attempts are skipped.
    if (p == 0) return 0;
    bool all = true;
    for (int k = 0; k < count && all; ++k) all = bindable(static_cast<std::uint16_t>(p + k));
    if (all) return p;
  }
  return 0;
}

std::uint16_t free_port() { return free_port_run(1); }

std::uint16_t start_on_free_port(const std::function<bool(std::uint16_t)>& start, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    const std::uint16_t port = free_port();
    // A failed search uses up an attempt just as a refused start does.
    if (port != 0 && start(port)) return port;
  }
  return 0;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  return wait_for_port(port, timeout, [] { return true; });
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout, const std::function<bool()>& alive) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs before the deadline is tested, so even a zero timeout gets one connection
  // attempt.
  do {
    if (!alive()) return false;
    int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// Incomplete and malformed input both give nullopt, so a reader cannot tell them apart and simply
// keeps reading.
std::optional<HttpReply> parse_reply(const std::string& raw, std::size_t* consumed) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  HttpReply r;
  std::size_t line_end = raw.find("\r\n");
  std::string status_line = raw.substr(0, line_end);
  // "HTTP/1.1 200" is exactly 12 characters, with the status code at offset 9.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  r.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end + 2;
  while (pos < head_end) {
    // This always finds a match within the head, because the blank line's first CRLF also ends the
    // last header.
    auto e = raw.find("\r\n", pos);
    auto line = raw.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value. The lower-case key is what lets the content-length
      // lookup below work for any spelling.
      r.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  std::size_t body_start = head_end + 4;
  // Without content-length everything received so far counts as the body, so such a result is
  // final only once the peer has closed.
  std::size_t length = r.headers.count("content-length")
                           ? std::stoul(r.headers["content-length"])
                           : raw.size() - body_start;
  if (raw.size() < body_start + length) return std::nullopt;
  r.body = raw.substr(body_start, length);
  if (consumed) *consumed = body_start + length;
  return r;
}

std::optional<HttpReply> http_request(std::uint16_t port, const std::string& method,
                                      const std::string& target, std::chrono::milliseconds timeout) {
  Connection c(port);
  if (!c.connected()) return std::nullopt;
  if (!c.send(method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n"))
    return std::nullopt;
  return c.read_reply(timeout);
}

Connection::Connection(std::uint16_t port) : fd_(connect_to(port)) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would end the process.
    auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HttpReply> Connection::read_reply(std::chrono::milliseconds timeout) {
  // One deadline covers all reads, so a peer that trickles bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t used = 0;
    if (auto r = parse_reply(pending_, &used)) {
      // Without content-length the body runs to the end of the connection.
      bool to_eof = !r->headers.count("content-length");
      if (!to_eof) {
        // Only this reply's bytes go; the start of a following one stays buffered for the next
        // call.
        pending_.erase(0, used);
        return r;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // This also keeps a negative value from poll, which would take it as an unlimited wait.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[16384];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // The end of the connection completes a body without content-length, while one shorter than
      // its content-length still gives nullopt.
      auto r = parse_reply(pending_);
      pending_.clear();
      return r;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Connection::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    // A receive error such as a reset counts as closed too, not just an orderly end.
    if (n <= 0) return true;
  }
}

}  // namespace harness
