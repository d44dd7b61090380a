#include "service/epoch_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "log/log.hpp"
#include "service/ticker.hpp"

namespace service {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::epoch_service";

std::string show(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

namespace {
// Replaces the list under the write lock; returns the number of entries.
std::size_t store_nodes(NodeListCell& cell, const std::vector<korvax::RpcContactInfo>& nodes) {
  auto list = node_addresses(nodes);
  const auto count = list.size();
  cell.update([&](std::vector<std::string>& v) { v = std::move(list); });
  return count;
}
}  // namespace

std::vector<std::string> node_addresses(const std::vector<korvax::RpcContactInfo>& nodes) {
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (n.rpc) out.push_back(n.rpc->to_string());
  }
  return out;
}

EpochService::EpochService(korvax::KorvaxRpcClient rpc_client, std::shared_ptr<EpochCell> current_epoch,
                           std::shared_ptr<NodeListCell> cluster_nodes_url)
    : shared_(std::make_shared<const Shared>(Shared{std::move(rpc_client), current_epoch, cluster_nodes_url})),
      current_epoch_(std::move(current_epoch)),
      cluster_nodes_url_(std::move(cluster_nodes_url)) {}

asio::awaitable<void> EpochService::poll_epoch(std::shared_ptr<const Shared> s) {
  Ticker ticker(co_await asio::this_coro::executor, kEpochPollPeriod);
  LOG_INFO(kTarget, "Starting epoch polling service with interval of {} ms", kEpochPollPeriod.count());
  for (;;) {
    co_await ticker.tick();
    auto info = co_await s->rpc_client.get_epoch_info();
    if (!info) {
      LOG_ERROR(kTarget, "Failed to fetch epoch info: {}", rpc::to_string(info.error()));
      continue;
    }
    const std::uint64_t epoch = info->epoch;
    const auto previous = s->current_epoch->update([&](std::optional<std::uint64_t>& current) {
      return std::exchange(current, epoch);  // always stored, also when equal or smaller
    });
    // Logged after the lock is released: a blocked standard output must not hold readers.
    if (previous != epoch) LOG_INFO(kTarget, "Epoch updated: {} -> {}", show(previous), epoch);
  }
}

asio::awaitable<void> EpochService::poll_cluster_nodes(std::shared_ptr<const Shared> s) {
  Ticker ticker(co_await asio::this_coro::executor, kClusterNodesPollPeriod);
  LOG_INFO(kTarget, "Starting cluter nodes polling with interval of {} ms",
           kClusterNodesPollPeriod.count());
  for (;;) {
    co_await ticker.tick();
    auto nodes = co_await s->rpc_client.get_cluster_nodes();
    if (!nodes) {
      LOG_ERROR(kTarget, "Failed to retrieve cluster nodes info from RPC: {}", rpc::to_string(nodes.error()));
      continue;
    }
    const auto count = store_nodes(*s->cluster_nodes_url, *nodes);
    LOG_INFO(kTarget, "Update cluster nodes info with: {} items", count);
  }
}

asio::awaitable<void> EpochService::start() const {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, poll_epoch(shared_), asio::detached);
  asio::co_spawn(ex, poll_cluster_nodes(shared_), asio::detached);

  if (auto info = co_await shared_->rpc_client.get_epoch_info()) {
    const std::uint64_t epoch = info->epoch;
    current_epoch_->update([&](std::optional<std::uint64_t>& v) { v = epoch; });
    LOG_INFO(kTarget, "Initial epoch set to: {}", epoch);
  } else {
    LOG_WARN(kTarget, "Failed to fetch initial epoch info: {}", rpc::to_string(info.error()));
  }

  if (auto nodes = co_await shared_->rpc_client.get_cluster_nodes()) {
    const auto count = store_nodes(*cluster_nodes_url_, *nodes);
    LOG_INFO(kTarget, "Initial cluster nodes info set with: {} items", count);
  } else {
    LOG_WARN(kTarget, "Faield to fetch initial cluster nodes info: {}", rpc::to_string(nodes.error()));
  }
}

}  // namespace service
