// Stopping the service while a request waits on a slow node.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "network.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// GET /intent-signature in the background.
std::future<std::optional<harness::HttpReply>> pending_request(std::uint16_t port, std::uint8_t account) {
  // The async policy starts the request at once on its own thread; a deferred one would send
  // nothing until get(). The future's destructor blocks until the request ends, so a test that
  // stops at a failed ASSERT still waits for it, and does so before the network declared ahead of
  // it is torn down.
  return std::async(std::launch::async, [port, account] {
    return harness::http_request(
        port, "GET", "/intent-signature?request_pda=" + account_text(account) + "&request_type=Swap", 30s);
  });
}

// Every signer answers signing calls after `ms` milliseconds.
void slow_signers(const Network& net, int ms) {
  // Only the swap method is delayed, the one behind the type that pending_request asks for.
  net.control(json::object{{"faults", {{"signers", {{"latency", ms}, {"methods", {"signCrossChainSwap"}}}}}}});
}

TEST(Shutdown, SigtermLetsARequestInProgressFinish) {
  Network net(with_signers(3));
  slow_signers(net, 2000);
  const auto port = net.port();
  auto pending = pending_request(port, 8);
  std::this_thread::sleep_for(500ms);  // the request is now waiting on the nodes
  // Sent 500 ms into a 2000 ms delay, the signal lands about 1.5 s before a signer answers.
  net.service().signal(SIGTERM);
  // No new connections while draining.
  EXPECT_TRUE(net.service().wait_for_output("SIGTERM received; starting graceful shutdown", 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(harness::http_request(port, "GET", "/health", 1s));

  auto reply = pending.get();
  ASSERT_TRUE(reply) << "the request in progress was cut off";
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->header("connection"), "close");
  auto status = net.service().wait(35s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

TEST(Shutdown, SigintCutsARequestInProgressOff) {
  Network net(with_signers(3));
  // SIGINT follows after 500 ms, which leaves about 4.5 s before a signer answers, so a reply
  // would mean the service had waited for the nodes.
  slow_signers(net, 5000);
  const auto port = net.port();
  auto pending = pending_request(port, 8);
  std::this_thread::sleep_for(500ms);
  net.service().signal(SIGINT);
  auto status = net.service().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(pending.get()) << "an answer arrived after SIGINT";
}

TEST(Shutdown, HealthAnswersWhileARequestWaitsOnSlowNodes) {
  Network net(with_signers(2));
  slow_signers(net, 1500);
  const auto port = net.port();
  auto pending = pending_request(port, 2);
  std::this_thread::sleep_for(200ms);
  auto health = harness::http_request(port, "GET", "/health", 5s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Polls without blocking. It has to come before get(), which waits for the reply and leaves the
  // future invalid.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);  // still waiting on the nodes
  auto reply = pending.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

}  // namespace
}  // namespace e2e
