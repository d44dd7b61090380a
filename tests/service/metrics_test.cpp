// The metrics as a scraper reads them: the text exposition after reported events.
#include "service/metrics.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "../korvax/node_fixture.hpp"
#include "bls/key_cache.hpp"
#include "korvax/merkle_root.hpp"
#include "loop.hpp"
#include "rpc/http_client.hpp"
#include "service/app.hpp"
#include "service/handlers/ready.hpp"

namespace service {
namespace {

using namespace std::chrono_literals;
using api::IntentExecutionRequestType;
using rpc::CallOutcome;

// Samples of an exposition by their series text, e.g. `x_total{a="b"}`.
std::map<std::string, double> samples(const std::string& text) {
  // Keys are the exact text before the value, labels and their order included. If a series were
  // written twice, the later line would overwrite the earlier one.
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator, because a label value may hold spaces too: `x{a="b c"} 2`
    // splits into `x{a="b c"}` and 2.
    const auto space = line.rfind(' ');
    // std::stod also reads `+Inf` and `NaN`. On text that is no number it throws, which fails the
    // calling test.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// nullopt means the series is not in the text at all, which the tests keep apart from a series
// that is there at 0. The lookup is by exact text, so `series` must list its labels in the
// serializer's order.
std::optional<double> value(const std::string& text, const std::string& series) {
  auto all = samples(text);
  auto it = all.find(series);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// The first pass collects the type of each family and checks that every sample line ends in a
// number. The second looks up the expected families. Families beyond that list do not fail the
// test, so a new metric has to be added to it to be covered.
TEST(Metrics, ExpositionIsWellFormed) {
  Metrics m("1.2.3", "v1.2.3-4-gabcdef");
  // The HTTP counter has series only once a request is reported, and the signer counter only for
  // listed nodes, so one of each is fed in before the scrape.
  m.on_request(RouteLabel::Health, 200, 1ms);
  m.retain_signers({"10.0.0.1:8899"});
  const auto text = m.scrape();
  std::istringstream in(text);
  std::map<std::string, std::string> types;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# TYPE ")) {
      // 7 is the length of "# TYPE ". What remains is the family name and its type, parted by a
      // space.
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      types[name] = type;
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    // name{labels} value, with a number as the value.
    ASSERT_NE(line.rfind(' '), std::string::npos) << line;
    EXPECT_NO_THROW((void)std::stod(line.substr(line.rfind(' ') + 1))) << line;
  }
  // signature_service_current_epoch is left out on purpose: it has no series until an epoch is
  // known, and no poller source is set here.
  const std::map<std::string, std::string> expected = {
      {"signature_service_http_requests_total", "counter"},
      {"signature_service_http_request_duration_seconds", "histogram"},
      {"signature_service_http_requests_in_flight", "gauge"},
      {"signature_service_signature_answers_total", "counter"},
      {"signature_service_ready", "gauge"},
      {"signature_service_node_calls_total", "counter"},
      {"signature_service_node_call_duration_seconds", "histogram"},
      {"signature_service_signature_attempts_per_request", "histogram"},
      {"signature_service_signature_max_retries_total", "counter"},
      {"signature_service_aggregation_failures_total", "counter"},
      {"signature_service_signer_failures_total", "counter"},
      {"signature_service_signer_nodes", "gauge"},
      {"signature_service_epoch_poll_failures_total", "counter"},
      {"signature_service_cluster_poll_failures_total", "counter"},
      {"signature_service_build_info", "gauge"},
      {"signature_service_node_connections", "gauge"},
      {"signature_service_node_connections_idle", "gauge"},
      {"signature_service_key_cache_entries", "gauge"},
      {"signature_service_key_cache_hits_total", "counter"},
      {"signature_service_key_cache_misses_total", "counter"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  for (const auto& [name, type] : expected) {
    // The serializer names a counter family without its _total suffix.
    auto it = types.find(name);
    // 6 is the length of "_total". The full name is tried first, so
    // signature_service_http_requests_total is found under either spelling; only names that end in
    // the suffix get the second try.
    if (it == types.end() && name.ends_with("_total")) it = types.find(name.substr(0, name.size() - 6));
    // This has to be an ASSERT: the next line dereferences `it`, which must not be end().
    ASSERT_NE(it, types.end()) << name << " missing in\n" << text;
    EXPECT_EQ(it->second, type) << name;
  }
  // The constructor takes the version first, but in the text the labels stand as revision, then
  // version.
  EXPECT_EQ(value(text, R"(signature_service_build_info{revision="v1.2.3-4-gabcdef",version="1.2.3"})"), 1.0);
}

TEST(Metrics, HttpRequestsByRouteAndStatusWithDurations) {
  Metrics m("0", "x");
  struct Event {
    RouteLabel route;
    unsigned status;
    std::chrono::nanoseconds duration;
  };
  // The durations are picked to fall between bucket bounds. /health has 0.2 ms and 0.5 ms under
  // the first bound and 3 ms under the 5 ms one; /intent-signature has 0.1 ms, 40 ms, 2 s and 61
  // s, the last beyond the largest finite bound.
  const Event events[] = {
      {RouteLabel::Health, 200, 500us},          {RouteLabel::Health, 200, 3ms},
      {RouteLabel::Health, 405, 200us},          {RouteLabel::IntentSignature, 500, 2s},
      {RouteLabel::IntentSignature, 200, 40ms},  {RouteLabel::IntentSignature, 400, 100us},
      {RouteLabel::Other, 404, 10us},            {RouteLabel::IntentSignature, 200, 61s},
  };
  for (const auto& e : events) m.on_request(e.route, e.status, e.duration);
  const auto text = m.scrape();
  auto count = [&](const char* route, const char* status) {
    return value(text, std::string("signature_service_http_requests_total{route=\"") + route + "\",status=\"" +
                           status + "\"}");
  };
  EXPECT_EQ(count("/health", "200"), 2.0);
  EXPECT_EQ(count("/health", "405"), 1.0);
  EXPECT_EQ(count("/intent-signature", "200"), 2.0);
  EXPECT_EQ(count("/intent-signature", "500"), 1.0);
  EXPECT_EQ(count("/intent-signature", "400"), 1.0);
  EXPECT_EQ(count("other", "404"), 1.0);
  EXPECT_EQ(count("/health", "500"), std::nullopt);  // series appear with their first request

  auto bucket = [&](const char* route, const char* le) {
    // The serializer writes `le` after the other labels.
    return value(text, std::string("signature_service_http_request_duration_seconds_bucket{route=\"") + route +
                           "\",le=\"" + le + "\"}");
  };
  // Cumulative buckets from 1 ms to 60 s.
  EXPECT_EQ(bucket("/health", "0.001"), 2.0);
  // Each bucket also counts those below it: the two requests under 1 ms plus the one of 3 ms make
  // 3.
  EXPECT_EQ(bucket("/health", "0.005"), 3.0);
  EXPECT_EQ(bucket("/intent-signature", "0.001"), 1.0);
  EXPECT_EQ(bucket("/intent-signature", "0.05"), 2.0);
  EXPECT_EQ(bucket("/intent-signature", "2.5"), 3.0);
  // The request of 61 s is over the last finite bound, so it shows only in +Inf: 3 here, 4 there.
  // The +Inf bucket has to equal the _count series checked below.
  EXPECT_EQ(bucket("/intent-signature", "60"), 3.0);
  EXPECT_EQ(bucket("/intent-signature", "+Inf"), 4.0);
  EXPECT_EQ(value(text, R"(signature_service_http_request_duration_seconds_count{route="/intent-signature"})"), 4.0);
  // The sum is in seconds: 2 + 0.04 + 0.0001 + 61 = 63.0401. The tolerance allows for rounding
  // when doubles are added.
  EXPECT_NEAR(*value(text, R"(signature_service_http_request_duration_seconds_sum{route="/intent-signature"})"),
              63.0401, 1e-9);
  // Every route has its histogram from the start.
  EXPECT_EQ(value(text, R"(signature_service_http_request_duration_seconds_count{route="/ready"})"), 0.0);
}

TEST(Metrics, NodeCallsByMethodAndOutcome) {
  Metrics m("0", "x");
  // The calls go through the observer interface, the way a client holding only a rpc::CallObserver
  // reports them.
  rpc::CallObserver& observer = m;
  // Each row is a method, an outcome and how often to report it. No pair of method and outcome
  // comes twice, so each count can be compared directly with n.
  const std::tuple<const char*, CallOutcome, int> calls[] = {
      {"getEpochInfo", CallOutcome::Ok, 5},         {"getEpochInfo", CallOutcome::Timeout, 2},
      {"signCrossChainSwap", CallOutcome::Ok, 3},   {"signCrossChainSwap", CallOutcome::RpcError, 1},
      {"signCrossChainSwap", CallOutcome::ConnectionError, 4},
      {"getBlsMerkleProof", CallOutcome::BodyError, 1},
      {"getClusterNodes", CallOutcome::HttpError, 1},
      {"signCrossChainSwap", CallOutcome::Cancelled, 2},
  };
  for (auto [method, outcome, n] : calls) {
    for (int i = 0; i < n; ++i) observer.on_call(method, outcome, 2ms);
  }
  const auto text = m.scrape();
  for (auto [method, outcome, n] : calls) {
    EXPECT_EQ(value(text, std::string("signature_service_node_calls_total{method=\"") + method + "\",outcome=\"" +
                              std::string(rpc::to_string(outcome)) + "\"}"),
              n)
        << method;
  }
  // Every outcome of a seen method is there, at 0 until it happens.
  EXPECT_EQ(value(text, R"(signature_service_node_calls_total{method="getEpochInfo",outcome="rpc_error"})"), 0.0);
  // The histogram is split by method only, so all outcomes add up, failures and cancellations
  // included: 3 + 1 + 4 + 2 = 10. At 2 ms each, none is in the 1 ms bucket and all are in the 2.5
  // ms one.
  EXPECT_EQ(value(text, R"(signature_service_node_call_duration_seconds_count{method="signCrossChainSwap"})"), 10.0);
  EXPECT_EQ(value(text, R"(signature_service_node_call_duration_seconds_bucket{method="signCrossChainSwap",le="0.001"})"),
            0.0);
  EXPECT_EQ(value(text, R"(signature_service_node_call_duration_seconds_bucket{method="signCrossChainSwap",le="0.0025"})"),
            10.0);
}

TEST(Metrics, MethodsBeyondTheTableAreCountedAsOther) {
  Metrics m("0", "x");
  // Forty different names are more than the table holds, so the later ones have to share the
  // "other" label.
  for (int i = 0; i < 40; ++i) m.on_call("method" + std::to_string(i), CallOutcome::Ok, 1ms);
  const auto all = samples(m.scrape());
  double named = 0, other = 0;
  std::size_t methods = 0;
  for (const auto& [series, v] : all) {
    if (!series.starts_with("signature_service_node_calls_total{") || series.find("outcome=\"ok\"") == std::string::npos)
      continue;
    // A method has one series per outcome. Looking at outcome="ok" alone counts each method once,
    // with "other" as one of them, and finds every call, since all were reported as Ok.
    ++methods;
    (series.find("method=\"other\"") != std::string::npos ? other : named) += v;
  }
  EXPECT_EQ(named + other, 40.0);  // nothing lost
  // Without this check a table that grew to hold all forty names would still pass the sum above.
  EXPECT_GT(other, 0.0);
  EXPECT_LE(methods, 24u);  // the label set stays bounded
}

TEST(Metrics, SigningRounds) {
  Metrics m("0", "x");
  // As with the node calls, the events are reported through the interface that the signing flows
  // see.
  korvax::FlowObserver& observer = m;
  observer.on_signature_attempts(IntentExecutionRequestType::Swap, 1);
  observer.on_signature_attempts(IntentExecutionRequestType::Swap, 3);
  // 11 attempts lie just past the bound of 10, so the le="10" bucket stays at 0 and le="11" has
  // the one sample. The attempts histogram and the max-retries counter are separate events: this
  // call does not raise the counter, the next one does.
  observer.on_signature_attempts(IntentExecutionRequestType::Withdrawal, 11);
  observer.on_max_retries(IntentExecutionRequestType::Withdrawal);
  // This event takes its label as text rather than as a request type, so flows that are not
  // intents, such as MerkleRoot, can be counted too.
  observer.on_aggregation_failed("Swap");
  observer.on_aggregation_failed("MerkleRoot");
  observer.on_aggregation_failed("MerkleRoot");
  const auto text = m.scrape();
  // Swap was reported with 1 and 3 attempts: only the first is within 1, both are within 3.
  EXPECT_EQ(value(text, R"(signature_service_signature_attempts_per_request_bucket{request_type="Swap",le="1"})"), 1.0);
  EXPECT_EQ(value(text, R"(signature_service_signature_attempts_per_request_bucket{request_type="Swap",le="3"})"), 2.0);
  EXPECT_EQ(value(text, R"(signature_service_signature_attempts_per_request_bucket{request_type="Withdrawal",le="10"})"),
            0.0);
  EXPECT_EQ(value(text, R"(signature_service_signature_attempts_per_request_bucket{request_type="Withdrawal",le="11"})"),
            1.0);
  EXPECT_EQ(value(text, R"(signature_service_signature_max_retries_total{request_type="Withdrawal"})"), 1.0);
  EXPECT_EQ(value(text, R"(signature_service_signature_max_retries_total{request_type="Swap"})"), 0.0);
  EXPECT_EQ(value(text, R"(signature_service_aggregation_failures_total{request_type="Swap"})"), 1.0);
  EXPECT_EQ(value(text, R"(signature_service_aggregation_failures_total{request_type="MerkleRoot"})"), 2.0);
  // Every flow has its series from the start.
  EXPECT_EQ(value(text, R"(signature_service_aggregation_failures_total{request_type="RequestInvalidation"})"), 0.0);
}

TEST(Metrics, SignerSeriesFollowTheNodeList) {
  using korvax::NodeFailure;
  Metrics m("0", "x");
  // Every call makes a new scrape, so the checks see the state after the events just reported.
  auto failures = [&](const std::string& node, std::string_view reason = "call") {
    return value(m.scrape(),
                 "signature_service_signer_failures_total{node=\"" + node + "\",reason=\"" + std::string(reason) + "\"}");
  };
  // The list given here decides which nodes may have series. Failures of other nodes are dropped,
  // which bounds the node label however many addresses are reported.
  m.retain_signers({"10.0.0.1:1", "10.0.0.2:2"});
  EXPECT_EQ(failures("10.0.0.1:1"), 0.0);  // listed nodes start at 0
  EXPECT_EQ(failures("10.0.0.1:1", "mismatch"), std::nullopt);  // the rarer reasons on first use
  m.on_node_failure("10.0.0.1:1", NodeFailure::Call);
  m.on_node_failure("10.0.0.1:1", NodeFailure::Call);
  m.on_node_failure("10.0.0.1:1", NodeFailure::Mismatch);
  m.on_node_failure("10.0.0.2:2", NodeFailure::Answer);
  m.on_node_failure("[::1]:3", NodeFailure::Call);  // not listed (a request with another list): no series made
  EXPECT_EQ(failures("10.0.0.1:1"), 2.0);
  EXPECT_EQ(failures("10.0.0.1:1", "mismatch"), 1.0);
  EXPECT_EQ(failures("10.0.0.2:2", "invalid_answer"), 1.0);
  EXPECT_EQ(failures("[::1]:3"), std::nullopt);

  m.retain_signers({"10.0.0.2:2", "[::1]:3"});
  EXPECT_EQ(failures("10.0.0.1:1"), std::nullopt);  // left the list: its series are gone
  EXPECT_EQ(failures("10.0.0.1:1", "mismatch"), std::nullopt);
  m.on_node_failure("10.0.0.1:1", NodeFailure::Mismatch);  // a request still running with the old list
  EXPECT_EQ(failures("10.0.0.1:1", "mismatch"), std::nullopt);  // does not bring it back
  EXPECT_EQ(failures("10.0.0.2:2"), 0.0);
  EXPECT_EQ(failures("10.0.0.2:2", "invalid_answer"), 1.0);  // kept while listed
  m.on_node_failure("[::1]:3", NodeFailure::Call);
  // 1 and not 2: the failure reported before this node was listed was dropped, not held back for
  // later.
  EXPECT_EQ(failures("[::1]:3"), 1.0);

  m.retain_signers({});
  std::size_t left = 0;
  // starts_with gives a bool, added as 0 or 1, so `left` is the number of signer series still
  // written after the empty list.
  for (const auto& [series, v] : samples(m.scrape())) left += series.starts_with("signature_service_signer_failures_total");
  EXPECT_EQ(left, 0u);
}

TEST(Metrics, PollerValuesAreReadAtScrapeTime) {
  Metrics m("0", "x");
  PollerStatus status;
  // The source returns a copy of `status` through a reference. Changing the variable is therefore
  // enough for the next scrape to show it, with no further call on `m`.
  m.set_poller_source([&] { return status; });
  auto text = m.scrape();
  // No epoch known yet: no epoch series rather than a made-up value.
  EXPECT_EQ(value(text, "signature_service_current_epoch"), std::nullopt);
  EXPECT_EQ(value(text, "signature_service_epoch_last_success_timestamp_seconds"), std::nullopt);
  // Unlike the epoch, the node count has a series even before any list was read, at 0.
  EXPECT_EQ(value(text, "signature_service_signer_nodes"), 0.0);

  status.epoch_poll_failures = 7;
  status.cluster_poll_failures = 2;
  text = m.scrape();
  EXPECT_EQ(value(text, "signature_service_epoch_poll_failures_total"), 7.0);
  EXPECT_EQ(value(text, "signature_service_cluster_poll_failures_total"), 2.0);

  status.epoch = 1234;
  status.node_count = 3;
  status.nodes_read = true;
  // The source gives running totals, not increments: after 7 the next scrape has to show 9. Adding
  // each reading to the counter would give 16.
  status.epoch_poll_failures = 9;
  // The timestamp series comes from the wall-clock field. The steady-clock field
  // last_epoch_success, which readiness uses, has no relation to Unix time and stays unset here.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  status.last_epoch_success_wall = when;
  text = m.scrape();
  EXPECT_EQ(value(text, "signature_service_current_epoch"), 1234.0);
  EXPECT_EQ(value(text, "signature_service_signer_nodes"), 3.0);
  EXPECT_EQ(value(text, "signature_service_epoch_poll_failures_total"), 9.0);
  EXPECT_EQ(value(text, "signature_service_epoch_last_success_timestamp_seconds"), 1.8e9);
}

// The loop below burns CLOCKS_PER_SEC / 20, which is 50 ms of CPU time or about five ticks, so the
// CPU counter is above 0 when scraped.
TEST(Metrics, ProcessValuesComeFromThisProcess) {
  // /proc counts CPU time in clock ticks (10 ms): use some first, or a fresh process reads 0.
  // Bounded by CPU time, which a busy machine slows but cannot stop.
  while (std::clock() < CLOCKS_PER_SEC / 20) {
  }
  Metrics m("0", "x");
  const auto text = m.scrape();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // rlim_cur is the soft limit, the one the kernel enforces when a descriptor is opened; rlim_max
  // may be higher.
  EXPECT_EQ(value(text, "process_max_fds"), static_cast<double>(limit.rlim_cur));
  EXPECT_GE(*value(text, "process_open_fds"), 3.0);  // at least the standard streams
  EXPECT_GT(*value(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(*value(text, "process_cpu_seconds_total"), 0.0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = *value(text, "process_start_time_seconds");
  // The start time is derived from other clocks than `now`, so a second of rounding is allowed.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test process started within the hour
}

TEST(Metrics, KeyCacheAndConnectionsAreReadAtScrapeTime) {
  Metrics m("0", "x");
  EXPECT_EQ(value(m.scrape(), "signature_service_node_connections"), 0.0) << "no source yet";
  auto keys = std::make_shared<bls::KeyCache>();
  // First 5 and 2, changed to 7 and 3 before the scrape: only a source read at scrape time gives
  // the later pair.
  http_client::ConnectionStats connections{5, 2};
  m.set_transport_source([&] { return TransportStatus{connections, keys->stats()}; });
  (void)keys->get("not a key");  // decoded, and its error remembered
  (void)keys->get("not a key");  // found
  connections = {7, 3};
  const auto text = m.scrape();
  // The same text is looked up twice, so there is one miss and one hit. The text is no valid key,
  // yet its remembered error takes up an entry.
  EXPECT_EQ(value(text, "signature_service_key_cache_misses_total"), 1.0);
  EXPECT_EQ(value(text, "signature_service_key_cache_hits_total"), 1.0);
  EXPECT_EQ(value(text, "signature_service_key_cache_entries"), 1.0);
  EXPECT_EQ(value(text, "signature_service_node_connections"), 7.0);
  EXPECT_EQ(value(text, "signature_service_node_connections_idle"), 3.0);
  // The source refers to `connections` and `keys`, which are declared after `m` and so destroyed
  // before it. Clearing the source leaves `m` with no reference to them.
  m.set_transport_source({});
}

TEST(Metrics, CountsFromManyThreadsAreExact) {
  Metrics m("0", "x");
  // All names used by the threads must be listed first, since failures of unlisted nodes are not
  // counted and the total below would fall short.
  m.retain_signers({"n0", "n1", "n2", "n3", "n4", "n5", "n6"});
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      const std::string nodes[] = {"n0", "n1", "n2", "n3", "n4", "n5", "n6"};
      for (int i = 0; i < kEach; ++i) {
        // Series created on first use race with each other here.
        m.on_request(RouteLabel::Health, 200 + static_cast<unsigned>(i % 3), 1ms);
        // Two methods and the outcome values 0 to 5 are mixed, with `t` shifting the outcome, so
        // that threads work on different series of the same family at once.
        m.on_call(i % 2 ? "a" : "b", static_cast<CallOutcome>((i + t) % 6), 1ms);
        // Of 5000 rounds per thread, 50 report a failure. 100 leaves 2 when divided by 7, so the
        // index goes 0, 2, 4, 6, 1, 3, 5 and reaches every node.
        if (i % 100 == 0) m.on_node_failure(nodes[i % 7], static_cast<korvax::NodeFailure>(i / 100 % 3));
      }
    });
  }
  // All threads must be joined before the scrape, or events still to come would be missing from
  // the totals.
  for (auto& th : threads) th.join();
  double requests = 0, calls = 0, failures = 0;
  for (const auto& [series, v] : samples(m.scrape())) {
    if (series.starts_with("signature_service_http_requests_total{")) requests += v;
    if (series.starts_with("signature_service_node_calls_total{")) calls += v;
    if (series.starts_with("signature_service_signer_failures_total{")) failures += v;
  }
  // 4 threads with 5000 rounds make 20000 requests and as many calls, and 4 × 50 = 200 failures.
  // Since every event adds exactly 1, a lost update shows as a smaller sum.
  EXPECT_EQ(requests, kThreads * kEach);
  EXPECT_EQ(calls, kThreads * kEach);
  EXPECT_EQ(failures, kThreads * (kEach / 100));
}

// ---- Node calls made outside RpcClient, and the App's counting over scripted nodes --------

using repo_test::Node;
using repo_test::Reply;

// The epoch the App under test is started with and the nodes answer for. A root reply for another
// one, such as kEpoch + 1, is refused.
constexpr std::uint64_t kEpoch = 42;
// 32 bytes in base58, used both as the merkle root and as the one hash in the scripted proofs.
const std::string kHash = bls::base58_encode(std::vector<std::uint8_t>(32, 5));

// `m` as an observer, owning nothing: `m` outlives the calls that report to it.
std::shared_ptr<Metrics> observing(Metrics& m) { return {std::shared_ptr<Metrics>{}, &m}; }

// A getBlsMerkleRootSignatures reply for `epoch`: two signers (keys 1·G2, 2·G2) over one message.
std::string root_reply(std::uint64_t epoch) {
  using repo_test::key_text;
  using repo_test::signed_text;
  // Keys and signatures are parallel arrays: the signature at an index belongs to the key at the
  // same index.
  return repo_test::envelope(boost::json::object{{"merkle_root", kHash},
                                                 {"epoch", epoch},
                                                 {"bls_pubkeys", boost::json::array{key_text(1), key_text(2)}},
                                                 {"bls_signatures", boost::json::array{signed_text(1), signed_text(2)}},
                                                 {"bump", 3}});
}

// The label order, method before outcome, has to match the exposition, because value() compares
// the whole text.
std::string calls_series(std::string_view method, CallOutcome outcome) {
  return "signature_service_node_calls_total{method=\"" + std::string(method) + "\",outcome=\"" +
         std::string(rpc::to_string(outcome)) + "\"}";
}

// The tests go through this list to check that one outcome was counted and the others stayed at 0.
// An outcome missing here would go unchecked.
constexpr CallOutcome kAllOutcomes[] = {CallOutcome::Ok,      CallOutcome::RpcError,        CallOutcome::HttpError,
                                        CallOutcome::Timeout, CallOutcome::ConnectionError, CallOutcome::BodyError,
                                        CallOutcome::Cancelled};

// The merkle-root signatures are fetched with a plain HTTP exchange, not through RpcClient:
// counted all the same, under the method's name, by what the reply was.
TEST(Metrics, MerkleRootSignatureCallsAreCountedAsNodeCalls) {
  // Takes the reply by value, so the change is made to a copy.
  auto with_status = [](Reply r, unsigned status) {
    r.status = status;
    return r;
  };
  Reply closed;
  closed.close_without_reply = true;
  Reply not_json;
  not_json.status = 502;
  not_json.body = "bad gateway";
  // The rows set the order of the rules. A JSON-RPC error in the body decides first, even with
  // status 500. Otherwise a status outside 2xx is an HttpError, whether or not the body is JSON.
  // With a 2xx, a body that is not the expected record, or is for another epoch, is a BodyError.
  const struct {
    const char* name;
    Reply reply;
    CallOutcome outcome;
  } cases[] = {
      {"the signatures", Reply::json(root_reply(kEpoch)), CallOutcome::Ok},
      {"no quorum", Reply::json(repo_test::error_reply("Quorum not reached")), CallOutcome::RpcError},
      {"another node error", Reply::json(repo_test::error_reply("Method not found", -32601)), CallOutcome::RpcError},
      {"no quorum with a 500", with_status(Reply::json(repo_test::error_reply("Quorum not reached")), 500),
       CallOutcome::RpcError},
      {"a status other than 2xx, not JSON", not_json, CallOutcome::HttpError},
      {"a status other than 2xx, JSON", with_status(Reply::json("{}"), 503), CallOutcome::HttpError},
      {"another record", Reply::json("{}"), CallOutcome::BodyError},
      {"another epoch", Reply::json(root_reply(kEpoch + 1)), CallOutcome::BodyError},
      {"no reply", closed, CallOutcome::ConnectionError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TestHttpServer node;
    node.enqueue(c.reply);
    // New metrics for each row, so every expected count is 0 or 1 and nothing carries over.
    Metrics m("0", "x");
    {
      // The inner block ends the loop and the context before the scrape, while `m`, to which the
      // context only points, is still alive.
      test_support::Loop loop;
      korvax::TransportContext context;
      context.calls = observing(m);
      const auto r = loop.run(korvax::request_merkle_root_signatures(node.url(), kEpoch, context), 30s);
      EXPECT_EQ(r.has_value(), c.outcome == CallOutcome::Ok) << (r ? "" : r.error());
    }
    const auto text = m.scrape();
    for (auto o : kAllOutcomes) {
      // One exchange has to give one count, under one outcome. Counting it twice, for example as
      // HttpError and as BodyError, fails here.
      EXPECT_EQ(value(text, calls_series("getBlsMerkleRootSignatures", o)), o == c.outcome ? 1.0 : 0.0)
          << rpc::to_string(o);
    }
    EXPECT_EQ(value(text, R"(signature_service_node_call_duration_seconds_count{method="getBlsMerkleRootSignatures"})"),
              1.0);
  }
}

// The server's way of calling the App for a signing route: a cancellation ends the handling
// with an answer instead of an exception.
boost::asio::awaitable<http::Response> handle_cancellable(http::Application& app, const http::Request& request) {
  // By default a co_await in a cancelled coroutine throws. That would replace the answer by an
  // exception, and the 499 expected further down would not reach the completion handler.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // Both parameters are references, so the caller has to keep the App and the request alive until
  // the coroutine has ended.
  co_return co_await app.handle(request);
}

http::Request get_request(std::string_view target) {
  auto r = http::parse_target(target);
  r.method = http::Method::Get;
  return r;
}

// The account is 32 bytes in base58, which passes the check of the request; the short "x" used
// further down is answered with 400.
const std::string kSignatureTarget =
    "/intent-signature?request_pda=" + bls::base58_encode(std::vector<std::uint8_t>(32, 9)) + "&request_type=Swap";

// An App over `n` scripted signers, the first also the configured node, counting into its own
// Metrics (node calls included). The loop is the last member: it goes first, with any call
// still pending, while the rest is alive.
struct AppOverNodes {
  std::vector<Node> nodes;
  // Declared before `app`, which gets a plain pointer and non-owning observers to it, so it is
  // destroyed after `app`.
  Metrics metrics{"0", "x"};
  std::unique_ptr<App> app;
  test_support::Loop loop;

  // `n` must be at least 1, because the first node serves as the configured one.
  explicit AppOverNodes(std::size_t n) : nodes(n) {
    std::vector<std::string> addresses;
    for (const auto& node : nodes) addresses.push_back(node.address());
    const std::string url = nodes.front().server->url();
    SharedHandlerData data;
    korvax::TransportContext context;
    context.calls = observing(metrics);
    context.flows = observing(metrics);
    // Called twice, since the repository and the epoch service each own a client. Both clients
    // report to the same metrics through context.calls.
    auto client = [&] {
      rpc::HttpClientOptions transport;
      transport.transport = context.http;
      return korvax::KorvaxRpcClient(url, std::move(transport), rpc::RateLimitPolicy::PerAttempt, context.calls);
    };
    data.repository = std::make_shared<const korvax::BlsSignatureRepository>(client(), url, 20s, context);
    // The epoch and the node list are put in the cells up front, so requests can be served without
    // any poll having run.
    data.epoch_service = std::make_shared<const EpochService>(client(), std::make_shared<EpochCell>(kEpoch),
                                                              std::make_shared<NodeListCell>(addresses));
    data.metrics = &metrics;
    app = std::make_unique<App>(std::move(data));
  }

  // Node k+1 signs as key (k+1)·G2; each answers the proof calls when `proofs` and the
  // merkle-root call when `quorum`, else with a JSON-RPC error.
  void script(bool proofs, bool quorum) {
    // k starts at 1 because 0·G2 is the point at infinity, which is no usable public key.
    for (std::uint64_t k = 1; k <= nodes.size(); ++k) {
      // Captures by value: the handler runs long after script() has returned, when k, proofs and
      // quorum are gone.
      nodes[k - 1].on([=](const std::string& method, const auto&) {
        using namespace repo_test;
        if (method.starts_with("signCrossChain")) return Reply::json(sign_reply(key_text(k), signed_text(k), 1));
        if (method == "getBlsMerkleProof" && proofs) return Reply::json(proof_reply(3, {kHash}, kEpoch));
        if (method == "getBlsMerkleRootSignatures" && quorum) return Reply::json(root_reply(kEpoch));
        // Reached by a root call without quorum, by a proof call without proofs and by methods not
        // scripted. The root call gets the quorum message, the others a plain refusal.
        return Reply::json(error_reply(method == "getBlsMerkleRootSignatures" ? "Quorum not reached" : "not here"));
      });
    }
  }

  http::Response get(std::string_view target) {
    // Kept in a local variable, because handle_cancellable holds only a reference to it while the
    // loop runs.
    const auto request = get_request(target);
    return loop.run(handle_cancellable(*app, request), 60s);
  }
};

std::string in_flight_series(RouteLabel route) {
  return "signature_service_http_requests_in_flight{route=\"" + std::string(to_string(route)) + "\"}";
}

std::string answers_series(RouteLabel route, bool proof) {
  // The labels go in the order proof, route, as the exposition has them.
  return "signature_service_signature_answers_total{proof=\"" + std::string(proof ? "present" : "missing") +
         "\",route=\"" + std::string(to_string(route)) + "\"}";
}

constexpr RouteLabel kSigningRoutes[] = {RouteLabel::IntentSignature, RouteLabel::MerkleRoot};

TEST(AppMetrics, SigningAnswersAreCountedByTheirProof) {
  const struct {
    const char* name;
    std::string target;
    bool proofs;  // the nodes have the aggregate key's proof
    bool quorum;  // the configured node has the merkle-root signatures
    unsigned status;
    RouteLabel route;
    std::optional<bool> counted;  // the answer counted, by its proof; nullopt: not counted
    std::optional<CallOutcome> root_call;  // the getBlsMerkleRootSignatures call counted
  } cases[] = {
      {"signed, with the proof", kSignatureTarget, true, true, 200, RouteLabel::IntentSignature, true, {}},
      {"signed, no node has the proof", kSignatureTarget, false, true, 200, RouteLabel::IntentSignature, false, {}},
      {"refused account", "/intent-signature?request_pda=x&request_type=Swap", true, true, 400,
       RouteLabel::IntentSignature, {}, {}},
      {"root signed, with the proof", "/merkle-root-update-signature", true, true, 200, RouteLabel::MerkleRoot, true,
       CallOutcome::Ok},
      {"root without quorum", "/merkle-root-update-signature", true, false, 500, RouteLabel::MerkleRoot, {},
       CallOutcome::RpcError},
      // The root's answer needs its proof: without one it is a 500, not a 200 to count.
      {"root signed, no node has the proof", "/merkle-root-update-signature", false, true, 500, RouteLabel::MerkleRoot,
       {}, CallOutcome::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own App and nodes, so the counters start at 0 and the keys and proofs of
    // one row do not help the next.
    AppOverNodes t(3);
    t.script(c.proofs, c.quorum);
    const auto r = t.get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Read through /metrics, which is itself in flight while it answers.
    const auto exposition = t.get("/metrics");
    ASSERT_EQ(exposition.status, 200u);
    const auto& text = exposition.body;
    for (auto route : kSigningRoutes) {
      for (bool proof : {false, true}) {
        // An empty optional equals neither true nor false, so a row that is not counted expects 0
        // in all four series. A row with counted = false expects 1 only for proof="missing" on its
        // own route.
        EXPECT_EQ(value(text, answers_series(route, proof)), route == c.route && c.counted == proof ? 1.0 : 0.0)
            << to_string(route) << (proof ? " present" : " missing");
      }
      EXPECT_EQ(value(text, in_flight_series(route)), 0.0) << to_string(route);
    }
    EXPECT_EQ(value(text, in_flight_series(RouteLabel::Metrics)), 1.0);
    for (auto o : kAllOutcomes) {
      const auto counted = value(text, calls_series("getBlsMerkleRootSignatures", o));
      // The intent route does not ask for the merkle-root signatures, so there must be no series
      // at all rather than one at 0.
      if (!c.root_call) {
        EXPECT_EQ(counted, std::nullopt);  // the method's series appear with its first call
      } else {
        EXPECT_EQ(counted, o == *c.root_call ? 1.0 : 0.0) << rpc::to_string(o);
      }
    }
  }
}

TEST(AppMetrics, ACancelledRequestLeavesTheInFlightGauge) {
  AppOverNodes t(2);
  // The signers hold their answers until the caller hangs up.
  for (auto& node : t.nodes) {
    node.on([](const std::string&, const auto&) {
      auto r = Reply::json(repo_test::error_reply("late"));
      // Longer than the 30 s waits below, so no answer can arrive in time and only the
      // cancellation can end the request.
      r.delay = 120s;
      return r;
    });
  }
  const auto request = get_request(kSignatureTarget);
  boost::asio::cancellation_signal client_left;
  std::optional<unsigned> status;
  bool done = false;
  boost::asio::co_spawn(t.loop.io, handle_cancellable(*t.app, request),
                        boost::asio::bind_cancellation_slot(client_left.slot(),
                                                            [&](std::exception_ptr e, http::Response r) {
                                                              // `done` is set in either case, but `status` only
                                                              // without an exception. A handling that throws thus
                                                              // fails the 499 check instead of waiting out the
                                                              // time limit.
                                                              done = true;
                                                              if (!e) status = r.status;
                                                            }));
  auto asked = [&] { return t.nodes[0].server->request_count() + t.nodes[1].server->request_count(); };
  // Waits until both signers have been asked, so the cancellation hits a request that is truly
  // under way. run_until may also return on its time limit, hence the check after it.
  t.loop.run_until([&] { return asked() == 2; }, 30s);
  ASSERT_EQ(asked(), 2u);
  // Scraped directly instead of through /metrics, which would send a second request through the
  // App.
  EXPECT_EQ(value(t.metrics.scrape(), in_flight_series(RouteLabel::IntentSignature)), 1.0);

  client_left.emit(boost::asio::cancellation_type::terminal);
  // The signal only asks for the end; the loop has to run on for the coroutine to finish and the
  // handler to be called.
  t.loop.run_until([&] { return done; }, 30s);
  ASSERT_TRUE(done);
  EXPECT_EQ(status, 499u);  // the answer never sent
  const auto text = t.metrics.scrape();
  EXPECT_EQ(value(text, in_flight_series(RouteLabel::IntentSignature)), 0.0);
  EXPECT_EQ(value(text, R"(signature_service_http_requests_total{route="/intent-signature",status="499"})"), 1.0);
  // The request counter does record the cancelled request, as 499, but the answers counter covers
  // signed answers only and stays at 0 for both proof labels.
  for (bool proof : {false, true}) EXPECT_EQ(value(text, answers_series(RouteLabel::IntentSignature, proof)), 0.0);
}

// /ready and the ready gauge decide with one rule; each row is checked on both.
TEST(Ready, NamesTheFirstUnmetConditionAndTheGaugeAgrees) {
  // Taken once and passed to the handler, so the ages are exact: 5 s sharp is still ready, 5 s and
  // 1 ms is not.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::optional<std::uint64_t> epoch;
    bool nodes_read;
    std::optional<std::chrono::steady_clock::duration> age;  // of the last successful epoch read
    unsigned status;
    std::string body_start;
  };
  // The conditions are tried in the order epoch_known, node_list_read, epoch_fresh, and the first
  // one unmet is named. The first row fails all of them and reports epoch_known. Rows whose text
  // ends in a comma leave the wording of the reason open.
  const Case cases[] = {
      {{}, false, {}, 503, R"({"status":"not_ready","condition":"epoch_known",)"},
      {{}, true, {}, 503, R"({"status":"not_ready","condition":"epoch_known",)"},
      {7, false, 1s, 503, R"({"status":"not_ready","condition":"node_list_read",)"},
      {7, true, {}, 503, R"({"status":"not_ready","condition":"epoch_fresh","reason":"no successful epoch read has been recorded"})"},
      {7, true, 6s, 503, R"({"status":"not_ready","condition":"epoch_fresh","reason":"the last successful epoch read was 6.0 s ago, more than 5 s"})"},
      {7, true, 5s + 1ms, 503, R"({"status":"not_ready","condition":"epoch_fresh",)"},
      {7, true, 5s, 200, R"({"status":"ready"})"},
      {7, true, 1h, 503, R"({"status":"not_ready","condition":"epoch_fresh",)"},
      {0, true, 0s, 200, R"({"status":"ready"})"},  // epoch 0 is an epoch
  };
  for (const auto& c : cases) {
    PollerStatus st;
    st.epoch = c.epoch;
    st.nodes_read = c.nodes_read;
    // Without an age the field stays empty, which counts as not fresh even though an epoch is
    // known.
    if (c.age) st.last_epoch_success = now - *c.age;
    const auto r = handlers::ready(st, now);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;

    // The gauge reads its clock a moment after the source has run: rows within a second of the
    // age bound are for /ready alone.
    if (c.age && *c.age > handlers::kReadyMaxEpochAge - 1s && *c.age < handlers::kReadyMaxEpochAge + 1s) continue;
    // The bounds of the skip are strict: the rows at 5 s and 5 s + 1 ms are left out, while the
    // one at 6 s is still checked on the gauge.
    Metrics m("0", "x");
    m.set_poller_source([&] {
      PollerStatus at_scrape = st;
      // Set from the clock at scrape time, so the age is c.age again, however long ago `now` was
      // taken.
      if (c.age) at_scrape.last_epoch_success = std::chrono::steady_clock::now() - *c.age;
      return at_scrape;
    });
    EXPECT_EQ(value(m.scrape(), "signature_service_ready"), c.status == 200 ? 1.0 : 0.0) << r.body;
  }
  // Nothing known without a source: not ready, as /ready would say of an empty status.
  EXPECT_EQ(value(Metrics("0", "x").scrape(), "signature_service_ready"), 0.0);
}

}  // namespace
}  // namespace service
