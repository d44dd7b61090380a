// What an operator relies on besides the API, on the built binary: the command line, start-up
// refusals, JSON logs, readiness, metrics over HTTP, systemd's readiness notification and the
// file-descriptor limit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "devnet_fixture.hpp"
#include "service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The value of one series in an exposition, e.g. `x_total{a="b"}`.
std::optional<double> sample(const std::string& exposition, const std::string& series) {
  for (const auto& line : lines(exposition)) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return std::nullopt;
}

std::string metrics_of(std::uint16_t port) {
  auto r = harness::http_request(port, "GET", "/metrics");
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  return r->body;
}

struct Finished {
  harness::ExitStatus status;
  std::string out, err;
};

// Runs the binary with `args` and `env`; it must end by itself within 10 s.
std::optional<Finished> run_to_end(const std::vector<std::string>& args, const Env& env,
                                   const std::function<void(const harness::TempDir&)>& prepare = {}) {
  harness::TempDir cwd;
  if (prepare) prepare(cwd);
  harness::Process p(SIGNATURE_SERVICE_BIN, args, env, cwd.path());
  auto status = p.wait(10s);
  if (!status) return std::nullopt;
  return Finished{*status, p.stdout_text(), p.stderr_text()};
}

TEST(CommandLine, HelpVersionAndAnythingElse) {
  const std::string usage_head = "Usage: signature-service [--help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"--help"}, 0},    {{"--version"}, 0},         {{"--verbose"}, 2},     {{"-h"}, 2},
      {{"serve"}, 2},     {{"--help", "now"}, 2},     {{""}, 2},              {{"--version", "--port=1"}, 2},
  };
  for (const auto& c : cases) {
    const std::string name = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto r = run_to_end(c.args, base_env(1));
    ASSERT_TRUE(r) << name << ": the process kept running";
    EXPECT_TRUE(r->status.exited) << name;
    EXPECT_EQ(r->status.code, c.code) << name;
    if (c.code == 2) {
      // Which argument is wrong, then the usage; nothing on standard output.
      const auto bad = *std::find_if(c.args.begin(), c.args.end(),
                                     [](const std::string& a) { return a != "--help" && a != "--version"; });
      EXPECT_TRUE(r->err.starts_with("Error: unexpected argument '" + bad + "'\n\n" + usage_head)) << r->err;
      EXPECT_EQ(r->out, "") << name;
      continue;
    }
    EXPECT_EQ(r->err, "") << name;
    if (c.args[0] == "--help") {
      EXPECT_TRUE(r->out.starts_with(usage_head)) << r->out;
      for (const char* variable :
           {"KORVAX_RPC_URL", "PORT", "NODE_CALL_TIMEOUT_MS", "MAX_REQUESTS_IN_FLIGHT", "LOG_LEVEL", "LOG_FORMAT",
            "NO_COLOR"}) {
        EXPECT_NE(r->out.find("\n  " + std::string(variable) + " "), std::string::npos) << variable;
      }
    } else {
      // The project version and the git description of the build, one line.
      const std::regex version("signature-service " + std::regex_replace(std::string(PROJECT_VERSION), std::regex("\\."), "\\.") +
                               R"( \([^()\s]+\)\n)");
      EXPECT_TRUE(std::regex_match(r->out, version)) << r->out;
    }
  }
}

TEST(StartUp, UnusableSettingsAreRefusedBeforeAnythingStarts) {
  const std::string timeout_error =
      "Error: NODE_CALL_TIMEOUT_MS must be a whole number of milliseconds from 1 to 2147483647, got ";
  struct Case {
    Env env;
    std::string dotenv;  // contents of a .env file in the working directory
    std::string err;
  };
  const Case cases[] = {
      {{{"LOG_FORMAT", "xml"}}, "", "Error: LOG_FORMAT must be \"text\" or \"json\", got \"xml\"\n"},
      {{{"LOG_FORMAT", "JSON"}}, "", "Error: LOG_FORMAT must be \"text\" or \"json\", got \"JSON\"\n"},
      {{}, "LOG_FORMAT=yaml\n", "Error: LOG_FORMAT must be \"text\" or \"json\", got \"yaml\"\n"},
      {{{"NODE_CALL_TIMEOUT_MS", "2s"}}, "", timeout_error + "\"2s\"\n"},
      {{{"NODE_CALL_TIMEOUT_MS", "0"}}, "", timeout_error + "\"0\"\n"},
      {{{"NODE_CALL_TIMEOUT_MS", "-100"}}, "", timeout_error + "\"-100\"\n"},
      {{}, "NODE_CALL_TIMEOUT_MS=1e3\n", timeout_error + "\"1e3\"\n"},
      {{{"MAX_REQUESTS_IN_FLIGHT", "0"}}, "",
       "Error: MAX_REQUESTS_IN_FLIGHT must be a whole number from 1 to 1000000, got \"0\"\n"},
  };
  for (const auto& c : cases) {
    Env env = base_env(harness::free_port());
    env["LOG_LEVEL"] = "info";
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = run_to_end({}, env, [&](const harness::TempDir& d) {
      if (!c.dotenv.empty()) d.write(".env", c.dotenv);
    });
    ASSERT_TRUE(r) << c.err << "the process kept running";
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, 1) << c.err;
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->out, "") << "nothing is started or logged: " << r->out;
  }
}

TEST(JsonLogs, OneObjectPerLineNeverColoured) {
  // NO_COLOR empty: the text format would be coloured.
  auto s = start_service({{"LOG_LEVEL", "info"}, {"LOG_FORMAT", "json"}, {"NO_COLOR", ""},
                          {"NODE_CALL_TIMEOUT_MS", "2000"}});
  ASSERT_TRUE(s.process->wait_for_output("Swagger UI", 5s));
  ASSERT_TRUE(harness::http_request(s.port, "GET", "/merkle-root-update-signature"));
  s.process->signal(SIGTERM);
  ASSERT_TRUE(s.process->wait(10s));
  const auto out = s.process->stdout_text();
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  std::map<std::string, std::string> seen;  // message -> "level target"
  for (const auto& line : lines(out)) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    const auto& o = v.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    // The four members, then the request's id for a line written while serving one.
    std::vector<std::string> want{"timestamp", "level", "target", "message"};
    if (o.at("target").as_string().starts_with("signature_service::handlers")) want.push_back("request_id");
    EXPECT_EQ(keys, want) << line;
    EXPECT_TRUE(std::regex_match(std::string(o.at("timestamp").as_string()), stamp)) << line;
    seen[std::string(o.at("message").as_string())] =
        std::string(o.at("level").as_string()) + " " + std::string(o.at("target").as_string());
  }
  const auto port = std::to_string(s.port);
  EXPECT_EQ(seen["Starting signature service on http://0.0.0.0:" + port], "INFO signature_service::server");
  EXPECT_EQ(seen["Swagger UI available at http://localhost:" + port + "/swagger-ui/"], "INFO signature_service::server");
  EXPECT_EQ(seen["Current epoch not available from polling service"],
            "ERROR signature_service::handlers::merkle_root")
      << out;
}

TEST(Readiness, NotReadyWithoutAnEpochWhileHealthStaysLive) {
  auto s = start_service();  // the node URL is a closed port
  auto ready = harness::http_request(s.port, "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->header("content-type"), "application/json");
  auto body = boost::json::parse(ready->body).as_object();
  EXPECT_EQ(body.at("status"), "not_ready");
  EXPECT_EQ(body.at("condition"), "epoch_known");
  EXPECT_FALSE(body.at("reason").as_string().empty());

  auto health = harness::http_request(s.port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok","service":"signature-service"})");

  for (const char* path : {"/ready", "/metrics"}) {
    auto post = harness::http_request(s.port, "POST", path);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405) << path;
    EXPECT_EQ(post->header("allow"), "GET") << path;
  }
}

TEST(Readiness, ReadyWithAnAnsweringNodeAndNotReadyOnceItsEpochIsStale) {
  Devnet devnet(3);
  ASSERT_FALSE(devnet.url.empty());
  auto s = start_service({{"KORVAX_RPC_URL", devnet.url}});
  // The initial fetches end before the port opens.
  auto ready = harness::http_request(s.port, "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, R"({"status":"ready"})");

  // The node stops: readiness goes once the last epoch read is more than 5 s old.
  const auto stopped = std::chrono::steady_clock::now();
  devnet.process->signal(SIGTERM);
  ASSERT_TRUE(devnet.process->wait(10s));
  std::optional<harness::HttpReply> stale;
  for (int i = 0; i < 150; ++i) {
    stale = harness::http_request(s.port, "GET", "/ready");
    if (stale && stale->status == 503) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(stale);
  ASSERT_EQ(stale->status, 503) << stale->body;
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 4500ms);  // not before the bound
  EXPECT_EQ(boost::json::parse(stale->body).at("condition"), "epoch_fresh");
  auto health = harness::http_request(s.port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(MetricsEndpoint, CountsRequestsAndShowsThePollers) {
  Devnet devnet(3, 4242);
  ASSERT_FALSE(devnet.url.empty());
  auto s = start_service({{"KORVAX_RPC_URL", devnet.url}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(harness::http_request(s.port, "GET", "/health"));
  ASSERT_TRUE(harness::http_request(s.port, "GET", "/no-such-path"));
  auto signed_reply = harness::http_request(s.port, "GET",
                                            std::string("/intent-signature?request_pda=") + kAccount + "&request_type=Swap",
                                            60s);
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 200) << signed_reply->body;

  const auto m = metrics_of(s.port);
  EXPECT_EQ(sample(m, R"(signature_service_http_requests_total{route="/health",status="200"})"), 3.0) << m;
  EXPECT_EQ(sample(m, R"(signature_service_http_requests_total{route="other",status="404"})"), 1.0);
  EXPECT_EQ(sample(m, R"(signature_service_http_requests_total{route="/intent-signature",status="200"})"), 1.0);
  EXPECT_EQ(sample(m, R"(signature_service_http_request_duration_seconds_count{route="/intent-signature"})"), 1.0);
  EXPECT_EQ(sample(m, "signature_service_current_epoch"), 4242.0);
  EXPECT_EQ(sample(m, "signature_service_signer_nodes"), 3.0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto last = sample(m, "signature_service_epoch_last_success_timestamp_seconds");
  ASSERT_TRUE(last);
  EXPECT_NEAR(*last, now, 5.0);
  // One failure series per listed signer, at 0: none failed.
  std::size_t signer_series = 0;
  for (const auto& line : lines(m)) {
    if (line.starts_with("signature_service_signer_failures_total{")) {
      ++signer_series;
      EXPECT_TRUE(line.ends_with(" 0")) << line;
    }
  }
  EXPECT_EQ(signer_series, 3u);
  // Node calls as reported by the transport: the initial fetches and the signing round.
  EXPECT_GE(*sample(m, R"(signature_service_node_calls_total{method="getEpochInfo",outcome="ok"})"), 1.0);
  EXPECT_EQ(sample(m, R"(signature_service_node_calls_total{method="signCrossChainSwap",outcome="ok"})"), 3.0);
  EXPECT_EQ(sample(m, R"(signature_service_signature_attempts_per_request_bucket{request_type="Swap",le="1"})"), 1.0);
  // Connections kept for the next request, and the three keys verified once.
  const auto open = sample(m, "signature_service_node_connections");
  const auto idle = sample(m, "signature_service_node_connections_idle");
  ASSERT_TRUE(open && idle);
  EXPECT_GE(*idle, 1.0);
  EXPECT_GE(*open, *idle);
  EXPECT_EQ(sample(m, "signature_service_key_cache_entries"), 3.0);
  EXPECT_TRUE(m.find("signature_service_build_info{revision=\"") != std::string::npos) << m;
  EXPECT_GT(*sample(m, "process_open_fds"), 3.0);
  // The scrape itself is counted from the next one on.
  EXPECT_EQ(sample(metrics_of(s.port), R"(signature_service_http_requests_total{route="/metrics",status="200"})"), 1.0);
}

// A datagram socket in a temporary directory, as systemd's NOTIFY_SOCKET.
struct NotifySocket {
  harness::TempDir dir;
  std::string path = (dir.path() / "notify").string();
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  NotifySocket() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~NotifySocket() { ::close(fd); }
  // The next datagram's text, or nullopt after the timeout.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

TEST(Systemd, ReadyOnceThePortIsBoundAndStoppingWhenTheDrainStarts) {
  NotifySocket notify;
  std::unique_ptr<harness::Process> p;
  std::optional<std::string> first;
  bool accepting_at_ready = false;
  harness::TempDir cwd;
  const auto port = harness::start_on_free_port([&](std::uint16_t port) {
    Env env = base_env(port);
    env["NOTIFY_SOCKET"] = notify.path;
    p = std::make_unique<harness::Process>(SIGNATURE_SERVICE_BIN, std::vector<std::string>{}, env, cwd.path());
    for (int i = 0; i < 200 && !first; ++i) {
      first = notify.receive(100ms);
      if (!p->running()) return false;  // the bind failed: another port
    }
    // One connection attempt, no waiting: the port must already accept.
    accepting_at_ready = first && harness::wait_for_port(port, 0ms);
    return first.has_value();
  });
  ASSERT_NE(port, 0);
  EXPECT_EQ(first, "READY=1");
  EXPECT_TRUE(accepting_at_ready);
  EXPECT_EQ(notify.receive(300ms), std::nullopt);  // nothing else while serving

  harness::Connection busy(port);  // an open connection: the drain has something to wait for
  ASSERT_TRUE(busy.connected());
  p->signal(SIGTERM);
  EXPECT_EQ(notify.receive(5s), "STOPPING=1");
  auto status = p->wait(35s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST(Systemd, NothingIsSentWithoutNotifySocket) {
  // The same start with the variable unset: the socket sees nothing.
  NotifySocket notify;
  auto s = start_service({{"LOG_LEVEL", "info"}});
  s.process->signal(SIGTERM);
  ASSERT_TRUE(s.process->wait(10s)) << s.process->stdout_text() << s.process->stderr_text();
  EXPECT_EQ(notify.receive(200ms), std::nullopt);
}

TEST(Signals, SighupIsIgnoredWithOneLineAndTheServiceGoesOn) {
  auto s = start_service({{"LOG_LEVEL", "signature_service::server=info"}});
  const std::string line = "SIGHUP received; ignored: settings are read at start only, restart to apply new ones";
  for (int i = 1; i <= 2; ++i) {
    s.process->signal(SIGHUP);
    for (int wait = 0; wait < 100; ++wait) {  // up to 5 s for the line
      const auto out = s.process->stdout_text();
      std::size_t seen = 0;
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
      if (seen >= static_cast<std::size_t>(i)) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(s.process->running());
    auto r = harness::http_request(s.port, "GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const auto out = lines(s.process->stdout_text());
  EXPECT_EQ(std::count_if(out.begin(), out.end(),
                          [&](const std::string& l) { return l.ends_with(" INFO signature_service::server: " + line); }),
            2)
      << s.process->stdout_text();
}

// One request on its own connection with the given request head lines.
std::optional<harness::HttpReply> request_with(std::uint16_t port, const std::string& target,
                                               const std::string& headers,
                                               std::chrono::milliseconds timeout = 10s) {
  harness::Connection c(port);
  if (!c.send("GET " + target + " HTTP/1.1\r\nhost: x\r\n" + headers + "connection: close\r\n\r\n")) return std::nullopt;
  return c.read_reply(timeout);
}

TEST(RequestIds, EchoedOrMadeAndCarriedByEveryLineOfAFailingRequest) {
  // Every signer answers the signing method with 429 and no pause: the calls log their
  // retries (on the signing loops, in the fan-out's coroutines), the attempts fail, and the
  // request ends with MaxRetriesReached. The pollers' methods are answered honestly.
  Devnet devnet(4, 777, {"--fault", "signers:rate_limit=1,retry_after=0,methods=signCrossChainSwap"});
  ASSERT_FALSE(devnet.url.empty());
  auto s = start_service({{"KORVAX_RPC_URL", devnet.url},
                          {"LOG_FORMAT", "json"},
                          {"ACCESS_LOG", "1"},
                          {"LOG_LEVEL", "warn,korvax_rpc_client=debug"}});
  const std::regex generated("[0-9a-f]{32}");
  struct Case {
    std::string header;  // empty: none sent
    bool kept;
  };
  const std::string longest(64, 'x');
  const Case cases[] = {
      {"op-42:trace=abc/~!", true},
      {longest, true},
      {longest + "y", false},      // over 64
      {"two words", false},        // a space is not visible
      {"caf\xC3\xA9", false},      // nor is anything beyond ASCII
      {"", false},
  };
  std::vector<std::string> made;
  for (const auto& c : cases) {
    auto r = request_with(s.port, "/health", c.header.empty() ? "" : "x-request-id: " + c.header + "\r\n");
    ASSERT_TRUE(r) << c.header;
    const auto id = r->header("x-request-id");
    if (c.kept) {
      EXPECT_EQ(id, c.header);
    } else {
      EXPECT_TRUE(std::regex_match(id, generated)) << c.header << " -> " << id;
      made.push_back(id);
    }
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end()) << "generated ids repeat";

  const std::string failing_id = "failing-request-1";
  auto r = request_with(s.port, std::string("/intent-signature?request_pda=") + kAccount + "&request_type=Swap",
                        "x-request-id: " + failing_id + "\r\n", 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << r->body;
  EXPECT_EQ(r->header("x-request-id"), failing_id);
  ASSERT_TRUE(s.process->wait_for_output("status=500", 5s));

  // Lines of the request's own work carry its id; the pollers' lines carry none.
  std::map<std::string, int> by_target;
  int access_lines = 0;
  for (const auto& line : lines(s.process->stdout_text())) {
    const auto v = boost::json::parse(line).as_object();
    const std::string target(v.at("target").as_string());
    const std::string message(v.at("message").as_string());
    const auto* id = v.if_contains("request_id");
    if (target == "signature_service::access") {
      ++access_lines;
      ASSERT_TRUE(id) << line;
      EXPECT_NE(message.find("request_id=" + std::string(id->as_string())), std::string::npos) << line;
      continue;
    }
    if (target.starts_with("signature_service::epoch_service")) {
      EXPECT_EQ(id, nullptr) << line;
      continue;
    }
    ASSERT_TRUE(id) << line;
    EXPECT_EQ(id->as_string(), failing_id) << line;
    ++by_target[target];
  }
  EXPECT_EQ(access_lines, static_cast<int>(std::size(cases)) + 1);
  EXPECT_GT(by_target["korvax_rpc_client::http_sender"], 0);            // in the node calls
  EXPECT_GT(by_target["signature_service::korvax::repository"], 0);     // the attempts
  EXPECT_GT(by_target["signature_service::handlers::signature"], 0);    // the answer
}

std::string limits_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return line;
  }
  return {};
}

TEST(FileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  auto s = start_service({}, {"/usr/bin/prlimit", "--nofile=256:4096"});
  ASSERT_NE(s.port, 0);
  EXPECT_TRUE(std::regex_search(limits_line(s.process->pid()), std::regex(R"(\s4096\s+4096\s)")))
      << limits_line(s.process->pid());
  EXPECT_EQ(sample(metrics_of(s.port), "process_max_fds"), 4096.0);
}

TEST(FileLimit, UnderATightLimitRequestsGoOnAndFailuresAreThoseOfNodes) {
  // More signers than descriptors: the service holds about 20 descriptors itself, and node
  // calls and kept-alive connections take up to a quarter of the limit each, so with 32 some
  // call may find no socket. Whatever the timing, the request goes on with the nodes that
  // answered and /health keeps answering.
  constexpr int kSigners = 120;
  Devnet devnet(kSigners);
  ASSERT_FALSE(devnet.url.empty());
  const std::string target = std::string("/intent-signature?request_pda=") + kAccount + "&request_type=Swap";

  // Every signer's key in the aggregate, from a service without a limit.
  std::string all_keys;
  {
    auto reference = start_service({{"KORVAX_RPC_URL", devnet.url}});
    auto r = harness::http_request(reference.port, "GET", target, 60s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    all_keys = std::string(boost::json::parse(r->body).at("aggregated_pubkey").as_string());
  }

  auto s = start_service({{"KORVAX_RPC_URL", devnet.url}}, {"/usr/bin/prlimit", "--nofile=32:32"});
  ASSERT_NE(s.port, 0);
  ASSERT_TRUE(std::regex_search(limits_line(s.process->pid()), std::regex(R"(\s32\s+32\s)")));

  // /health is asked all along the signing requests.
  std::atomic<bool> signing{true};
  std::atomic<int> health_ok{0}, health_failed{0};
  std::thread health([&] {
    for (int i = 0; i < 400 && (signing || i < 3); ++i) {
      auto r = harness::http_request(s.port, "GET", "/health", 10s);
      (r && r->status == 200 ? health_ok : health_failed)++;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    auto r = harness::http_request(s.port, "GET", target, 60s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    keys.emplace_back(boost::json::parse(r->body).at("aggregated_pubkey").as_string());
  }
  signing = false;
  health.join();
  EXPECT_EQ(health_failed, 0);
  EXPECT_GE(health_ok, 3);
  EXPECT_TRUE(s.process->running());

  // Each failure is that node's: a request whose aggregate lacks some keys counted failures
  // for those signers only.
  int failed_nodes = 0, clean_nodes = 0;
  for (const auto& line : lines(metrics_of(s.port))) {
    if (!line.starts_with("signature_service_signer_failures_total{")) continue;
    (line.ends_with(" 0") ? clean_nodes : failed_nodes)++;
  }
  EXPECT_EQ(failed_nodes + clean_nodes, kSigners);
  const bool every_key = std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return k == all_keys; });
  if (!every_key) {
    EXPECT_GT(failed_nodes, 0) << "keys are missing with no signer failure counted";
  }
}

}  // namespace
}  // namespace service_test
