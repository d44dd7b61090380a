// Transport throughput and fan-out latency against loopback servers that answer at once.
//   keep-alive:  sequential calls of one sender over one pooled connection (calls/s)
//   fan-out:     100 concurrent signature calls to 100 distinct servers, each through a
//                freshly made node client (fresh connections), as one service request does
//   join_all:    the fan-out's own cost per call: N calls that each answer after one trip
//                through the event loop, with an answer of a signer's size
//   cluster read: parsing and reading a getClusterNodes result of N records, with and
//                without a repeated unlisted key in every record (both must scale linearly)
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "korvax/client.hpp"
#include "korvax/fan_out.hpp"
#include "korvax/records.hpp"
#include "rpc/json.hpp"
#include "rpc/sender.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Answers every request with one fixed keep-alive reply, on its own thread.
class FixedReplyServers {
 public:
  FixedReplyServers(std::size_t count, std::string body) {
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t i = 0; i < count; ++i) {
      auto& a = acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      urls_.push_back("http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/");
      asio::co_spawn(io_, accept(a), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FixedReplyServers() {
    io_.stop();
    thread_.join();
  }
  const std::vector<std::string>& urls() const { return urls_; }

 private:
  asio::awaitable<void> accept(tcp::acceptor& a) {
    while (true) {
      auto [ec, s] = co_await a.async_accept(nothrow);
      if (ec) co_return;
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(s, buffer, req, nothrow);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(reply_), nothrow);
      if (wec) co_return;
    }
  }

  asio::io_context io_{1};
  std::deque<tcp::acceptor> acceptors_;  // stable addresses: accept loops refer to them
  std::vector<std::string> urls_;
  std::string reply_;
  std::thread thread_;
};

void BM_KeepAliveSequentialCalls(benchmark::State& state) {
  FixedReplyServers server(1, R"({"jsonrpc":"2.0","result":{"epoch":12,"slotIndex":1,)"
                              R"("slotsInEpoch":2,"absoluteSlot":3,"blockHeight":4},"id":0})");
  auto sender = rpc::HttpSender::new_with_timeout(server.urls()[0], std::chrono::seconds(30));
  asio::io_context io{1};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await sender->send(rpc::RpcRequest::GetEpochInfo, nullptr);
      if (!r) {
        state.SkipWithError(rpc::to_string(r.error()).c_str());
        break;
      }
      benchmark::DoNotOptimize(r->value());
    }
    io.stop();  // the pooled connection's idle timer would keep run() going
  }, asio::detached);
  io.run();
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeepAliveSequentialCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FanOutToFreshServers(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  FixedReplyServers servers(nodes, R"({"jsonrpc":"2.0","id":0,"result":{"context":{"slot":5,)"
                                   R"("apiVersion":"2.1.6"},"value":{"bls_pubkey":"pk","bls_signature":"sig","bump":254}}})");
  bls::Pubkey account;
  account.bytes.fill(7);
  asio::io_context io{1};
  for (auto _ : state) {
    if (io.stopped()) io.restart();
    std::size_t done = 0, ok = 0;
    {
      // Fresh clients per request: no connection survives from the previous iteration.
      std::vector<korvax::KorvaxRpcClient> clients;
      clients.reserve(nodes);
      for (const auto& url : servers.urls()) clients.emplace_back(url);
      for (auto& c : clients) {
        asio::co_spawn(io, c.get_signature(account, api::IntentExecutionRequestType::Swap),
                       [&](std::exception_ptr, auto r) {
                         ++done;
                         ok += r ? 1 : 0;
                       });
      }
      while (done < nodes) io.run_one();
    }
    io.poll();  // closes of the dropped clients' idle connections
    if (ok != nodes) {
      state.SkipWithError("a call failed");
      break;
    }
  }
}
BENCHMARK(BM_FanOutToFreshServers)->Arg(2)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// About a signer's decoded answer: texts and prepared points.
struct Answer {
  std::optional<std::string> failure;
  std::array<char, 512> prepared{};
  std::size_t index = 0;
};

asio::awaitable<Answer> ready_call(std::size_t i) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  Answer a;
  a.index = i;
  co_return a;
}

void BM_JoinAllOfReadyCalls(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  asio::io_context io{1};
  std::size_t checked = 0;
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        korvax::join_all<Answer>(n, [](std::size_t i) { return ready_call(i); }, [](std::size_t) { return Answer{}; }),
        [&](std::exception_ptr e, std::vector<Answer> answers) {
          done = !e && answers.size() == n && answers.back().index == n - 1;
          checked += done ? 1 : 0;
        });
    io.restart();
    io.run();
    if (!done) {
      state.SkipWithError("the fan-out lost a result");
      break;
    }
  }
  state.counters["s/call"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(checked);
}
BENCHMARK(BM_JoinAllOfReadyCalls)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

void BM_ReadClusterNodes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool repeated = state.range(1) != 0;
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += R"({"pubkey":"Node)" + std::to_string(i) + R"(","rpc":"10.0.0.1:8899","version":"2.1.6")";
    text += repeated ? R"(,"extra":0,"extra":1})" : "}";
  }
  text += ']';
  for (auto _ : state) {
    auto doc = rpc::json::parse(text);
    if (!doc) state.SkipWithError("parse failed");
    auto nodes = rpc::json::read<std::vector<korvax::RpcContactInfo>>(doc->value());
    if (!nodes || nodes->size() != n) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(nodes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadClusterNodes)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"records", "repeated_key"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
