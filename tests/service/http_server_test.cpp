// The HTTP server in process over loopback sockets: the framing rules of a request head, and
// the accept loop when the process runs out of descriptors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "service/http_server.hpp"

namespace http_test {
namespace {

using namespace std::chrono_literals;

// Every request the server ran, in order: "<target>".
struct Record {
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(targets, {});
  }
};

// Answers 200 with the target as the body, after recording it.
class RecordingApp final : public service::http::Application {
 public:
  explicit RecordingApp(Record& record) : record_(record) {}
  boost::asio::awaitable<service::http::Response> handle(const service::http::Request& r) override {
    {
      std::lock_guard lock(record_.mu);
      record_.targets.emplace_back(r.target);
    }
    co_return service::http::Response{200, "text/plain", std::string(r.target), false, {}};
  }

 private:
  Record& record_;
};

struct Server {
  Record record;
  service::http::HttpServer server;
  std::uint16_t port = 0;

  explicit Server(service::http::Settings settings = one_worker())
      : server(settings, [this] { return std::make_unique<RecordingApp>(record); }) {
    if (!server.bind("127.0.0.1", 0)) {
      port = server.local_port();
      server.start();
    }
  }
  ~Server() {
    if (port != 0) server.stop_now();
  }
  static service::http::Settings one_worker() {
    service::http::Settings s;
    s.workers = 1;
    return s;
  }
};

// A blocking loopback client over a raw socket.
class RawClient {
 public:
  RawClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit RawClient(std::uint16_t port) : RawClient() { connect(port); }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The status of the next reply (interim replies included, bodies skipped by their
  // content-length); 0 when the connection ends or nothing complete arrives in time.
  int next_status(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (int status = take_reply(); status != 0) return status;
      if (!fill(deadline)) return 0;
    }
  }

  // True when the peer closes the connection within the time-out without sending any further
  // byte; `extra` receives whatever came instead.
  bool closes_cleanly(std::string* extra, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    *extra = pending_;
    return eof_ && pending_.empty();
  }

 private:
  // Reads once; false on end of stream or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int take_reply() {
    auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos || pending_.size() < 12 || !pending_.starts_with("HTTP/1.1 ")) return 0;
    int status = std::stoi(pending_.substr(9, 3));
    std::size_t length = 0;
    if (status >= 200) {
      auto at = pending_.find("\r\ncontent-length: ");
      if (at == std::string::npos || at > end) return 0;
      length = std::stoul(pending_.substr(at + 18));
    }
    if (pending_.size() < end + 4 + length) return 0;
    pending_.erase(0, end + 4 + length);
    return status;
  }

  int fd_;
  std::string pending_;
  bool eof_ = false;
};


// ---- Framing -----------------------------------------------------------------------------

// Bytes sent, then the statuses of the replies they must draw (interim ones included).
struct Step {
  std::string bytes;
  std::vector<int> statuses;
};

struct FramingCase {
  const char* name;
  std::vector<Step> steps;
  bool closes;                        // after the last reply, with nothing more sent
  std::vector<std::string> executed;  // targets the application ran, in order
};

// Would run (and be recorded) if the bytes after a refused head were read as a request.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nhost: x\r\n\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nhost: x\r\n\r\n";

// On a server of its own, sends each step and reads its replies, then checks the
// connection's end and what ran.
void run_case(const FramingCase& c) {
  SCOPED_TRACE(c.name);
  Server s;
  ASSERT_NE(s.port, 0);
  RawClient client(s.port);
  for (const auto& step : c.steps) {
    ASSERT_TRUE(client.send(step.bytes));
    for (int status : step.statuses) ASSERT_EQ(client.next_status(), status);
  }
  if (c.closes) {
    std::string extra;
    EXPECT_TRUE(client.closes_cleanly(&extra)) << "unexpected bytes: " << extra;
  } else {
    // Still open and in step: one more request is answered.
    ASSERT_TRUE(client.send("GET /probe HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_EQ(client.next_status(), 200);
  }
  auto executed = s.record.take();
  if (!c.closes && !executed.empty() && executed.back() == "/probe") executed.pop_back();
  EXPECT_EQ(executed, c.executed);
}

TEST(HttpFraming, RequestHeadTable) {
  const std::string post = "POST /a HTTP/1.1\r\nhost: x\r\n";
  const FramingCase cases[] = {
      // Transfer-Encoding: the body is delimited only when "chunked" is final, and given once.
      {"coding other than chunked", {{post + "transfer-encoding: gzip\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"chunked not final", {{post + "transfer-encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"chunked twice in one line", {{post + "transfer-encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"chunked twice over two lines", {{post + "transfer-encoding: chunked\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"chunked then another line", {{post + "transfer-encoding: chunked\r\ntransfer-encoding: gzip\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"empty coding list", {{post + "transfer-encoding: ,\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"coding that is not a token", {{post + "transfer-encoding: chunked x\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"coding with a parameter", {{post + "transfer-encoding: gzip;q=1, chunked\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"length then chunked", {{post + "content-length: 5\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"chunked then length", {{post + "transfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"coding then length", {{post + "transfer-encoding: gzip\r\ncontent-length: 5\r\n\r\nhello" + kSmuggled, {400}}}, true, {}},
      {"transfer coding in HTTP/1.0", {{"POST /a HTTP/1.0\r\ntransfer-encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"codings over two lines, chunked final",
       {{post + "transfer-encoding: gzip\r\ntransfer-encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kNext, {200, 200}}},
       false, {"/a", "/next"}},
      {"chunked body", {{post + "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kNext, {200, 200}}}, false, {"/a", "/next"}},
      {"declared length", {{post + "content-length: 5\r\n\r\nhello" + kNext, {200, 200}}}, false, {"/a", "/next"}},
      // Host: exactly one in HTTP/1.1, with a valid value.
      {"no host", {{"GET /a HTTP/1.1\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"two hosts", {{"GET /a HTTP/1.1\r\nhost: x\r\nhost: x\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"host with a space", {{"GET /a HTTP/1.1\r\nhost: a b\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"host with user information", {{"GET /a HTTP/1.1\r\nhost: u@x\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"host with a bad port", {{"GET /a HTTP/1.1\r\nhost: x:8o\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"unclosed IP literal", {{"GET /a HTTP/1.1\r\nhost: [::1\r\n\r\n" + kSmuggled, {400}}}, true, {}},
      {"host name and port", {{"GET /a HTTP/1.1\r\nhost: example.org:8080\r\n\r\n", {200}}}, false, {"/a"}},
      {"IP literal and port", {{"GET /a HTTP/1.1\r\nhost: [::1]:80\r\n\r\n", {200}}}, false, {"/a"}},
      {"empty host", {{"GET /a HTTP/1.1\r\nhost:\r\n\r\n", {200}}}, false, {"/a"}},
      {"HTTP/1.0 without host", {{"GET /a HTTP/1.0\r\n\r\n", {200}}}, true, {"/a"}},
      // Expect: 100-continue: the interim answer only when a body is still to come.
      {"expect without a body", {{"GET /a HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\n\r\n", {200}}}, false, {"/a"}},
      {"expect with a zero length", {{post + "expect: 100-continue\r\ncontent-length: 0\r\n\r\n", {200}}}, false, {"/a"}},
      {"expect, body sent after the interim answer",
       {{post + "expect: 100-continue\r\ncontent-length: 5\r\n\r\n", {100}}, {"hello", {200}}}, false, {"/a"}},
      {"expect, chunked body sent after the interim answer",
       {{post + "expect: 100-Continue\r\ntransfer-encoding: chunked\r\n\r\n", {100}}, {"0\r\n\r\n", {200}}}, false, {"/a"}},
      {"expect with the body sent at once",
       {{"GET /a HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\nhello" + kNext, {100, 200, 200}}},
       false, {"/a", "/next"}},
      {"expect in HTTP/1.0", {{"POST /a HTTP/1.0\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\nhello", {200}}}, true, {"/a"}},
      {"expect with a length over the limit",
       {{post + "expect: 100-continue\r\ncontent-length: 2000000\r\n\r\n", {413}}}, true, {}},
  };

  for (const auto& c : cases) run_case(c);
}

// The head rules on their own, for heads cut anywhere: incomplete until the blank line, and
// the same decision however much follows it.
TEST(HttpFraming, ReadHeadNeedsTheWholeHeadAndIgnoresWhatFollows) {
  using service::http::HeadVerdict;
  using service::http::read_head;
  const std::string head = "POST /a HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 5\r\n\r\n";
  for (std::size_t n = 0; n < head.size(); ++n) EXPECT_EQ(read_head(head.substr(0, n)), std::nullopt) << n;
  EXPECT_EQ(read_head(head), (HeadVerdict{0, true}));
  EXPECT_EQ(read_head(head + "hello" + kSmuggled), (HeadVerdict{0, true}));
  EXPECT_EQ(read_head("NOT-HTTP\r\n\r\n"), (HeadVerdict{400, false}));
  EXPECT_EQ(read_head("GET / HTTP/1.1\r\nx: " + std::string(9000, 'a')), (HeadVerdict{431, false}));
}

// ---- Accepting at the descriptor limit -----------------------------------------------------

// Lowers the soft descriptor limit to a little above the lowest free descriptor number (new
// descriptors take the lowest free number, which must stay below the limit), fills what is
// left, and undoes both when it goes.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free + 16);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int i = 0; i < 64; ++i) {  // bounded: the limit leaves at most 16 free
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorsExhausted() { release(); }
  void release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // True when no descriptor can be opened.
  static bool exhausted() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE;
    ::close(fd);
    return false;
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST(HttpAccept, OutOfDescriptorsTheLoopBacksOffAndLogsAtMostOncePerSecond) {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::set_sink([&](logging::Level, std::string_view, std::string_view message) {
    std::lock_guard lock(mu);
    if (message.starts_with("accept failed: ")) lines.emplace_back(message);
  });
  {
    Server s;
    ASSERT_NE(s.port, 0);
    RawClient client;  // its descriptor is taken before the limit is reached
    DescriptorsExhausted full;
    ASSERT_TRUE(DescriptorsExhausted::exhausted());
    // The connection completes in the kernel's backlog; every accept of it fails with EMFILE.
    ASSERT_TRUE(client.connect(s.port));
    std::this_thread::sleep_for(3500ms);
    full.release();
    // Served once a descriptor is free again (the pause never exceeds a second).
    ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nhost: x\r\n\r\n"));
    EXPECT_EQ(client.next_status(), 200);
    EXPECT_EQ(s.record.take(), std::vector<std::string>{"/after"});
  }
  logging::set_sink({});

  // One line a second at most: the first at once, then at most one per elapsed second.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 5u);
  const std::string first = "accept failed: " + std::make_error_code(std::errc::too_many_files_open).message();
  EXPECT_EQ(lines[0], first);
  std::size_t failures = 1, held_back = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ++failures;
    if (lines[i] == first) continue;  // nothing held back since the line before
    const std::string prefix = first + " (";
    const std::string suffix = " similar lines suppressed)";
    ASSERT_TRUE(lines[i].starts_with(prefix) && lines[i].ends_with(suffix));
    auto count = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - suffix.size());
    ASSERT_FALSE(count.empty());
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos);
    failures += std::stoul(count);
    held_back += std::stoul(count);
  }
  // A pause growing from a few milliseconds to a second allows about a dozen attempts in this
  // time; a fixed 10 ms pause would have made hundreds.
  EXPECT_LE(failures, 30u);
  EXPECT_GT(held_back, 0u);  // the first second's retries, at least
}

TEST(HttpAccept, OutOfDescriptorsTheServerAsksForSomeToBeFreed) {
  // The hook stands for the service's shedding of idle node connections: it frees the
  // descriptors that block the accept, once.
  struct Freer {
    std::mutex mu;
    DescriptorsExhausted* full = nullptr;  // guarded by mu
    int calls = 0;                         // guarded by mu
  } freer;
  auto settings = Server::one_worker();
  settings.on_descriptors_exhausted = [&freer] {
    std::lock_guard lock(freer.mu);
    ++freer.calls;
    if (freer.full != nullptr) std::exchange(freer.full, nullptr)->release();
  };
  Server s(settings);
  ASSERT_NE(s.port, 0);
  RawClient client;
  DescriptorsExhausted full;
  ASSERT_TRUE(DescriptorsExhausted::exhausted());
  {
    std::lock_guard lock(freer.mu);
    freer.full = &full;
  }
  ASSERT_TRUE(client.connect(s.port));
  // Served without the test freeing anything: the failed accept asked the hook.
  ASSERT_TRUE(client.send("GET /freed HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_EQ(client.next_status(), 200);
  EXPECT_EQ(s.record.take(), std::vector<std::string>{"/freed"});
  std::lock_guard lock(freer.mu);
  EXPECT_GE(freer.calls, 1);
  EXPECT_EQ(freer.full, nullptr);
}

// ---- The client leaving -------------------------------------------------------------------

// "/wait" takes 500 ms unless cancelled, and asks to be cancelled when its client leaves;
// records "<target> done" or "<target> cancelled".
class WaitingApp final : public service::http::Application {
 public:
  explicit WaitingApp(Record& record) : record_(record) {}
  boost::asio::awaitable<service::http::Response> handle(const service::http::Request& r) override {
    std::string outcome = "done";
    if (r.path == "/wait") {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 500ms);
      auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) outcome = "cancelled";
    }
    {
      std::lock_guard lock(record_.mu);
      record_.targets.push_back(std::string(r.target) + " " + outcome);
    }
    co_return service::http::Response{200, "text/plain", outcome, false, {}};
  }
  [[nodiscard]] bool cancel_when_client_leaves(const service::http::Request& r) const override {
    return r.path == "/wait";
  }

 private:
  Record& record_;
};

// A request that asks for it is cancelled when its client closes the connection (a half-close
// counts: nothing tells it from a client that went away), not when the client sends the next
// request meanwhile, and not when the handling outlasts the keep-alive time-out.
TEST(HttpClientLeaving, TheHandlingIsCancelledOnlyWhenTheClientLeaves) {
  enum class Then { Close, HalfClose, Pipeline, Wait };
  const struct Case {
    const char* name;
    Then then;
    std::vector<std::string> executed;
  } cases[] = {
      {"the client closes", Then::Close, {"/wait cancelled"}},
      {"the client half-closes", Then::HalfClose, {"/wait cancelled"}},
      {"the client sends its next request", Then::Pipeline, {"/wait done", "/next done"}},
      {"the client waits past the keep-alive time-out", Then::Wait, {"/wait done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    auto settings = Server::one_worker();
    settings.keep_alive = 100ms;  // shorter than the handling
    service::http::HttpServer server(settings, [&record] { return std::make_unique<WaitingApp>(record); });
    ASSERT_FALSE(server.bind("127.0.0.1", 0));
    server.start();
    RawClient client(server.local_port());
    ASSERT_TRUE(client.send("GET /wait HTTP/1.1\r\nhost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the handling has begun
    switch (c.then) {
      case Then::Close: client.close(); break;
      case Then::HalfClose: client.shut_write(); break;
      case Then::Pipeline:
        ASSERT_TRUE(client.send(kNext));
        EXPECT_EQ(client.next_status(), 200);
        EXPECT_EQ(client.next_status(), 200);
        break;
      case Then::Wait: EXPECT_EQ(client.next_status(), 200); break;
    }
    auto recorded = [&record] {
      std::lock_guard lock(record.mu);
      return record.targets.size();
    };
    for (int i = 0; i < 200 && recorded() < c.executed.size(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);  // nothing more comes
    EXPECT_EQ(record.take(), c.executed);
    server.stop_now();
  }
}

}  // namespace
}  // namespace http_test

namespace service::http {
void PrintTo(const HeadVerdict& v, std::ostream* os) {
  *os << "{status " << v.status << (v.send_continue ? ", 100 Continue}" : "}");
}
}  // namespace service::http
