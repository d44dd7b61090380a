// The korvax-devnet binary as scripts and tests run it: usage, option errors, the ready line,
// fixed port layout, signals, and a network of 1000 signers.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>

#include "harness/process.hpp"
#include "support.hpp"

namespace {

using namespace devnet_test;
using namespace std::chrono_literals;
namespace json = boost::json;

// One run of the binary in its own temporary directory. The constructor hands dir.path() to proc,
// so dir must stay declared before proc: members are built in that order and destroyed in reverse.
struct DevnetRun {
  explicit DevnetRun(std::vector<std::string> args) : proc(KORVAX_DEVNET_BIN, std::move(args), {}, dir.path()) {}
  // The configured node's port from the ready line, or 0.
  std::uint16_t wait_ready(std::chrono::milliseconds timeout = 60s) {
    // Waiting for the newline rather than for 'ready' makes sure the whole port number has arrived
    // before it is parsed.
    if (!proc.wait_for_output("\n", timeout)) return 0;
    std::smatch m;
    const std::string out = proc.stdout_text();
    // The pattern has to match all of standard output, so any extra text before or after the ready
    // line counts as a failure.
    static const std::regex kReady("^ready http://127\\.0\\.0\\.1:([0-9]+)\n$");
    if (!std::regex_match(out, m, kReady)) {
      ADD_FAILURE() << "standard output: " << out;
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  // Declared first so that the directory exists before the process starts and outlasts it.
  harness::TempDir dir;
  harness::Process proc;
};

TEST(DevnetProcess, HelpPrintsUsageAndExitsZero) {
  DevnetRun run({"--help"});
  auto st = run.proc.wait(10s);
  ASSERT_TRUE(st);
  // A process killed by a signal has no exit code of its own, so exited is checked apart from the
  // code.
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  const auto out = run.proc.stdout_text();
  for (const char* part : {"Usage: korvax-devnet", "--signers N", "--port P", "--seed", "--quorum", "--epoch-seconds",
                           "--fault NODE:SETTINGS", "rate_limit", "/control"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
}

// Status 2 stands for a bad command line, unlike the 1 for a port that cannot be opened. Node 7 is
// refused because the default network has only signers 0 to 3.
TEST(DevnetProcess, BadOptionsExitTwoWithAMessage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--signers", "x"}, {"--nope"}, {"--fault", "7:error=1"}, {"--port"}}) {
    DevnetRun run(args);
    auto st = run.proc.wait(10s);
    ASSERT_TRUE(st) << args[0];
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 2) << args[0];
    EXPECT_NE(run.proc.stderr_text().find("korvax-devnet: "), std::string::npos);
    EXPECT_NE(run.proc.stderr_text().find("--help"), std::string::npos);
    // Scripts wait for the ready line on standard output, so errors must go to standard error
    // alone.
    EXPECT_EQ(run.proc.stdout_text(), "");
  }
}

TEST(DevnetProcess, ReadyLineThenCleanExitOnSigintAndSigterm) {
  for (int sig : {SIGINT, SIGTERM}) {
    DevnetRun run({"--signers", "3"});
    const auto port = run.wait_ready();
    ASSERT_NE(port, 0);
    // Every node listens once the line is out.
    const auto nodes = rpc(port, "getClusterNodes", "null").at("result").as_array();
    int answered = 0;
    for (const auto& n : nodes) {
      // Entries whose rpc is missing or not a string are skipped; the count after the loop makes
      // sure that exactly the three signers were reached.
      if (const auto* r = n.as_object().if_contains("rpc"); r && r->is_string()) {
        const std::string addr(r->as_string());
        // The port is whatever follows the last colon of the address.
        const auto p = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
        EXPECT_EQ(rpc(p, "getHealth", "null").at("result"), "ok");
        ++answered;
      }
    }
    EXPECT_EQ(answered, 3);
    // A client left hanging on a silent node must not hold up the exit.
    post(port, R"({"faults":{"configured":{"silent":1}}})", "/control");
    harness::Connection hanging(port);
    // The false leaves out 'connection: close', so the request stays open on a connection that the
    // client does not give up.
    ASSERT_TRUE(hanging.send(post_request(request_body("getHealth", "null"), "/", false)));
    // Getting nothing for 200 ms shows that the node really is holding the request when the signal
    // is sent.
    EXPECT_FALSE(hanging.read_reply(200ms));

    run.proc.signal(sig);
    auto st = run.proc.wait(20s);
    ASSERT_TRUE(st) << "still running after signal " << sig;
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
  }
}

// The configured node takes the given port and the signers follow in order, so signer k listens on
// base + 1 + k.
TEST(DevnetProcess, FixedPortLayoutAndBusyPort) {
  std::unique_ptr<DevnetRun> run;
  std::uint16_t base = 0;
  // Five consecutive ports below the ephemeral range; one may still be taken before the
  // devnet binds it, and then another run is tried.
  for (int attempt = 0; attempt < 8 && !run; ++attempt) {
    // Five ports are one for the configured node and one for each of the 4 signers.
    base = harness::free_port_run(5);
    ASSERT_NE(base, 0);
    run = std::make_unique<DevnetRun>(std::vector<std::string>{"--signers", "4", "--port", std::to_string(base)});
    // Either the ready line comes or the process ends (a port was taken meanwhile).
    for (int i = 0; i < 600 && run->proc.running() && !run->proc.wait_for_output("ready", 50ms); ++i) {
    }
    // No output means that the process ended or never became ready. Dropping the run lets the
    // outer loop try another set of ports.
    if (run->proc.stdout_text().empty()) run.reset();
  }
  ASSERT_TRUE(run) << "no run of free ports";
  // The loop above only looked for the word 'ready'; this checks the full line and that the
  // requested port was used.
  ASSERT_EQ(run->wait_ready(), base);
  const auto nodes = json::parse(harness::http_request(base, "GET", "/control")->body).at("nodes").as_array();
  ASSERT_EQ(nodes.size(), 5u);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    EXPECT_EQ(nodes[k].at("url"), json::value("http://127.0.0.1:" + std::to_string(base + k)));
  }
  // A second network on the same ports cannot listen: status 1 and the reason.
  DevnetRun clash({"--signers", "4", "--port", std::to_string(base)});
  auto st = clash.proc.wait(20s);
  ASSERT_TRUE(st);
  // The first network is still running and holds the ports, so this one must fail at listening,
  // after its options were accepted.
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(clash.proc.stderr_text().find("cannot listen on 127.0.0.1:" + std::to_string(base)), std::string::npos)
      << clash.proc.stderr_text();
  EXPECT_EQ(clash.proc.stdout_text(), "");
}

TEST(DevnetProcess, AThousandSignersStartAndAnswer) {
  // The epoch is set here because the request for root signatures below names 77.
  DevnetRun run({"--signers", "1000", "--epoch", "77"});
  const auto port = run.wait_ready(120s);
  ASSERT_NE(port, 0);
  const auto nodes = rpc(port, "getClusterNodes", "null").at("result").as_array();
  std::vector<std::uint16_t> ports;
  for (const auto& n : nodes) {
    if (const auto* r = n.as_object().if_contains("rpc"); r && r->is_string()) {
      const std::string addr(r->as_string());
      ports.push_back(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    }
  }
  ASSERT_EQ(ports.size(), 1000u);
  // A set drops duplicates, so an equal size proves that no two signers share a port.
  EXPECT_EQ(std::set<std::uint16_t>(ports.begin(), ports.end()).size(), 1000u);
  std::set<std::string> keys;
  // Asking every 37th signer keeps the test short: indexes 0, 37 and so on up to 999 make 28
  // signers.
  for (std::size_t i = 0; i < ports.size(); i += 37) {
    const auto v = rpc(ports[i], "signCrossChainWithdrawal", "[\"" + account_text(3) + "\"]").at("result").at("value");
    keys.insert(std::string(v.at("bls_pubkey").as_string()));
  }
  // The division rounds up, (1000 + 36) / 37 = 28, so each signer asked must have shown a key of
  // its own.
  EXPECT_EQ(keys.size(), (ports.size() + 36) / 37);
  const auto roots = rpc(port, "getBlsMerkleRootSignatures", "[\"77\"]").at("result").at("value");
  // All 1000 signers must be in the answer, not just a quorum of them.
  EXPECT_EQ(roots.at("bls_pubkeys").as_array().size(), 1000u);
  EXPECT_EQ(roots.at("bls_signatures").as_array().size(), 1000u);
  run.proc.signal(SIGTERM);
  auto st = run.proc.wait(30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

}  // namespace
