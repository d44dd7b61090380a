// The HTTP surface of a running service: routes, bodies, limits and connection handling.
#include <csignal>

#include "service/openapi.hpp"
#include "service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

// Sends HTTP requests to one running service and checks the status, headers, body and connection
// state that come back. The suite starts a single instance before its first test and stops it
// after the last, and the tests reach it through the shared static pointer, so they must leave it
// running and must not depend on one another's order. Tests of routes and bodies make one-off
// requests through harness::http_request. Tests of reuse, closing, limits and timeouts write raw
// bytes on a harness::Connection, where replies are read in the order the requests were sent.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new Running(start_service()); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static std::uint16_t port() { return service_->port; }
  static Running* service_;
};
Running* ServerTest::service_ = nullptr;

TEST_F(ServerTest, HealthBodyIsExact) {
  // The second target shows that a query string takes no part in matching the route.
  for (const char* target : {"/health", "/health?probe=1"}) {
    auto r = harness::http_request(port(), "GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, R"({"status":"ok","service":"signature-service"})");
  }
}

TEST_F(ServerTest, AbsoluteFormTargetsRouteByTheirPath) {
  const std::string authority = "127.0.0.1:" + std::to_string(port());
  // The scheme matches in either case and may be http or https, while ftp gives 404 even for a
  // known path. The host is not compared with the listening address: example.invalid still reaches
  // /health.
  const std::pair<std::string, int> cases[] = {
      {"http://" + authority + "/health", 200},
      {"HTTP://" + authority + "/health?probe=1", 200},
      {"https://example.invalid/health", 200},
      {"http://" + authority, 404},  // the path is "/"
      {"http://" + authority + "/healthz", 404},
      {"ftp://" + authority + "/health", 404},
  };
  for (const auto& [target, status] : cases) {
    auto r = harness::http_request(port(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
  }
}

TEST_F(ServerTest, RouteTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // True when the reply must carry "allow: GET"; false expects an empty value for that header.
    bool allow_get;
  };
  // The path is judged before the method: DELETE on an unknown path is 404, and only a known path
  // with the wrong method is 405. Paths match exactly, including case and trailing slash, so
  // /swagger-ui is 404 although /swagger-ui/ exists. HEAD is refused like any other method and
  // does not fall back to GET.
  const Case cases[] = {
      {"GET", "/healthz", 404, false},
      {"GET", "/Health", 404, false},
      {"GET", "/health/", 404, false},
      {"GET", "/", 404, false},
      {"GET", "/swagger-ui", 404, false},
      {"DELETE", "/nowhere", 404, false},
      {"POST", "/health", 405, true},
      {"HEAD", "/health", 405, true},
      {"PUT", "/intent-signature", 405, true},
      {"POST", "/merkle-root-update-signature", 405, true},
      {"GET", "/swagger-ui/no-such-file.js", 404, false},
      {"GET", "/api-docs/openapi.json/", 404, false},
      {"POST", "/swagger-ui/", 405, true},
      {"POST", "/api-docs/openapi.json", 405, true},
  };
  for (const auto& c : cases) {
    auto r = harness::http_request(port(), c.method, c.target);
    ASSERT_TRUE(r) << c.method << ' ' << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << ' ' << c.target;
    EXPECT_EQ(r->body, "") << c.method << ' ' << c.target;
    EXPECT_EQ(r->header("allow"), c.allow_get ? "GET" : "") << c.method << ' ' << c.target;
  }
}

TEST_F(ServerTest, MalformedQueriesAreRefusedInPlainText) {
  const std::string variants = ", expected one of `Withdrawal`, `Swap`, `RequestInvalidation`";
  struct Case {
    std::string query, text;
  };
  // The rows also fix which error wins. With both fields absent, request_pda is the one reported.
  // A bad request_type is reported even when request_pda is absent, as in the last row, where
  // %E2%9C%93 must come back decoded to its three UTF-8 bytes.
  const Case cases[] = {
      {"", "missing field `request_pda`"},
      {"?request_type=Swap", "missing field `request_pda`"},
      {"?request_pda=ABC", "missing field `request_type`"},
      {"?request_pda=ABC&request_type=swap", "unknown variant `swap`" + variants},
      {"?request_pda=A&request_pda=B&request_type=Swap", "duplicate field `request_pda`"},
      {"?request_type=Swap&request_type=Swap&request_pda=A", "duplicate field `request_type`"},
      {"?request_type=%E2%9C%93", "unknown variant `\xE2\x9C\x93`" + variants},
  };
  for (const auto& c : cases) {
    auto r = harness::http_request(port(), "GET", "/intent-signature" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 400) << c.query;
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, "Query deserialize error: " + c.text);
  }
}

TEST_F(ServerTest, SignatureRoutesAnswerThatTheEpochIsNotKnownYet) {
  const std::string body = R"({"error":"Current epoch not available. Service is still initializing."})";
  // The empty request_pda is deliberate: a field that is present but empty passes query parsing
  // and gets the epoch error, not a 400.
  for (const char* target : {"/intent-signature?request_pda=ABC&request_type=Swap",
                             "/intent-signature?request_pda=&request_type=Withdrawal",
                             "/merkle-root-update-signature"}) {
    auto r = harness::http_request(port(), "GET", target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 500) << target;
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->body, body) << target;
  }
}

TEST_F(ServerTest, ServesTheApiDocumentAndTheSwaggerUi) {
  auto doc = harness::http_request(port(), "GET", "/api-docs/openapi.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(doc->header("content-type"), "application/json");
  // Byte for byte the document that the OpenApi tests compare with the contract.
  EXPECT_EQ(doc->body, service::serialize_document(service::openapi_document()));

  auto page = harness::http_request(port(), "GET", "/swagger-ui/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("swagger-initializer.js"), std::string::npos);
  auto init = harness::http_request(port(), "GET", "/swagger-ui/swagger-initializer.js?v=1");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  // The quotes are part of the search, so the path must appear as a complete string literal in the
  // script.
  EXPECT_NE(init->body.find("\"/api-docs/openapi.json\""), std::string::npos);
  auto bundle = harness::http_request(port(), "GET", "/swagger-ui/swagger-ui-bundle.js");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 200);
  EXPECT_GT(bundle->body.size(), 100000u);
  // Comparing with the announced length catches a cut-off transfer. std::stoul throws if the
  // header is missing, which fails the test too.
  EXPECT_EQ(bundle->body.size(), std::stoul(bundle->header("content-length")));
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  harness::Connection c(port());
  ASSERT_TRUE(c.connected());
  // Both requests go out in one write, before any reply is read. The service must answer them in
  // order, and the 404 must not end the connection, since a third request follows on it.
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\nGET /nope HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto first = c.read_reply();
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 404);
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
  auto third = c.read_reply();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->header("connection"), "close");
  EXPECT_TRUE(c.wait_closed(2s));
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    harness::Connection c(port());
    ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.wait_closed(2s));
  }
  harness::Connection c(port());
  ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("connection"), "keep-alive");
  // Only an answer is required here: getting one shows that the connection outlived the first
  // HTTP/1.0 reply.
  ASSERT_TRUE(c.send("GET /health HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(c.read_reply());
}

TEST_F(ServerTest, BadRequestsGetAnErrorStatusAndAClose) {
  struct Case {
    std::string bytes;
    int status;
  };
  // The 413 has to come from the content-length alone, because no body byte is ever sent. It also
  // takes precedence over the 405 that a POST to /health gets with a small body.
  const Case cases[] = {
      {"NOT-HTTP\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nbad header line\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nx-big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"POST /health HTTP/1.1\r\ncontent-length: 2000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection, as the service closes it after the error.
    harness::Connection conn(port());
    ASSERT_TRUE(conn.send(c.bytes));
    auto r = conn.read_reply();
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.wait_closed(2s));
  }
}

TEST_F(ServerTest, ABodyOnAKnownPathIsReadAndDropped) {
  harness::Connection c(port());
  // If the five body bytes were left unread, the next request would start with "helloGET" and the
  // second reply would not be 200.
  ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello"
                     "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto first = c.read_reply();
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 405);
  EXPECT_EQ(second->status, 200);
}

TEST_F(ServerTest, SilentConnectionIsClosedAfterTheHeadTimeout) {
  harness::Connection c(port());
  ASSERT_TRUE(c.connected());
  EXPECT_FALSE(c.wait_closed(3s));  // still open well inside the 5 s limit
  // This wait starts about 3 s in, so it runs to about 9 s after connecting and leaves some 4 s of
  // slack past the limit.
  EXPECT_TRUE(c.wait_closed(6s));
}

}  // namespace
}  // namespace service_test
