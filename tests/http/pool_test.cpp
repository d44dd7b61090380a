// Idle connections kept per client, per event loop and per transport: which call may take
// which connection, and who closes them.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/transport.hpp"
#include "loop.hpp"
#include "loop_thread.hpp"
#include "test_http_server.hpp"

namespace http_client {
namespace {

using namespace std::chrono_literals;
using test_support::Loop;
using test_support::LoopThread;
using test_support::TestHttpServer;
using Result = boost::system::result<HttpResponse, HttpError>;

HttpClientOptions on(const std::shared_ptr<Transport>& transport, std::size_t max_idle = 32) {
  HttpClientOptions o;
  o.transport = transport;
  o.max_idle_connections = max_idle;
  return o;
}

// Two event loops run in turn by this thread, three clients of one transport to one server: a
// call takes only an idle connection of its own client opened on its own loop, and a client
// keeps at most max_idle_connections over all its loops.
TEST(HttpClientPool, AnIdleConnectionServesOnlyItsClientOnItsLoop) {
  TestHttpServer server;
  auto transport = std::make_shared<Transport>(Transport::from_descriptor_limit());
  HttpClient clients[3] = {HttpClient(on(transport)), HttpClient(on(transport)), HttpClient(on(transport, 1))};
  Loop loops[2];
  const struct Step {
    const char* what;
    int client, loop;
    std::size_t accepted;  // connections the server accepted so far
  } steps[] = {
      {"the first call", 0, 0, 1},
      {"the same client on the other loop", 0, 1, 2},
      {"another client on the first loop", 1, 0, 3},
      {"each reuses its own", 0, 0, 3},
      {"", 0, 1, 3},
      {"", 1, 0, 3},
      {"the second client on the second loop", 1, 1, 4},
      {"a client that keeps one idle connection", 2, 0, 5},
      {"its second loop's connection is closed after the call", 2, 1, 6},
      {"so that loop opens another", 2, 1, 7},
      {"the first loop's is kept", 2, 0, 7},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    Result r = loops[s.loop].run(clients[s.client].post(server.url(), "{}"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(server.accepted_connections(), s.accepted);
  }
  EXPECT_EQ(clients[0].idle_connections(), 2u);
  EXPECT_EQ(clients[1].idle_connections(), 2u);
  EXPECT_EQ(clients[2].idle_connections(), 1u);
  EXPECT_EQ(transport->connection_stats().idle, 5u);
  EXPECT_TRUE(TestHttpServer::wait_until([&] { return server.open_connections() == 5; }));
}

// A client used from two event loops on threads of their own leaves idle connections on both;
// dropping its last handle closes them all, each on its own loop.
TEST(HttpClientLoops, DroppingTheLastHandleClosesIdleConnectionsOnEveryLoop) {
  TestHttpServer server;
  auto transport = std::make_shared<Transport>(Transport::from_descriptor_limit());
  std::optional<HttpClient> client(std::in_place, on(transport));
  const std::string url = server.url();  // outlives the calls
  LoopThread loops[2];
  for (auto& loop : loops) {
    Result r = loop.run(client->post(url, "{}"));
    ASSERT_TRUE(r) << r.error().message();
  }
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(client->idle_connections(), 2u);
  EXPECT_EQ(transport->connection_stats().idle, 2u);

  client.reset();
  EXPECT_TRUE(TestHttpServer::wait_until([&] {
    const auto stats = transport->connection_stats();
    return stats.open == 0 && stats.idle == 0 && server.open_connections() == 0;
  }, 10s));
  EXPECT_EQ(transport->connection_stats().open, 0u);
  EXPECT_EQ(server.open_connections(), 0u);
}

// Each transport keeps its own call slots, idle bound and counts: a transport with no free
// slot makes only its own clients wait, and its connections are not counted by the other.
TEST(HttpTransport, TwoTransportsKeepTheirOwnBoundsAndCounts) {
  TestHttpServer server;
  // No call slot until the test gives one, and no idle connection kept.
  auto narrow = std::make_shared<Transport>(Transport::Bounds{0, std::size_t{1} << 20, 0});
  auto wide = std::make_shared<Transport>(Transport::from_descriptor_limit());
  HttpClient waiting(on(narrow)), served(on(wide));
  Loop loop;
  const std::string url = server.url();  // outlives the calls
  std::optional<Result> waited;
  boost::asio::co_spawn(loop.io, waiting.post(url, "{}"), [&](std::exception_ptr, Result r) { waited = std::move(r); });
  loop.run_until([&] { return narrow->limits()->calls().waiting() == 1; }, 10s);
  ASSERT_EQ(narrow->limits()->calls().waiting(), 1u);

  Result r = loop.run(served.post(url, "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(waited) << "still waiting for a slot of its own transport";
  EXPECT_EQ(wide->connection_stats().open, 1u);
  EXPECT_EQ(wide->connection_stats().idle, 1u);
  EXPECT_EQ(narrow->connection_stats().open, 0u);

  narrow->limits()->calls().set_limit(1);
  loop.run_until([&] { return waited.has_value() && narrow->connection_stats().open == 0; }, 10s);
  ASSERT_TRUE(waited);
  ASSERT_TRUE(*waited) << waited->error().message();
  EXPECT_EQ(server.accepted_connections(), 2u);
  // Its connection was closed at its transport's idle bound, not kept within the other's.
  EXPECT_EQ(waiting.idle_connections(), 0u);
  EXPECT_EQ(narrow->connection_stats().open, 0u);
  EXPECT_EQ(narrow->connection_stats().idle, 0u);
  EXPECT_EQ(wide->connection_stats().idle, 1u);
}

}  // namespace
}  // namespace http_client
