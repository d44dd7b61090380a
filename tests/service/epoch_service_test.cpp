// The epoch service against a scripted configured node on loopback.
#include "service/epoch_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "log/log.hpp"
#include "loop.hpp"
#include "service/ticker.hpp"
#include "test_http_server.hpp"

#include <boost/asio/detached.hpp>

namespace service {
namespace {

using namespace std::chrono_literals;
using test_support::Reply;
using test_support::TestHttpServer;

std::string result_reply(const boost::json::value& result) {
  return boost::json::serialize(boost::json::object{{"jsonrpc", "2.0"}, {"result", result}, {"id", 0}});
}

std::string epoch_reply(std::uint64_t epoch) {
  return result_reply(boost::json::object{{"epoch", epoch},
                                          {"slotIndex", 1},
                                          {"slotsInEpoch", 432000},
                                          {"absoluteSlot", 5},
                                          {"blockHeight", 4}});
}

const std::string kNodes = result_reply(boost::json::parse(R"([
  {"pubkey":"A1","gossip":"10.0.0.1:8001","rpc":"10.0.0.1:8899","version":"2.1.6"},
  {"pubkey":"B2","gossip":"10.0.0.2:8001"},
  {"pubkey":"C3","rpc":"[0:0:0:0:0:0:0:1]:9000","shredVersion":5}])"));

std::string method_of(const test_support::ReceivedRequest& r) {
  return std::string(boost::json::parse(r.body).at("method").as_string());
}

class EpochServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::init(logging::Filter::parse("info"), false);
    logging::set_sink([this](logging::Level l, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(l, std::string(m));
    });
  }
  void TearDown() override {
    logging::set_sink({});
    logging::init(logging::Filter::parse(""), false);
  }

  // Replies by method and per-method call number (from 1).
  void script(std::function<Reply(const std::string& method, int n)> f) {
    server_.set_handler([this, f = std::move(f)](const test_support::ReceivedRequest& r) {
      auto m = method_of(r);
      return f(m, m == "getEpochInfo" ? ++epoch_calls_ : ++node_calls_);
    });
  }

  void start(const EpochService& service) {
    loop_.run([&]() -> boost::asio::awaitable<int> {
      co_await service.start();
      co_return 0;
    }());
  }

  EpochService make(const std::string& url) {
    return EpochService(korvax::KorvaxRpcClient(url), std::make_shared<EpochCell>(),
                        std::make_shared<NodeListCell>());
  }

  std::vector<std::string> messages(logging::Level level, std::string_view prefix = {}) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [l, m] : lines_)
      if (l == level && m.starts_with(prefix)) out.push_back(m);
    return out;
  }

  TestHttpServer server_;
  test_support::Loop loop_;
  std::atomic<int> epoch_calls_{0}, node_calls_{0};
  std::mutex mutex_;
  std::vector<std::pair<logging::Level, std::string>> lines_;
};

TEST_F(EpochServiceTest, InitialFetchesFillBothValues) {
  script([](const std::string& m, int) { return Reply::json(m == "getEpochInfo" ? epoch_reply(12) : kNodes); });
  auto service = make(server_.url());
  start(service);
  EXPECT_EQ(service.get_current_epoch(), 12u);
  // Records without an RPC address add nothing; IPv6 comes back in brackets.
  EXPECT_EQ(service.get_cluster_nodes_url(), (std::vector<std::string>{"10.0.0.1:8899", "[::1]:9000"}));
  EXPECT_EQ(messages(logging::Level::Info, "Initial epoch set to: "), std::vector<std::string>{"Initial epoch set to: 12"});
  EXPECT_EQ(messages(logging::Level::Info, "Initial cluster nodes info set with: "),
            std::vector<std::string>{"Initial cluster nodes info set with: 2 items"});
  EXPECT_EQ(messages(logging::Level::Info, "Starting epoch polling service with interval of "),
            std::vector<std::string>{"Starting epoch polling service with interval of 100 ms"});
  EXPECT_EQ(messages(logging::Level::Info, "Starting cluter nodes polling with interval of "),
            std::vector<std::string>{"Starting cluter nodes polling with interval of 10000 ms"});
  // The cluster poller's first tick is due at once.
  loop_.run_until([&] { return !messages(logging::Level::Info, "Update cluster nodes info with: ").empty(); }, 5s);
  EXPECT_EQ(messages(logging::Level::Info, "Update cluster nodes info with: "),
            std::vector<std::string>{"Update cluster nodes info with: 2 items"});
}

TEST_F(EpochServiceTest, EpochChangesAreLoggedOnceEach) {
  // 7 three times, then 8, then 5 (a smaller epoch is stored and logged too).
  script([](const std::string& m, int n) {
    if (m != "getEpochInfo") return Reply::json(kNodes);
    return Reply::json(epoch_reply(n <= 3 ? 7 : n <= 5 ? 8 : 5));
  });
  auto service = make(server_.url());
  start(service);
  loop_.run_until([&] { return epoch_calls_ >= 8; }, 10s);
  EXPECT_EQ(service.get_current_epoch(), 5u);
  auto updates = messages(logging::Level::Info, "Epoch updated: ");
  // Whether the first value is announced depends on which of the initial fetch and the first
  // poll writes last; after that, one line per change.
  if (!updates.empty() && updates.front() == "Epoch updated: None -> 7") updates.erase(updates.begin());
  EXPECT_EQ(updates, (std::vector<std::string>{"Epoch updated: Some(7) -> 8", "Epoch updated: Some(8) -> 5"}));
}

TEST_F(EpochServiceTest, UnreachableNodeLeavesNothingAndKeepsTrying) {
  std::string url;
  {
    TestHttpServer gone;
    url = gone.url();
  }
  auto service = make(url);
  start(service);
  EXPECT_FALSE(service.get_current_epoch());
  EXPECT_TRUE(service.get_cluster_nodes_url().empty());
  auto warns = messages(logging::Level::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("Failed to fetch initial epoch info: ")) << warns[0];
  EXPECT_TRUE(warns[1].starts_with("Faield to fetch initial cluster nodes info: ")) << warns[1];
  EXPECT_GT(warns[0].size(), std::string("Failed to fetch initial epoch info: ").size());
  loop_.run_until([&] { return messages(logging::Level::Error, "Failed to fetch epoch info: ").size() >= 3; }, 5s);
  EXPECT_GE(messages(logging::Level::Error, "Failed to fetch epoch info: ").size(), 3u);
  EXPECT_EQ(messages(logging::Level::Error, "Failed to retrieve cluster nodes info from RPC: ").size(), 1u);
  EXPECT_FALSE(service.get_current_epoch());
}

TEST_F(EpochServiceTest, FailedClusterPollKeepsThePreviousList) {
  // The initial fetch and the first poll run at the same time; whichever reaches the node first
  // gets the list, the other an error. The error is held back so that it is handled last.
  script([](const std::string& m, int n) {
    if (m == "getEpochInfo") return Reply::json(epoch_reply(3));
    if (n == 1) return Reply::json(kNodes);
    auto failure = Reply::json("{}", 500);
    failure.delay = 300ms;
    return failure;
  });
  auto service = make(server_.url());
  start(service);
  auto failures = [&] {
    return messages(logging::Level::Error, "Failed to retrieve cluster nodes info from RPC: ").size() +
           messages(logging::Level::Warn, "Faield to fetch initial cluster nodes info: ").size();
  };
  auto successes = [&] {
    return messages(logging::Level::Info, "Update cluster nodes info with: ").size() +
           messages(logging::Level::Info, "Initial cluster nodes info set with: ").size();
  };
  // Both answers handled, in either order: the list must be the one good answer's.
  loop_.run_until([&] { return failures() > 0 && successes() > 0; }, 5s);
  EXPECT_EQ(successes(), 1u);
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(service.get_cluster_nodes_url().size(), 2u);
}

TEST_F(EpochServiceTest, HookAndStatusFollowEverySuccessfulRead) {
  // Epoch reads succeed until told to fail.
  std::atomic<bool> epoch_fails{false};
  script([&](const std::string& m, int) {
    if (m == "getEpochInfo") return epoch_fails ? Reply::json("{}", 500) : Reply::json(epoch_reply(9));
    return Reply::json(kNodes);
  });
  std::mutex hook_mutex;
  std::vector<std::vector<std::string>> lists;
  EpochService service(korvax::KorvaxRpcClient(server_.url()), std::make_shared<EpochCell>(),
                       std::make_shared<NodeListCell>(), [&](const std::vector<std::string>& nodes) {
                         std::lock_guard lock(hook_mutex);
                         lists.push_back(nodes);
                       });
  EXPECT_FALSE(service.status().nodes_read);
  EXPECT_FALSE(service.status().last_epoch_success);
  const auto before = std::chrono::steady_clock::now();
  start(service);
  {
    // The initial fetch and the first poll: two calls of the hook, each with the stored list.
    std::lock_guard lock(hook_mutex);
    ASSERT_GE(lists.size(), 1u);
    EXPECT_EQ(lists.back(), (std::vector<std::string>{"10.0.0.1:8899", "[::1]:9000"}));
  }
  auto st = service.status();
  EXPECT_EQ(st.epoch, 9u);
  EXPECT_TRUE(st.nodes_read);
  EXPECT_EQ(st.node_count, 2u);
  ASSERT_TRUE(st.last_epoch_success);
  EXPECT_GE(*st.last_epoch_success, before);
  ASSERT_TRUE(st.last_epoch_success_wall);
  EXPECT_EQ(st.epoch_poll_failures, 0u);

  epoch_fails = true;
  loop_.run_until([&] { return service.status().epoch_poll_failures >= 3; }, 5s);
  const auto failed = service.status();
  EXPECT_GE(failed.epoch_poll_failures, 3u);
  EXPECT_EQ(failed.epoch, 9u);  // a failure keeps the value and the time of the last success
  EXPECT_LE(*failed.last_epoch_success, std::chrono::steady_clock::now() - 150ms);
  EXPECT_EQ(failed.cluster_poll_failures, 0u);
}

TEST(TickerTest, StaysOnItsGridAfterAStall) {
  boost::asio::io_context io;
  const auto period = 20ms;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        Ticker ticker(co_await boost::asio::this_coro::executor, period);
        const auto origin = ticker.next_due();
        EXPECT_LE(origin, std::chrono::steady_clock::now());  // the first tick is due at once
        co_await ticker.tick();
        std::this_thread::sleep_for(200ms);  // a cycle that overruns ten periods
        int already_due = 0;
        for (int k = 1; k <= 12; ++k) {
          EXPECT_EQ(ticker.next_due(), origin + k * period);  // missed ticks are not dropped
          if (ticker.next_due() <= std::chrono::steady_clock::now()) ++already_due;
          co_await ticker.tick();
        }
        EXPECT_GE(already_due, 9);  // fired back to back, without waiting
      },
      boost::asio::detached);
  io.run_for(10s);
}

}  // namespace
}  // namespace service
