#include "http/client.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/transport.hpp"
#include "loop.hpp"
#include "loop_thread.hpp"
#include "test_http_server.hpp"

namespace http_client {
namespace {

using namespace std::chrono_literals;
using test_support::Loop;
using test_support::LoopThread;
using test_support::Reply;
using test_support::TestHttpServer;
using Result = boost::system::result<HttpResponse, HttpError>;

// Options for a client of `transport`.
HttpClientOptions on(const std::shared_ptr<Transport>& transport) {
  HttpClientOptions o;
  o.transport = transport;
  return o;
}

HttpClientOptions with_timeout(std::chrono::milliseconds t) {
  HttpClientOptions o;
  o.timeout = t;
  return o;
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(HttpUrl, SplitsAbsoluteHttpUrls) {
  struct Case {
    std::string text;
    bool tls;
    std::string host, target, host_header, pool_key;
    std::uint16_t port;
    bool ip;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8899", false, "127.0.0.1", "/", "127.0.0.1:8899", "http://127.0.0.1:8899", 8899, true},
      {"http://10.0.0.1:80/rpc?x=1#frag", false, "10.0.0.1", "/rpc?x=1", "10.0.0.1", "http://10.0.0.1:80", 80, true},
      {"HTTPS://Node.Example.COM/", true, "node.example.com", "/", "node.example.com", "https://node.example.com:443", 443, false},
      {"https://[::1]:8443/a/b", true, "::1", "/a/b", "[::1]:8443", "https://::1:8443", 8443, true},
      {"http://localhost:1/", false, "localhost", "/", "localhost:1", "http://localhost:1", 1, false},
  };
  for (const auto& c : cases) {
    auto u = HttpUrl::parse(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->tls(), c.tls) << c.text;
    EXPECT_EQ(u->host(), c.host) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
    EXPECT_EQ(u->target(), c.target) << c.text;
    EXPECT_EQ(u->host_header(), c.host_header) << c.text;
    EXPECT_EQ(u->pool_key(), c.pool_key) << c.text;
    EXPECT_EQ(u->ip().has_value(), c.ip) << c.text;
    EXPECT_EQ(u->text(), c.text);
  }
}

TEST(HttpClient, PostsTheBodyAndReturnsStatusHeadersAndBody) {
  TestHttpServer server;
  Reply reply = Reply::json(R"({"ok":true})", 201);
  reply.headers.emplace_back("X-Extra", "yes");
  server.enqueue(reply);

  HttpClientOptions opts;
  opts.default_headers = {{"korvax-client", "tag/1.2.3"}};
  HttpClient client(opts);
  Loop loop;
  std::string body = R"({"jsonrpc":"2.0","id":0})";
  Result r = loop.run(client.post(server.url("/rpc?q=1"), body));

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->headers["x-extra"], "yes");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rpc?q=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("content-length"), std::to_string(body.size()));
  bool exact_name = false;
  for (const auto& [name, value] : reqs[0].headers)
    exact_name = exact_name || (name == "korvax-client" && value == "tag/1.2.3");
  EXPECT_TRUE(exact_name) << "the default header name must be sent exactly as written";
}

TEST(HttpClient, InvalidUrlsFailAtOnceWithoutTouchingTheNetwork) {
  TestHttpServer server;
  const std::string port = std::to_string(server.port());
  HttpClient client;
  Loop loop;
  const std::vector<std::string> urls = {
      "127.0.0.1:" + port, "localhost:" + port, "ftp://127.0.0.1:" + port + "/", "http://",
      "http://[::1", "http://127.0.0.1:99999/", "", "/relative/path",
      "http://127.0.0.1:" + port + " /"};
  for (const std::string& url : urls) {
    Result r = loop.run(client.post(url, "{}"));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), HttpError::Kind::InvalidUrl) << url;
    EXPECT_TRUE(r.error().before_head());
    EXPECT_NE(r.error().message().find(url), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(server.accepted_connections(), 0u);
}

TEST(HttpClient, SequentialCallsReuseOneConnection) {
  TestHttpServer server;
  HttpClient client;
  Loop loop;
  for (int i = 0; i < 5; ++i) {
    Result r = loop.run(client.post(server.url(), "{}"));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.accepted_connections(), 1u);
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(client.idle_connections(), 1u);
}

TEST(HttpClient, ConnectionIsNotReusedAfterTheServerEndsIt) {
  TestHttpServer server;
  Reply closing = Reply::json("1");
  closing.close_after = true;  // "Connection: close"
  // Same reply without saying so: the client pools it, then finds it closed.
  Reply silent;
  silent.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2";
  silent.close_after = true;
  server.enqueue(closing);
  server.enqueue(silent);
  HttpClient client;
  Loop loop;
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    Result r = loop.run(client.post(server.url(), "{}"));
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    bodies.push_back(r->body);
    if (i == 1) {
      // Let the close reach the client, or not: both paths must give a fresh connection.
      TestHttpServer::wait_until([&] { return server.open_connections() == 0; }, 1s);
    }
  }
  EXPECT_EQ(bodies[0], "1");
  EXPECT_EQ(bodies[1], "2");
  EXPECT_EQ(server.accepted_connections(), 3u);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, StaleConnectionClosedJustBeforeReuseIsReplaced) {
  TestHttpServer server;
  // The server reads the second request on the pooled connection and closes it without a
  // byte of reply; the client must not report that as a failure of the call.
  Reply first = Reply::json("1");
  Reply drop;
  drop.close_without_reply = true;
  server.enqueue(first);
  server.enqueue(drop);
  server.enqueue(Reply::json("3"));
  HttpClient client;
  Loop loop;
  ASSERT_TRUE(loop.run(client.post(server.url(), "{}")));
  Result r = loop.run(client.post(server.url(), "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "3");
  EXPECT_EQ(server.accepted_connections(), 2u);
}

TEST(HttpClient, FreshConnectionClosedWithoutReplyFailsBeforeHead) {
  TestHttpServer server;
  Reply drop;
  drop.close_without_reply = true;
  server.set_default_reply(drop);
  HttpClient client;
  Loop loop;
  Result r = loop.run(client.post(server.url(), "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
  EXPECT_FALSE(r.error().status());
  EXPECT_EQ(server.accepted_connections(), 1u);
}

TEST(HttpClient, FailuresTellWhetherTheReplyHeadArrived) {
  struct Case {
    const char* name;
    Reply reply;
    std::size_t body_limit;
    HttpError::Kind kind;
    std::optional<unsigned> status;
    const char* text;
  };
  Reply mid_body;
  mid_body.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  mid_body.close_after = true;
  Reply mid_chunk;
  mid_chunk.raw = "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab";
  mid_chunk.close_after = true;
  Reply garbage;
  garbage.raw = "NOT HTTP AT ALL\r\n\r\n";
  garbage.close_after = true;
  Reply big = Reply::json(std::string(2000, 'x'));
  Reply big_chunked;
  big_chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                    std::string(1024, 'y') + "\r\n400\r\n" + std::string(1024, 'y') + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"closed mid-body", mid_body, 1 << 20, HttpError::Kind::Body, 200, "error reading response body"},
      {"closed mid-chunk", mid_chunk, 1 << 20, HttpError::Kind::Body, 503, "error reading response body"},
      {"not HTTP", garbage, 1 << 20, HttpError::Kind::Request, std::nullopt, "error sending request"},
      {"over the cap", big, 1024, HttpError::Kind::Body, 200, "exceeds 1024 bytes"},
      {"chunked over the cap", big_chunked, 1024, HttpError::Kind::Body, 200, "exceeds 1024 bytes"},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    server.enqueue(c.reply);
    HttpClientOptions opts;
    opts.body_limit = c.body_limit;
    HttpClient client(opts);
    Loop loop;
    Result r = loop.run(client.post(server.url(), "{}"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().status(), c.status) << c.name;
    EXPECT_EQ(r.error().before_head(), c.kind == HttpError::Kind::Request) << c.name;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(server.url()), std::string::npos) << r.error().message();
    EXPECT_EQ(client.idle_connections(), 0u) << c.name;
  }
}

TEST(HttpClient, InterimRepliesArePassedOver) {
  const std::string final_reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  const std::pair<std::string, std::string> cases[] = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n" + final_reply},
      {"two interim replies", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + final_reply},
  };
  for (const auto& [name, raw] : cases) {
    TestHttpServer server;
    Reply reply;
    reply.raw = raw;
    server.enqueue(reply);
    HttpClient client;
    Loop loop;
    Result r = loop.run(client.post(server.url(), "{}", "application/json", ReadBody::OnSuccess));
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->status, 200u) << name;
    EXPECT_EQ(r->body, R"({"a":1})") << name;
    EXPECT_EQ(client.idle_connections(), 1u) << name;
  }
}

TEST(HttpClient, BodyCapAppliesOnlyToBodiesThatAreRead) {
  // A declared length over the cap: refused when the body would be read, but a status the
  // caller does not read a body for is still reported as that status.
  TestHttpServer server;
  Reply huge;
  huge.raw = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 100000000\r\n\r\n";
  huge.close_after = true;
  server.enqueue(huge);
  server.enqueue(huge);
  HttpClientOptions opts;
  opts.body_limit = 1024;
  HttpClient client(opts);
  Loop loop;
  Result unread = loop.run(client.post(server.url(), "{}", "application/json", ReadBody::OnSuccess));
  ASSERT_TRUE(unread) << unread.error().message();
  EXPECT_EQ(unread->status, 429u);
  Result read = loop.run(client.post(server.url(), "{}", "application/json", ReadBody::Always));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), HttpError::Kind::Body);
  EXPECT_EQ(read.error().status(), 429u);
  EXPECT_NE(read.error().message().find("exceeds 1024 bytes"), std::string::npos) << read.error().message();
}

TEST(HttpClient, ChunkedReplyIsReadWhole) {
  TestHttpServer server;
  Reply chunked;
  chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a\r\n4\r\n\":1}\r\n0\r\n\r\n";
  server.enqueue(chunked);
  HttpClient client;
  Loop loop;
  Result r = loop.run(client.post(server.url(), "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, R"({"a":1})");
  EXPECT_EQ(client.idle_connections(), 1u);
}

// Every framing, with bodies larger than one read: the whole body, and reuse only where the
// framing leaves the connection usable.
TEST(HttpClient, BodiesAreReadWholeHoweverFramed) {
  const std::string body(100 * 1024 + 7, 'z');
  std::string chunks;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, body.size() - at);
    chunks += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
  }
  struct Case {
    const char* name;
    std::string raw;
    bool close_after;
    std::size_t idle_after;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       false, 1},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n", false, 1},
      {"to the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true, 0},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    Reply reply;
    reply.raw = c.raw;
    reply.close_after = c.close_after;
    server.enqueue(reply);
    HttpClientOptions opts;
    opts.body_limit = 1 << 20;
    HttpClient client(opts);
    Loop loop;
    Result r = loop.run(client.post(server.url(), "{}"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->body, body) << c.name;
    EXPECT_EQ(client.idle_connections(), c.idle_after) << c.name;
  }
}

TEST(HttpClient, TimeOutBoundsTheWholeCall) {
  TestHttpServer server;
  Reply slow = Reply::json("1");
  slow.delay = 5s;
  server.set_default_reply(slow);
  HttpClient client(with_timeout(200ms));
  Loop loop;
  Result r = loop.run(client.post(server.url(), "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // The abandoned connection is closed, not pooled.
  EXPECT_TRUE(TestHttpServer::wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(client.idle_connections(), 0u);
}

TEST(HttpClient, TimeOutWhileReadingTheBody) {
  TestHttpServer server;
  Reply stalls;
  stalls.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";  // then nothing
  server.enqueue(stalls);
  HttpClient client(with_timeout(200ms));
  Loop loop;
  Result r = loop.run(client.post(server.url(), "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::Body);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_EQ(r.error().status(), 200u);
}

TEST(HttpClient, RefusedConnectionFailsBeforeHead) {
  HttpClient client;
  Loop loop;
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  Result r = loop.run(client.post(url, "{}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HttpError::Kind::Request);
  EXPECT_FALSE(r.error().is_timeout());
  EXPECT_TRUE(r.error().cause());
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
}

TEST(HttpClient, IdleConnectionIsClosedAfterTheIdleTimeout) {
  TestHttpServer server;
  HttpClientOptions opts;
  opts.idle_timeout = 100ms;
  HttpClient client(opts);
  Loop loop;
  ASSERT_TRUE(loop.run(client.post(server.url(), "{}")));
  EXPECT_EQ(client.idle_connections(), 1u);
  loop.run_until([&] { return server.open_connections() == 0; }, 5s);
  EXPECT_EQ(server.open_connections(), 0u);
  EXPECT_EQ(client.idle_connections(), 0u);
  // And the next call simply opens a new one.
  ASSERT_TRUE(loop.run(client.post(server.url(), "{}")));
  EXPECT_EQ(server.accepted_connections(), 2u);
}

TEST(HttpClient, DroppingTheLastHandleClosesIdleConnections) {
  TestHttpServer server;
  Loop loop;
  {
    HttpClient client;
    HttpClient copy = client;
    ASSERT_TRUE(loop.run(client.post(server.url(), "{}")));
    ASSERT_TRUE(loop.run(copy.post(server.url(), "{}")));
    EXPECT_EQ(server.accepted_connections(), 1u) << "copies share the pool";
  }
  loop.run_until([&] { return server.open_connections() == 0; }, 5s);
  EXPECT_EQ(server.open_connections(), 0u);
}

TEST(HttpClient, IdleConnectionsDieWithTheirIoContext) {
  TestHttpServer server;
  auto transport = std::make_shared<Transport>(Transport::from_descriptor_limit());
  HttpClient client(on(transport));
  {
    Loop loop;
    ASSERT_TRUE(loop.run(client.post(server.url(), "{}")));
    EXPECT_EQ(client.idle_connections(), 1u);
    EXPECT_EQ(transport->connection_stats().idle, 1u);
  }
  EXPECT_TRUE(TestHttpServer::wait_until([&] { return server.open_connections() == 0; }));
  EXPECT_EQ(client.idle_connections(), 0u);
  // The transport's counts (metrics, the idle bound) forget them too.
  EXPECT_EQ(transport->connection_stats().idle, 0u);
  EXPECT_EQ(transport->connection_stats().open, 0u);
  Loop other;
  ASSERT_TRUE(other.run(client.post(server.url(), "{}")));
}

TEST(HttpClient, OneClientSharedByThreadsWithTheirOwnIoContexts) {
  TestHttpServer server;
  HttpClient client;
  constexpr int kThreads = 3, kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Loop loop;
      for (int i = 0; i < kCalls; ++i) ok += loop.run(client.post(server.url(), "{}")) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // Each thread reuses only the connection opened on its own executor.
  EXPECT_EQ(server.accepted_connections(), static_cast<std::size_t>(kThreads));
  EXPECT_TRUE(TestHttpServer::wait_until([&] { return server.open_connections() == 0; }));
}

// ---- event loops on several threads ----------------------------------------------------

// Two event loops share one client and two call slots: the calls of each loop are served with
// slots that the other loop's calls give back, and shedding asked on one loop closes the idle
// connections of both. The slot limit is 0 while calls line up, so that the line's order, not
// timing, decides who hands a slot to whom.
TEST(HttpClientLoops, HandSlotsToEachOtherAndShedEachOthersIdleConnections) {
  TestHttpServer server;
  server.set_handler([](const test_support::ReceivedRequest& r) { return Reply::json(r.body); });
  auto limits = std::make_shared<TransportLimits>(TransportLimits::Bounds{0, std::size_t{1} << 20});
  auto transport = std::make_shared<Transport>(Transport::from_descriptor_limit());
  HttpClientOptions opts = on(transport);
  opts.limits = limits;
  const HttpClient client(opts);
  const std::string url = server.url();  // outlives the calls
  LoopThread loops[2];
  const char* const names[2] = {"a", "b"};

  // Calls complete on their loop's thread; `done` publishes the recorded outcomes.
  struct Outcome {
    int loop;
    std::string body;
    Result result;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;  // guarded by mu
  std::atomic<std::size_t> done{0};
  std::deque<std::string> bodies;  // stable addresses: the calls hold views of them
  auto start = [&](int loop, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string& body =
          bodies.emplace_back(fmt::format(R"({{"loop":"{}","call":{}}})", names[loop], bodies.size()));
      boost::asio::post(loops[loop].io, [&, loop, view = std::string_view(body)] {
        boost::asio::co_spawn(loops[loop].io, client.post(url, view), [&, loop, view](std::exception_ptr, Result r) {
          {
            std::lock_guard lock(mu);
            outcomes.push_back({loop, std::string(view), std::move(r)});
          }
          ++done;
        });
      });
    }
  };
  const auto waiting = [&](std::size_t n) {
    return TestHttpServer::wait_until([&] { return limits->calls().waiting() == n; }, 30s);
  };

  // Each phase: `first` lines up two calls, then the other loop two; two slots are opened at
  // once, both to `first`. The other loop's first call is then served with a slot given back by
  // `first`, whichever of its calls ends first.
  std::size_t expected = 0;
  for (int first : {0, 1}) {
    SCOPED_TRACE(names[first]);
    limits->calls().set_limit(0);
    start(first, 2);
    ASSERT_TRUE(waiting(2));
    start(1 - first, 2);
    ASSERT_TRUE(waiting(4));
    limits->calls().set_limit(2);
    expected += 4;
    ASSERT_TRUE(TestHttpServer::wait_until([&] { return done == expected; }, 30s));
    ASSERT_TRUE(TestHttpServer::wait_until([&] { return limits->calls().in_use() == 0; }, 30s));
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(outcomes.size(), 8u);
    for (const auto& o : outcomes) {
      ASSERT_TRUE(o.result) << o.body << ": " << o.result.error().message();
      EXPECT_EQ(o.result->body, o.body);
      EXPECT_NE(o.body.find(fmt::format(R"("loop":"{}")", names[o.loop])), std::string::npos) << o.body;
    }
  }

  // Every connection is idle now, at most two per loop (never more than two calls at once).
  const std::size_t opened = server.accepted_connections();
  EXPECT_GE(opened, 2u);
  EXPECT_LE(opened, 4u);
  EXPECT_EQ(client.idle_connections(), opened);
  EXPECT_EQ(transport->connection_stats().idle, opened);
  EXPECT_EQ(transport->connection_stats().open, opened);

  // Asked on loop a, while both loops hold idle connections.
  boost::asio::post(loops[0].io, [] { shed_idle_connections(); });
  EXPECT_TRUE(TestHttpServer::wait_until([&] {
    const auto stats = transport->connection_stats();
    return stats.open == 0 && stats.idle == 0 && server.open_connections() == 0;
  }, 30s));
  EXPECT_EQ(client.idle_connections(), 0u);
  EXPECT_EQ(transport->connection_stats().open, 0u);
  EXPECT_EQ(transport->connection_stats().idle, 0u);
  EXPECT_EQ(server.open_connections(), 0u);

  // Each loop opens one fresh connection afterwards.
  start(0, 1);
  start(1, 1);
  ASSERT_TRUE(TestHttpServer::wait_until([&] { return done == expected + 2; }, 30s));
  std::lock_guard lock(mu);
  for (std::size_t i = expected; i < outcomes.size(); ++i) {
    ASSERT_TRUE(outcomes[i].result) << outcomes[i].result.error().message();
    EXPECT_EQ(outcomes[i].result->body, outcomes[i].body);
  }
  EXPECT_EQ(server.accepted_connections(), opened + 2);
}

// ---- TLS -------------------------------------------------------------------------------

// Made once per process: the TLS context reads the trust store once, at its first use.
struct TestCertificates {
  TestCertificates() {
    // Must precede the first TLS use in this process.
    setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
    good = pki.issue("good", "IP:127.0.0.1,DNS:localhost");
    wrong_ip = pki.issue("wrong-ip", "IP:127.0.0.2,DNS:other.test");
    untrusted = pki.self_signed("untrusted", "IP:127.0.0.1,DNS:localhost");
  }
  test_support::TestPki pki;
  test_support::TlsFiles good, wrong_ip, untrusted;
};

class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static TestCertificates certificates;
    certs_ = &certificates;
    good_ = certs_->good;
    wrong_ip_ = certs_->wrong_ip;
    untrusted_ = certs_->untrusted;
  }
  static inline TestCertificates* certs_ = nullptr;
  static inline test_support::TlsFiles good_, wrong_ip_, untrusted_;
};

TEST_F(HttpsClient, VerifiesTheCertificateAgainstTheTrustStore) {
  struct Case {
    const char* name;
    test_support::TlsFiles files;
    bool by_name;
    bool ok;
    const char* error_text;
  };
  const Case cases[] = {
      {"trusted, by address", good_, false, true, ""},
      {"trusted, by name", good_, true, true, ""},
      {"untrusted issuer", untrusted_, false, false, "certificate verify failed"},
      {"address not in the certificate", wrong_ip_, false, false, "certificate verify failed"},
      {"name not in the certificate", wrong_ip_, true, false, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    TestHttpServer server(c.files);
    HttpClient client(with_timeout(10s));
    Loop loop;
    std::string url = c.by_name ? "https://localhost:" + std::to_string(server.port()) + "/"
                                : server.url();
    Result r = loop.run(client.post(url, R"({"x":1})"));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->status, 200u);
      auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].body, R"({"x":1})");
      // SNI carries host names only, never addresses.
      EXPECT_EQ(reqs[0].sni, c.by_name ? std::optional<std::string>("localhost") : std::nullopt);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), HttpError::Kind::Request) << c.name;
      EXPECT_NE(r.error().message().find(c.error_text), std::string::npos)
          << c.name << ": " << r.error().message();
      EXPECT_EQ(server.request_count(), 0u) << c.name;
    }
  }
}

TEST_F(HttpsClient, ReusesTheTlsConnection) {
  TestHttpServer server(good_);
  HttpClient client;
  Loop loop;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.run(client.post(server.url(), "{}")));
  EXPECT_EQ(server.accepted_connections(), 1u);
}

}  // namespace
}  // namespace http_client

namespace http_client {
namespace {

// A transport of the test's own with the bounds of the process's but those given.
std::shared_ptr<Transport> narrow_transport(std::optional<std::size_t> calls, std::optional<std::size_t> bytes) {
  auto bounds = Transport::from_descriptor_limit();
  bounds.calls_in_flight = calls.value_or(bounds.calls_in_flight);
  bounds.reply_bytes = bytes.value_or(bounds.reply_bytes);
  return std::make_shared<Transport>(bounds);
}

// Calls beyond the transport's bound wait for a slot: never more connections in use at once,
// every call served; a call whose time runs out while waiting fails before any I/O.
TEST(HttpClientBounds, CallsInFlightAreBoundedOverTheTransport) {
  const auto transport = narrow_transport(2, std::nullopt);
  TestHttpServer server;
  Reply slow = Reply::json("{}");
  slow.delay = 100ms;
  server.set_default_reply(slow);
  HttpClient client(on(transport));
  Loop loop;
  const std::string url = server.url();  // outlives the calls
  std::size_t done = 0, ok = 0, most_open = 0;
  for (int i = 0; i < 6; ++i) {
    boost::asio::co_spawn(loop.io, client.post(url, "{}"), [&](std::exception_ptr, Result r) {
      ++done;
      ok += r.has_value();
    });
  }
  loop.run_until([&] {
    most_open = std::max(most_open, server.open_connections());
    return done == 6;
  }, 10s);
  EXPECT_EQ(ok, 6u);
  EXPECT_LE(most_open, 2u);
  EXPECT_LE(server.accepted_connections(), 2u);  // waiting calls take the connections given back

  HttpClientOptions opts = on(transport);
  opts.timeout = 300ms;
  HttpClient hurried(opts);
  Reply stuck = Reply::json("{}");
  stuck.delay = 3s;
  server.set_default_reply(stuck);
  std::vector<Result> results;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(loop.io, hurried.post(url, "{}"),
                          [&](std::exception_ptr, Result r) { results.push_back(std::move(r)); });
  }
  loop.run_until([&] { return results.size() == 3; }, 10s);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_timeout()) << r.error().message();
  }
}

// Reply bytes being read at once are bounded over the transport: a call that would pass the
// bound fails as a body error; the bytes are given back when calls end.
TEST(HttpClientBounds, BufferedReplyBytesAreBoundedOverTheTransport) {
  const auto transport = narrow_transport(std::nullopt, 200 * 1024);
  TestHttpServer server;
  Reply big = Reply::json(std::string(150 * 1024, 'x'));
  big.split_at = 120 * 1024;  // each call holds about 128 KiB while the rest is delayed
  big.split_pause = 400ms;
  server.set_default_reply(big);
  HttpClient client(on(transport));
  Loop loop;
  const std::string url = server.url();  // outlives the calls
  std::vector<Result> results;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(loop.io, client.post(url, "{}"),
                          [&](std::exception_ptr, Result r) { results.push_back(std::move(r)); });
  }
  loop.run_until([&] { return results.size() == 3; }, 10s);
  ASSERT_EQ(results.size(), 3u);
  std::size_t full = 0;
  for (const auto& r : results) {
    if (r) continue;
    EXPECT_EQ(r.error().kind(), HttpError::Kind::Body);
    EXPECT_NE(r.error().message().find("reply buffers of the process are full"), std::string::npos)
        << r.error().message();
    ++full;
  }
  EXPECT_GE(full, 1u);
  EXPECT_LE(full, 2u);  // the first reader always fits
  // Everything was given back: one call alone fits again.
  Result again = loop.run(client.post(server.url(), "{}"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body.size(), 150u * 1024);
}

// The reply budget is charged by the bytes received, and each client keeps its fair share: a
// server that declares large bodies and sends them slowly holds only what it sent, and one
// that sends large bodies fast is refused beyond its share once the budget is full, while a
// client whose replies fit its share is never refused.
TEST(HttpClientBounds, AClientWithinItsShareIsNeverRefused) {
  const auto transport = narrow_transport(std::nullopt, 64 * 1024);  // two clients: 32 KiB each
  const struct Case {
    const char* name;
    std::size_t body, split_at;
    std::chrono::milliseconds pause;
    // Some of the other server's calls are refused (nullopt: either way; the dripped bodies
    // all come at once in the end, past the bound).
    std::optional<bool> other_refused;
    // The bytes held over the transport while the replies are held, at most.
    std::optional<std::size_t> held_at_most;
  } cases[] = {
      // What was received: the heads and a few body bytes, not the declared lengths.
      {"a server that drips its declared 60 KiB", 60 * 1024, 160, 1500ms, std::nullopt, 8 * 1024},
      {"a server that holds 8 x 30 KiB", 40 * 1024, 30 * 1024, 1000ms, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer other_server;
    Reply held = Reply::json(std::string(c.body, ' ') + "{}");
    held.split_at = c.split_at;
    held.split_pause = c.pause;
    other_server.set_default_reply(held);
    TestHttpServer honest_server;
    honest_server.set_default_reply(Reply::json(std::string(20 * 1024, ' ') + "{}"));
    HttpClient other(on(transport)), honest(on(transport));
    Loop loop;
    const std::string other_url = other_server.url();  // outlives the calls
    std::vector<Result> held_results;
    for (int i = 0; i < 8; ++i) {
      boost::asio::co_spawn(loop.io, other.post(other_url, "{}"),
                            [&](std::exception_ptr, Result r) { held_results.push_back(std::move(r)); });
    }
    loop.run_until([&] { return other_server.request_count() == 8 || held_results.size() == 8; }, 10s);
    if (c.held_at_most) {
      loop.run_until([] { return false; }, 200ms);  // the first parts arrive
      EXPECT_TRUE(held_results.empty()) << "no dripping call is refused";
      EXPECT_LE(transport->limits()->reply_bytes_held(), *c.held_at_most);
    }
    // While the other server's replies are held: 20 KiB replies, one at a time, within the share.
    for (int i = 0; i < 5; ++i) {
      Result r = loop.run(honest.post(honest_server.url(), "{}"));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body.size(), 20u * 1024 + 2);
    }
    EXPECT_LT(held_results.size(), 8u) << "the held replies were still being read";
    loop.run_until([&] { return held_results.size() == 8; }, 10s);
    ASSERT_EQ(held_results.size(), 8u);
    std::size_t refused = 0;
    for (const auto& r : held_results) {
      if (r) continue;
      EXPECT_NE(r.error().message().find("reply buffers of the process are full"), std::string::npos)
          << r.error().message();
      ++refused;
    }
    if (c.other_refused) {
      EXPECT_EQ(refused > 0, *c.other_refused) << refused;
    }
  }
}

// Out of descriptors: a call that cannot open a socket fails by itself, before any reply (after
// giving up idle connections and trying once more); the calls that got one go on.
TEST(HttpClientBounds, ACallWithoutADescriptorFailsAlone) {
  const auto transport = narrow_transport(8, std::nullopt);  // every call holds a connection at once
  Loop loop;                                                 // its own descriptors first
  // Connections complete in the listener's backlog; nothing is ever answered.
  boost::asio::ip::tcp::acceptor listener(loop.io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listener.listen(64);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  HttpClientOptions opts = on(transport);
  opts.timeout = 300ms;
  HttpClient client(opts);

  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_now + 2;  // room for a few sockets (the count included its own descriptor)
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Result> results;
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(loop.io, client.post(url, "{}"), [&](std::exception_ptr, Result r) { results.push_back(std::move(r)); });
  }
  loop.run_until([&] { return results.size() == 8; }, 10s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(results.size(), 8u);
  std::size_t no_socket = 0, timed_out = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().before_head()) << r.error().message();
    if (r.error().message().find("Too many open files") != std::string::npos) ++no_socket;
    if (r.error().is_timeout()) ++timed_out;
  }
  EXPECT_GE(no_socket, 1u);
  EXPECT_GE(timed_out, 1u);
  EXPECT_EQ(no_socket + timed_out, 8u);
}

// The body cap can be set per call; the client's applies otherwise.
TEST(HttpClientBounds, PerCallBodyLimit) {
  TestHttpServer server;
  server.set_default_reply(Reply::json(std::string(5000, 'x')));
  HttpClient client;
  Loop loop;
  const auto url = *HttpUrl::parse(server.url());
  Result capped = loop.run(client.post(url, "{}", "application/json", ReadBody::Always, CallLimits{4096, std::nullopt}));
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().message().find("exceeds 4096 bytes"), std::string::npos) << capped.error().message();
  Result whole = loop.run(client.post(url, "{}", "application/json", ReadBody::Always, CallLimits{}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 5000u);
}

}  // namespace
}  // namespace http_client
