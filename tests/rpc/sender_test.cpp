/*
 * Checks how a JSON-RPC call becomes HTTP requests and comes back as a result or a typed error:
 * ids, bodies, headers, retries after status 429, time-outs, cancellation, reply size limits and
 * statistics. The usual test sets replies on a TestHttpServer, runs the send coroutine on a Loop,
 * then compares the outcome with the requests the server recorded. Replies are set before the call
 * that consumes them; queued ones go out in order, while a default reply answers alike every time.
 * The closing tests put RpcClient on top, which reads the result as a C++ type and attaches the
 * request to its errors.
 */
#include "rpc/sender.hpp"

#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "loop.hpp"
#include "rpc/client.hpp"
#include "rpc/observer.hpp"
#include "test_http_server.hpp"

namespace rpc {
namespace {

using namespace std::chrono_literals;
using test_support::Loop;
using test_support::Reply;
using test_support::TestHttpServer;

// With nullopt the header is left off, which makes the sender fall back to its 500 ms pause.
// Passing "0" gives a retry without waiting, so tests about retry counts stay quick.
Reply too_many(std::optional<std::string> retry_after) {
  Reply r;
  r.status = 429;
  if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
  return r;
}

// (result::error() returns a copy, so nothing here may point into it.)
HttpError http_error(const SendResult& r) {
  // The named copy keeps the pointer from get_if valid until the return statement copies the
  // HttpError out. Any other kind of error throws, which fails the test instead of dereferencing
  // null.
  ClientError e = r.error();
  const HttpError* h = e.kind().get_if<HttpError>();
  if (h == nullptr) throw std::runtime_error("not an HttpClient error: " + to_string(e));
  return *h;
}

// Captures the log lines written while it lives (debug level for the transport).
class LogCapture {
 public:
  // The filter is set first because the transport's lines are written at debug level. GoogleTest
  // allows one stdout capture at a time, so two of these objects must not overlap.
  LogCapture() {
    logging::init(logging::Filter::parse("korvax_rpc_client=debug"), false);
    testing::internal::CaptureStdout();
  }
  // Ends the capture and puts the empty filter back, so call it once per object, after the calls
  // whose log is wanted. Text after the last newline is dropped.
  std::vector<std::string> lines() {
    std::string out = testing::internal::GetCapturedStdout();
    logging::init(logging::Filter::parse(""), false);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(out.substr(start, nl - start));
    return lines;
  }
};

// A value counts only when it is plain digits, with at most one leading plus, and below 120
// seconds. So "119" pauses 119 s, while "120", signs, spaces, fractions, dates and a missing
// header all give the default of 500 ms.
TEST(RetryAfter, PauseFollowsTheHeaderValue) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds pause;
  };
  // Two entries pass an explicit length of 2 to hold odd bytes next to a digit. The "\x01" literal
  // is split from the "3" because a hex escape takes every hex digit that follows, and "\x013"
  // would be one character.
  const Case cases[] = {
      {"3", 3s},
      {"119", 119s},
      {"0", 0ms},
      {"+7", 7s},
      {"0003", 3s},
      {"120", 500ms},
      {"18446744073709551615", 500ms},  // u64 max: reads, but not below 120
      {"18446744073709551616", 500ms},  // overflow
      {std::nullopt, 500ms},
      {"", 500ms},
      {"+", 500ms},
      {"-1", 500ms},
      {"++3", 500ms},
      {" 3", 500ms},
      {"3 ", 500ms},
      {"3s", 500ms},
      {"1.5", 500ms},
      {"soon", 500ms},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {std::string("3\x80", 2), 500ms},
      {std::string("\x01" "3", 2), 500ms},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    // The view points into the case's own string, which outlives the call. An empty optional
    // stands for a missing header, which is a different input from an empty value.
    if (c.value) v = *c.value;
    EXPECT_EQ(rate_limit_pause(v), c.pause) << (c.value ? *c.value : "<absent>");
  }
  // The limit of 120 belongs to rate_limit_pause alone: parsing accepts the whole unsigned 64-bit
  // range, up to its largest value.
  EXPECT_EQ(parse_retry_after("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_retry_after("\t"), std::nullopt);
}

// The same pair is checked on the wire in the next test, so a version change has to touch both.
TEST(HttpSender, DefaultHeadersAreTheClientTagAndVersion) {
  auto headers = HttpSender::default_headers();
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].name, "korvax-client");
  EXPECT_EQ(headers[0].value, "cpp/2.1.6");
}

// No reply is queued here, as the server's initial default is enough for a call to succeed. Two
// senders share one server to show that the id counter belongs to the sender and not to the
// process.
TEST(HttpSender, IdsStartAtZeroPerSenderAndBodiesAreCompact) {
  TestHttpServer server;
  auto a = HttpSender::new_with_timeout(server.url(), 30s);
  auto b = HttpSender::new_with_timeout(server.url(), 30s);
  EXPECT_EQ(a->url(), server.url());
  Loop loop;
  ASSERT_TRUE(loop.run(a->send(RpcRequest::GetClusterNodes, nullptr)));
  boost::json::array params{CommitmentConfig::finalized().to_json()};
  ASSERT_TRUE(loop.run(a->send(RpcRequest::GetEpochInfo, params)));
  ASSERT_TRUE(loop.run(b->send(RpcRequest::custom("anyMethod"), boost::json::array{"x", 1})));

  // Requests are recorded in order of arrival. The first two come from sender a with ids 0 and 1,
  // the third from sender b, which starts again at 0. Null parameters are sent as "params":null
  // and not left out.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"jsonrpc":"2.0","id":0,"method":"getClusterNodes","params":null})");
  EXPECT_EQ(reqs[1].body,
            R"({"jsonrpc":"2.0","id":1,"method":"getEpochInfo","params":[{"commitment":"finalized"}]})");
  EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":0,"method":"anyMethod","params":["x",1]})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("korvax-client"), "cpp/2.1.6");
  }
}

// Each thread runs its own Loop, so the sender and its counters are the only client state the
// threads share.
TEST(HttpSender, ConcurrentCallsGetDistinctIds) {
  TestHttpServer server;
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  constexpr int kThreads = 2, kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Loop loop;
      // A plain int is enough, since the completion handlers run on the thread that drives this
      // Loop and that same thread reads the count.
      int done = 0;
      for (int i = 0; i < kPerThread; ++i) {
        boost::asio::co_spawn(loop.io, sender->send(RpcRequest::GetSlot, nullptr),
                              [&](std::exception_ptr, SendResult) { ++done; });
      }
      loop.run_until([&] { return done == kPerThread; }, 30s);
    });
  }
  // Joining comes before the requests and statistics are read, so no call is still in flight when
  // they are compared.
  for (auto& th : threads) th.join();
  // With 2 threads of 25 calls there must be 50 different ids. A set of size 50 whose largest
  // member is 49 can only be 0 to 49, so this rules out gaps as well as duplicates.
  std::set<std::uint64_t> ids;
  for (const auto& r : server.requests())
    ids.insert(boost::json::parse(r.body).at("id").to_number<std::uint64_t>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));
  EXPECT_EQ(sender->get_transport_stats().request_count, static_cast<std::uint64_t>(kThreads * kPerThread));
}

// The first call uses up id 0, so the retried call has id 1. A retry that took a fresh id would
// show up as 2 or 3 in the later bodies.
TEST(HttpSender, RetriesRepeatTheIdAndTheBodyByteForByte) {
  TestHttpServer server;
  server.enqueue(Reply::json(R"({"result":"first"})"));
  server.enqueue(too_many("0"));
  server.enqueue(too_many("0"));
  server.enqueue(Reply::json(R"({"result":"second"})"));
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  ASSERT_TRUE(loop.run(sender->send(RpcRequest::GetHealth, nullptr)));
  auto r = loop.run(sender->send(RpcRequest::GetBalance, boost::json::array{"abc"}));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->value(), "second");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getBalance","params":["abc"]})");
  EXPECT_EQ(reqs[2].body, reqs[1].body);
  EXPECT_EQ(reqs[3].body, reqs[1].body);
  // Four HTTP requests count as two, because the statistics count calls and not attempts. Both
  // pauses were 0, so the rate-limited time stays exactly zero.
  auto stats = sender->get_transport_stats();
  EXPECT_EQ(stats.request_count, 2u);
  EXPECT_EQ(stats.total_rate_limited, 0ns);
}

TEST(HttpSender, BodyOfATooManyRequestsReplyIsNotRead) {
  TestHttpServer server;
  Reply endless;  // announces a large body and never sends it
  // The body announces 1000000 bytes but holds two. The retry therefore needs a new connection: on
  // the old one, the rest of the body would have to arrive before the next reply could begin.
  endless.raw = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 0\r\nContent-Length: 1000000\r\n\r\nxx";
  server.enqueue(endless);
  server.enqueue(Reply::json(R"({"result":true})"));
  auto sender = HttpSender::new_with_timeout(server.url(), 5s);
  Loop loop;
  auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->value(), true);
  // Reading that body would have ended in a time-out error instead.
  EXPECT_EQ(server.accepted_connections(), 2u) << "a connection with an unread body is not reused";
}

TEST(HttpSender, SixTooManyRequestsGiveFiveRetriesThenAStatusError) {
  TestHttpServer server;
  // A default reply, unlike a queued one, does not run out, so it is the sender's own limit that
  // ends the retries.
  server.set_default_reply(too_many("0"));
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  LogCapture capture;
  auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
  auto lines = capture.lines();

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), ErrorKind::Tag::HttpClient);
  EXPECT_FALSE(r.error().request()) << "the sender attaches no request";
  EXPECT_EQ(http_error(r).kind(), HttpError::Kind::Status);
  EXPECT_EQ(http_error(r).status(), 429u);
  EXPECT_EQ(to_string(r.error()), "HTTP status 429 Too Many Requests for url (" + server.url() + ")");
  // Six requests are the first attempt plus five retries.
  EXPECT_EQ(server.request_count(), 6u);

  // Five lines and not six: a line is written for each pause, and the last 429 is returned as the
  // error without one.
  ASSERT_EQ(lines.size(), 5u);
  // The count is lowered before the line is written, so the first line says 4 retries left and the
  // fifth says 0.
  for (int i = 0; i < 5; ++i) {
    std::string expected =
        " DEBUG korvax_rpc_client::http_sender: Too many requests: server responded with "
        "Response { url: \"" + server.url() + "\", status: 429, headers: {\"retry-after\": \"0\", "
        "\"content-length\": \"0\"} }, " + std::to_string(4 - i) + " retries left, pausing for 0ns";
    // Only the end of the line is compared, since its beginning is not fixed text for this test.
    // The size check must come first, or the subtraction below would wrap around for a short line.
    ASSERT_GE(lines[i].size(), expected.size());
    EXPECT_EQ(lines[i].substr(lines[i].size() - expected.size()), expected) << lines[i];
  }
}

TEST(HttpSender, RateLimitPausesAreRealAndCounted) {
  TestHttpServer server;
  server.enqueue(Reply::json(R"({"result":1})"));
  server.enqueue(too_many(std::nullopt));  // 500 ms
  server.enqueue(too_many("1"));           // 1 s
  server.enqueue(Reply::json(R"({"result":2})"));
  server.enqueue(Reply::json(R"({"result":3})"));
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  LogCapture capture;
  // The values in the replies match the loop counter, so each call is seen to get its own answer.
  // The second call consumes three replies: two 429s and then the success.
  for (int i = 1; i <= 3; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(r->value(), i);
    // Only the second call meets a 429, and its two pauses add up to 500 ms + 1 s = 1500 ms. The
    // check is a lower bound, because a timer may fire late but not early.
    if (i == 2) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
    }
  }
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("4 retries left, pausing for 500ms"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("3 retries left, pausing for 1s"), std::string::npos) << lines[1];
  // The rate-limited total is compared for equality, so it has to sum the pauses asked for and not
  // the time measured. The elapsed total is measured, hence only a lower bound.
  auto stats = sender->get_transport_stats();
  EXPECT_EQ(stats.request_count, 3u);
  EXPECT_EQ(stats.total_rate_limited, 1500ms);
  EXPECT_GE(stats.total_elapsed, 1500ms);
}

// When the time-out bounds the call whole (signer calls), a pause that would end after it is
// not taken: the call fails then with the 429's status error. Pauses that fit are taken, and
// with the time-out per attempt (the pollers' rule) they come on top of it.
TEST(HttpSender, AWholeCallTimeOutIsNotStretchedByRetryAfter) {
  // In the second case the pause equals the whole time-out, and the first attempt has already used
  // some of it, so the pause cannot fit. In the last case a 1 s pause is twice the 500 ms time-out
  // and is still taken, since there the limit covers one attempt.
  const struct Case {
    const char* name;
    RateLimitPolicy policy;
    const char* retry_after;
    std::chrono::milliseconds timeout;
    bool answered;  // else the 429's status error
    std::size_t requests;
  } cases[] = {
      {"a pause of 20 s in a 2 s call is not taken", RateLimitPolicy::WithinTimeout, "20", 2s, false, 1},
      {"a pause that ends at the deadline is not taken", RateLimitPolicy::WithinTimeout, "1", 1s, false, 1},
      {"a pause that fits is taken", RateLimitPolicy::WithinTimeout, "1", 5s, true, 2},
      {"no pause at all", RateLimitPolicy::WithinTimeout, "0", 1s, true, 2},
      {"per attempt, the pause comes on top", RateLimitPolicy::PerAttempt, "1", 500ms, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, because a case that gives up after the 429 leaves the second
    // reply in the queue.
    TestHttpServer server;
    server.enqueue(too_many(c.retry_after));
    server.enqueue(Reply::json(R"({"result":7})"));
    HttpClientOptions options;
    options.timeout = c.timeout;
    auto sender = HttpSender::new_with_options(server.url(), options, c.policy);
    Loop loop;
    const auto started = std::chrono::steady_clock::now();
    auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.answered) {
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(r->value(), 7);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(to_string(r.error()), "HTTP status 429 Too Many Requests for url (" + server.url() + ")");
      EXPECT_LT(took, c.timeout) << "it failed without waiting for the deadline";
    }
    // One request proves that no retry was sent; two prove that the pause was taken and the second
    // reply fetched.
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

// A call its caller cancels ends at once, whether it waits for the reply or pauses after a
// 429, and is counted as cancelled, not as the node's failure.
TEST(HttpSender, ACancelledCallEndsAtOnceAndIsCountedAsCancelled) {
  // Both cases would last about 20 s if left alone, one in the server's delay and the other in the
  // client's pause. That is far longer than the waits below.
  Reply slow = Reply::json(R"({"result":1})");
  slow.delay = 20s;
  const struct Case {
    const char* name;
    Reply reply;
  } cases[] = {{"waiting for the reply", slow}, {"pausing after a 429", too_many("20")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.set_default_reply(c.reply);
    auto sender = HttpSender::new_with_timeout(server.url(), 30s);
    Loop loop;
    // The signal reaches the coroutine through the slot bound to the completion handler, so it has
    // to stay alive until the call has ended.
    boost::asio::cancellation_signal cancel;
    std::optional<SendResult> result;
    boost::asio::co_spawn(loop.io, sender->send(RpcRequest::GetSlot, nullptr),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, SendResult r) {
                            result = std::move(r);
                          }));
    loop.run_until([&] { return server.request_count() == 1; }, 5s);
    // The server having seen the request does not mean the client has handled the answer. The
    // predicate stays false, so this runs the loop for the full 50 ms and lets the second case get
    // into its pause before the cancel.
    loop.run_until([] { return false; }, 50ms);
    // Emitted between two runs of the loop, on the thread that runs it, so it cannot race with the
    // call's handlers.
    cancel.emit(boost::asio::cancellation_type::terminal);
    // The 5 s limit is shorter than the 20 s waits. A call that ignored the cancel would leave the
    // result empty and fail the next check.
    loop.run_until([&] { return result.has_value(); }, 5s);
    ASSERT_TRUE(result) << "the call did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(classify(result->error()), CallOutcome::Cancelled) << to_string(result->error());
  }
}

// The 500 carries a valid JSON-RPC error and the 404 a valid result, yet neither shows up in the
// outcome: the status decides before the body's content counts.
TEST(HttpSender, NonSuccessStatusIsAnHttpErrorWhateverTheBody) {
  TestHttpServer server;
  server.enqueue(Reply::json(R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"boom"},"id":0})", 500));
  server.enqueue(Reply::json(R"({"jsonrpc":"2.0","result":1,"id":0})", 404));
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  auto r500 = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
  auto r404 = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
  ASSERT_FALSE(r500);
  ASSERT_FALSE(r404);
  EXPECT_EQ(http_error(r500).status(), 500u);
  EXPECT_EQ(to_string(r500.error()),
            "HTTP status 500 Internal Server Error for url (" + server.url() + ")");
  EXPECT_EQ(http_error(r404).status(), 404u);
  EXPECT_EQ(server.request_count(), 2u) << "no retry for statuses other than 429";
}

// After a 2xx: the body as JSON, then the "error" object or the "result".
TEST(HttpSender, ReplyShapes) {
  // Either result is set and the call must succeed, or it is empty and error_text must match in
  // full. When rpc_error is left empty, only the text and the kind of the error are checked.
  struct Case {
    std::string body;
    std::optional<std::string> result;  // compact JSON of the result, when a success
    std::string error_text;             // display text of the error, otherwise
    std::optional<RpcError> rpc_error;  // the exact RpcError, when one is expected
  };
  using RE = RpcError::RpcResponseError;
  using D = RpcResponseErrorData;
  // The expected reading of a preflight failure with an "err" and an empty "logs" list. The logs
  // are set to an empty vector because a list that is present but empty differs from one that is
  // absent.
  RpcSimulateTransactionResult sim_with_err;
  sim_with_err.err = TransactionError::instruction_error(0, InstructionError::custom(1));
  sim_with_err.logs = std::vector<std::string>{};
  // An "error" that is an object wins even over a "result"; any other "error" is ignored, and a
  // missing result reads as null. The reply's id is not compared: 99 passes. Data that does not
  // fit its code is dropped while the error is kept, so numSlotsBehind -1 gives empty data, but {}
  // gives NodeUnhealthy without a number. Quoted errors are serialized again from the parsed
  // value, hence 1.5E0 and the last of two codes.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","result":5,"id":99})", "5", "", {}},
      {"null", "null", "", {}},
      {R"({"jsonrpc":"2.0","id":0})", "null", "", {}},
      {"[1,2]", "null", "", {}},
      {"7", "null", "", {}},
      {R"({"error":null,"result":1})", "1", "", {}},
      {R"({"error":"boom","result":1})", "1", "", {}},
      {R"({"error":[1],"result":{"a":[true]}})", R"({"a":[true]})", "", {}},
      {R"({"error":5})", "null", "", {}},
      {" \n{\"result\":\"x\"}\r\n ", "\"x\"", "", {}},
      {R"({"error":{"code":-32005,"message":"unhealthy","data":{"numSlotsBehind":42}}})", {},
       "RPC response error -32005: unhealthy; ",
       RpcError{RE{-32005, "unhealthy", D{D::NodeUnhealthy{42}}}}},
      {R"({"error":{"code":-32005,"message":"m","data":{}}})", {}, "RPC response error -32005: m; ",
       RpcError{RE{-32005, "m", D{D::NodeUnhealthy{}}}}},
      {R"({"error":{"code":-32005,"message":"m","data":{"numSlotsBehind":null}}})", {},
       "RPC response error -32005: m; ", RpcError{RE{-32005, "m", D{D::NodeUnhealthy{}}}}},
      {R"({"error":{"code":-32005,"message":"m"}})", {}, "RPC response error -32005: m; ",
       RpcError{RE{-32005, "m", D{}}}},
      {R"({"error":{"code":-32005,"message":"m","data":{"numSlotsBehind":-1}}})", {},
       "RPC response error -32005: m; ", RpcError{RE{-32005, "m", D{}}}},
      {R"({"error":{"code":-32002,"message":"preflight","data":{"logs":["a","b"]}}})", {},
       "RPC response error -32002: preflight; 2 log messages:\n  a\n  b\n", {}},
      {R"({"error":{"code":-32002,"message":"p","data":{"err":{"InstructionError":[0,{"Custom":1}]},"logs":[]}}})",
       {}, "RPC response error -32002: p; ",
       RpcError{RE{-32002, "p", D{D::SendTransactionPreflightFailure{sim_with_err}}}}},
      {R"({"error":{"code":-32002,"message":"p","data":{"logs":"not a list"}}})", {},
       "RPC response error -32002: p; ", RpcError{RE{-32002, "p", D{}}}},
      {R"({"error":{"code":-32005,"message":"m","data":{"numSlotsBehind":1}},"result":5})", {},
       "RPC response error -32005: m; ", RpcError{RE{-32005, "m", D{D::NodeUnhealthy{1}}}}},
      {R"({"error":{"code":-32000,"message":"other","data":{"numSlotsBehind":1},"extra":1}})", {},
       "RPC response error -32000: other; ", RpcError{RE{-32000, "other", D{}}}},
      {R"({"error":{"code":-32603}})", {},
       R"(Failed to deserialize RPC error response: {"code":-32603} [missing field `message`])",
       RpcError{RpcError::ForUser{
           R"(Failed to deserialize RPC error response: {"code":-32603} [missing field `message`])"}}},
      {R"({"error":{"code":"x","message":"m"}})", {},
       R"(Failed to deserialize RPC error response: {"code":"x","message":"m"} [invalid type: string "x", expected i64 at code])",
       {}},
      {R"({"error":{"code":1.5,"message":"m"}})", {},
       R"(Failed to deserialize RPC error response: {"code":1.5E0,"message":"m"} [invalid type: floating point `1.5`, expected i64 at code])",
       {}},
      {R"({"error":{"code":1,"code":2,"message":"m"}})", {},
       R"(Failed to deserialize RPC error response: {"code":2,"message":"m"} [duplicate field `code`])",
       {}},
  };
  TestHttpServer server;
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  for (const auto& c : cases) {
    // One reply is queued right before each call, which keeps the queue in step with the cases on
    // the shared server.
    server.enqueue(Reply::json(c.body));
    auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
    if (c.result) {
      ASSERT_TRUE(r) << c.body << " -> " << to_string(r.error());
      EXPECT_EQ(boost::json::serialize(r->value()), *c.result) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind().tag(), ErrorKind::Tag::RpcError) << c.body;
    EXPECT_EQ(to_string(r.error()), c.error_text) << c.body;
    if (c.rpc_error) {
      // A named copy again, since the pointer taken from it is used in the two checks that follow.
      ClientError e = r.error();
      const RpcError* got = e.kind().get_if<RpcError>();
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(*got == *c.rpc_error) << c.body;
    }
  }
}

TEST(HttpSender, SuccessBodyThatIsNotJsonIsADecodingError) {
  TestHttpServer server;
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  // In turn: an empty body, plain text, junk after a complete value, a second value after the
  // first, and a byte that is not valid UTF-8. Trailing whitespace, by contrast, is accepted in
  // the test above.
  for (std::string body : {"", "not json", R"({"result":1} x)", R"({"result":1}{})", "{\"result\":\"\xff\"}"}) {
    server.enqueue(Reply::json(body));
    auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(http_error(r).kind(), HttpError::Kind::Decode) << body;
    EXPECT_NE(to_string(r.error()).find("error decoding response body"), std::string::npos);
  }
}

TEST(HttpSender, PreflightFailureThatDoesNotReadIsLoggedAtDebug) {
  TestHttpServer server;
  // The -5 cannot be read as an unsigned count, so the simulation data as a whole does not read.
  // The call still fails as an RPC error would; the reason the data was dropped shows only in the
  // log.
  server.enqueue(Reply::json(R"({"error":{"code":-32002,"message":"p","data":{"unitsConsumed":-5}}})"));
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  LogCapture capture;
  auto r = loop.run(sender->send(RpcRequest::SendTransaction, nullptr));
  auto lines = capture.lines();
  ASSERT_FALSE(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("korvax_rpc_client::http_sender: Failed to deserialize "
                          "RpcSimulateTransactionResult: ReadError { message: \"invalid value: "
                          "integer `-5`, expected u64\", path: \"unitsConsumed\" }"),
            std::string::npos)
      << lines[0];
}

// Building the sender does not fail on a URL without a scheme; the error comes out of each call
// instead. Those calls are counted all the same, and url() returns the text as it was given.
TEST(HttpSender, UnusableUrlFailsEveryCallAtOnce) {
  auto sender = HttpSender::new_with_timeout("localhost:8899", 30s);
  Loop loop;
  for (int i = 0; i < 2; ++i) {
    auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(http_error(r).kind(), HttpError::Kind::InvalidUrl);
  }
  EXPECT_EQ(sender->get_transport_stats().request_count, 2u);
  EXPECT_EQ(sender->url(), "localhost:8899");
}

TEST(HttpSender, EachAttemptIsBoundedByTheTimeout) {
  TestHttpServer server;
  Reply slow = Reply::json(R"({"result":1})");
  slow.delay = 10s;
  server.set_default_reply(slow);
  // The reply comes after 10 s against a limit of 200 ms, so the call can only end by time-out.
  auto sender = HttpSender::new_with_timeout(server.url(), 200ms);
  Loop loop;
  auto r = loop.run(sender->send(RpcRequest::GetSlot, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(http_error(r).is_timeout()) << http_error(r).message();
  // On a loaded machine the server may read the request only after the client gave up.
  TestHttpServer::wait_until([&] { return server.request_count() >= 1; });
  EXPECT_EQ(server.request_count(), 1u) << "no retry after a time-out";
}

// Reply caps follow the method: a signing reply is small, the node list grows with the network.
TEST(HttpSender, ReplyLimitsFollowTheMethod) {
  // The body is 102400 letters plus 13 bytes of JSON around them, 102413 in all. That is above the
  // 65536-byte cap of the small methods and below the limit for the node list.
  const std::string padded = R"({"result":")" + std::string(100 * 1024, 'x') + R"("})";
  Reply endless;  // chunks past any cap, then the end
  endless.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk holds 4096 bytes, written as hexadecimal 1000, so the 40 chunks make 163840 bytes.
  // Chunked replies announce no total length, which means the cap has to act while the body is
  // being read.
  for (int i = 0; i < 40; ++i) endless.raw->append("1000\r\n" + std::string(4096, 'z') + "\r\n");
  endless.raw->append("0\r\n\r\n");
  struct Case {
    RpcRequest request;
    Reply reply;
    bool ok;
  };
  const Case cases[] = {
      {RpcRequest::SignCrossChainSwap, Reply::json(padded), false},
      {RpcRequest::GetBlsMerkleProof, Reply::json(padded), false},
      {RpcRequest::GetEpochInfo, endless, false},
      {RpcRequest::GetClusterNodes, Reply::json(padded), true},
      {RpcRequest::GetBlsMerkleRootSignatures, Reply::json(padded), true},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    server.set_default_reply(c.reply);
    auto sender = HttpSender::new_with_timeout(server.url(), 30s);
    Loop loop;
    auto r = loop.run(sender->send(c.request, nullptr));
    EXPECT_EQ(r.has_value(), c.ok) << to_string(c.request);
    // The second condition skips the message check when a call succeeded against expectation,
    // because there would be no error to take apart.
    if (!c.ok && !r) {
      EXPECT_NE(http_error(r).message().find("exceeds 65536 bytes"), std::string::npos) << http_error(r).message();
    }
  }
  EXPECT_EQ(reply_body_limit(RpcRequest::GetClusterNodes), kNetworkReplyLimit);
  EXPECT_EQ(reply_body_limit(RpcRequest::GetBlock), 0u);  // not capped per method
}

// A node's long error message is quoted clipped, at a character boundary, with a mark.
TEST(HttpSender, LongNodeTextsAreClipped) {
  // The accented letter takes two bytes in UTF-8, so the message is 600002 bytes long, the number
  // the mark quotes below.
  const std::string message = "\u00e9" + std::string(600 * 1000, 'm');  // é, then 600 KB
  TestHttpServer server;
  server.set_default_reply(Reply::json(R"({"error":{"code":-32000,"message":")" + message + R"("}})"));
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  // The method matters: its limit admits a reply of over 600000 bytes, whereas one capped at 65536
  // would fail on size before the text could be clipped.
  auto r = loop.run(sender->send(RpcRequest::GetClusterNodes, nullptr));
  ASSERT_FALSE(r);
  const std::string text = to_string(r.error());
  // The extra 200 bytes leave room for the text in front of the message and for the mark at its
  // end.
  EXPECT_LT(text.size(), kMaxNodeText + 200);
  EXPECT_TRUE(text.starts_with("RPC response error -32000: \xc3\xa9mmm")) << text.substr(0, 60);
  EXPECT_NE(text.find("...[cut: 600002 bytes in all]"), std::string::npos) << text.substr(text.size() - 80);
}

TEST(HttpSender, AbandonedCallsAreCountedAndTheirConnectionsClosed) {
  TestHttpServer server;
  Reply slow = Reply::json(R"({"result":1})");
  slow.delay = 30s;
  server.set_default_reply(slow);
  auto sender = HttpSender::new_with_timeout(server.url(), 60s);
  {
    // The call's coroutine is destroyed with its io_context while waiting for the reply.
    Loop loop;
    boost::asio::co_spawn(loop.io, sender->send(RpcRequest::GetSlot, nullptr), boost::asio::detached);
    loop.run_until([&] { return server.request_count() == 1; }, 5s);
    ASSERT_EQ(server.request_count(), 1u);
    // A call is counted when it ends, so one still waiting is not in the statistics yet.
    EXPECT_EQ(sender->get_transport_stats().request_count, 0u);
  }
  // Leaving the block destroyed the io_context and with it the suspended coroutine. The count
  // rises from that destruction alone, as no completion handler ran.
  EXPECT_EQ(sender->get_transport_stats().request_count, 1u);
  // The server notices a closed connection a little later on its own side, so the test waits for
  // the number to drop.
  EXPECT_TRUE(TestHttpServer::wait_until([&] { return server.open_connections() == 0; }));

  {
    // Cancelled by the caller racing it against a timer.
    using namespace boost::asio::experimental::awaitable_operators;
    Loop loop;
    // The operator finishes with whichever side is first and cancels the other. The variant's
    // index tells the winner, and 1 is the timer, which fires at 100 ms while the reply is due
    // after 30 s.
    auto race = [&]() -> boost::asio::awaitable<int> {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 100ms);
      auto v = co_await (sender->send(RpcRequest::GetSlot, nullptr) ||
                         t.async_wait(boost::asio::use_awaitable));
      co_return static_cast<int>(v.index());
    };
    EXPECT_EQ(loop.run(race()), 1);
  }
  auto stats = sender->get_transport_stats();
  EXPECT_EQ(stats.request_count, 2u);
  EXPECT_GE(stats.total_elapsed, 100ms);
  EXPECT_TRUE(TestHttpServer::wait_until([&] { return server.open_connections() == 0; }));
}

TEST(HttpSender, SenderMayGoWhileACallIsInFlight) {
  TestHttpServer server;
  Reply slow = Reply::json(R"({"result":7})");
  slow.delay = 100ms;
  server.set_default_reply(slow);
  auto sender = HttpSender::new_with_timeout(server.url(), 30s);
  Loop loop;
  std::optional<SendResult> out;
  boost::asio::co_spawn(loop.io, sender->send(RpcRequest::GetSlot, nullptr),
                        [&](std::exception_ptr, SendResult r) { out = std::move(r); });
  // Waiting for the request to arrive makes sure the call is really in flight when the sender
  // goes; otherwise the coroutine might not have started.
  loop.run_until([&] { return server.request_count() == 1; }, 5s);
  // Drops the test's only handle to the sender. The coroutine has to keep alive whatever it still
  // needs to read the reply and finish.
  sender.reset();
  loop.run_until([&] { return out.has_value(); }, 5s);
  // The first operand checks that the handler ran, the second that the call succeeded; the order
  // keeps an empty optional from being dereferenced.
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->value(), 7);
}

// ---- RpcClient -------------------------------------------------------------------------

struct Pair {
  std::uint64_t a = 0;
  std::string b;
};

}  // namespace
}  // namespace rpc

// A specialization has to stand in a namespace that encloses the template, which the unnamed one
// above does not, so both namespaces are closed here and opened again below. It must come before
// the first send<Pair>.
template <>
struct rpc::json::Record<rpc::Pair> {
  static constexpr std::string_view name = "Pair";
  // Ties each JSON name to its member. Both fields are required: a reply with only "a" is refused
  // with "missing field `b`" instead of leaving b empty.
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

namespace rpc {
namespace {

TEST(RpcClient, NewUsesFinalizedAndReadsTheResultAsT) {
  // Three replies are queued for four calls, because the last call is refused before it reaches
  // the server.
  TestHttpServer server;
  server.enqueue(Reply::json(R"({"result":{"a":1,"b":"x"}})"));
  server.enqueue(Reply::json(R"({"result":{"a":1}})"));
  server.enqueue(Reply::json(R"({"error":{"code":-1,"message":"no"}})"));
  RpcClient client(server.url());
  EXPECT_EQ(client.commitment(), CommitmentConfig::finalized());
  EXPECT_EQ(client.url(), server.url());
  Loop loop;

  auto ok = loop.run(client.send<Pair>(RpcRequest::GetVersion, nullptr));
  ASSERT_TRUE(ok) << to_string(ok.error());
  EXPECT_EQ(ok->a, 1u);
  EXPECT_EQ(ok->b, "x");

  // An empty array is accepted as parameters just as null is. The call itself succeeds on the
  // wire, and the error comes from reading the result as a Pair.
  auto bad_shape = loop.run(client.send<Pair>(RpcRequest::GetVersion, boost::json::array{}));
  ASSERT_FALSE(bad_shape);
  EXPECT_EQ(bad_shape.error().kind().tag(), ErrorKind::Tag::Json);
  EXPECT_EQ(bad_shape.error().request(), RpcRequest(RpcRequest::GetVersion));
  EXPECT_EQ(to_string(bad_shape.error()), "missing field `b`");

  auto rpc_error = loop.run(client.send<Pair>(RpcRequest::GetHealth, nullptr));
  ASSERT_FALSE(rpc_error);
  EXPECT_EQ(rpc_error.error().kind().tag(), ErrorKind::Tag::RpcError);
  // The client adds the request to errors that pass through it; the same error straight from the
  // sender would have none.
  EXPECT_EQ(rpc_error.error().request(), RpcRequest(RpcRequest::GetHealth));
  EXPECT_EQ(to_string(rpc_error.error()), "RPC response error -1: no; ");

  auto not_params = loop.run(client.send<Pair>(RpcRequest::GetHealth, boost::json::object{}));
  ASSERT_FALSE(not_params);
  EXPECT_EQ(not_params.error().kind().tag(), ErrorKind::Tag::Custom);
  EXPECT_EQ(server.request_count(), 3u) << "parameters that are neither array nor null are not sent";
  // The refused call is missing from the statistics too, so the check on parameters happens before
  // the sender is involved.
  EXPECT_EQ(client.get_transport_stats().request_count, 3u);
}

TEST(RpcClient, TransportErrorsCarryTheRequest) {
  RpcClient client("ftp://127.0.0.1:1/");
  Loop loop;
  // A custom request keeps the name it was given, and that name can be read back from the error
  // below.
  auto r = loop.run(client.send<Pair>(RpcRequest::custom("getBlsMerkleRootSignatures"), nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), ErrorKind::Tag::HttpClient);
  ASSERT_TRUE(r.error().request());
  EXPECT_EQ(r.error().request()->wire_name(), "getBlsMerkleRootSignatures");
}

}  // namespace
}  // namespace rpc
