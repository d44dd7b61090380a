// Keeps the current epoch and the signer-node address list fresh: fetched once at start-up,
// then polled in the background ("getEpochInfo" every 100 ms, "getClusterNodes" every 10 s).
// Readers copy the values and never wait on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvax/client.hpp"
#include "service/shared_cell.hpp"

namespace service {

using EpochCell = SharedCell<std::optional<std::uint64_t>>;
using NodeListCell = SharedCell<std::vector<std::string>>;

inline constexpr std::chrono::milliseconds kEpochPollPeriod{100};
inline constexpr std::chrono::milliseconds kClusterNodesPollPeriod{10000};

// Node addresses ("a.b.c.d:port", "[v6]:port") of the records that advertise an RPC address,
// in the node's order.
std::vector<std::string> node_addresses(const std::vector<korvax::RpcContactInfo>& nodes);

class EpochService {
 public:
  EpochService(korvax::KorvaxRpcClient rpc_client, std::shared_ptr<EpochCell> current_epoch,
               std::shared_ptr<NodeListCell> cluster_nodes_url);

  // Spawns both pollers on the calling task's executor (they run for the life of that event
  // loop), then performs the initial epoch fetch and the initial cluster-node fetch. Never
  // fails: failures are logged and leave the values as they were.
  boost::asio::awaitable<void> start() const;

  [[nodiscard]] std::optional<std::uint64_t> get_current_epoch() const { return current_epoch_->get(); }
  [[nodiscard]] std::vector<std::string> get_cluster_nodes_url() const {
    return cluster_nodes_url_->get();
  }

 private:
  struct Shared {
    korvax::KorvaxRpcClient rpc_client;
    std::shared_ptr<EpochCell> current_epoch;
    std::shared_ptr<NodeListCell> cluster_nodes_url;
  };
  static boost::asio::awaitable<void> poll_epoch(std::shared_ptr<const Shared> s);
  static boost::asio::awaitable<void> poll_cluster_nodes(std::shared_ptr<const Shared> s);

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<EpochCell> current_epoch_;
  std::shared_ptr<NodeListCell> cluster_nodes_url_;
};

}  // namespace service
