// Keeps the current epoch and the signer-node address list fresh: fetched once at start-up,
// then polled in the background ("getEpochInfo" every 100 ms, "getClusterNodes" every 10 s).
// Readers copy the values and never wait on the network.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Called with the new list after every successful node-list update (the initial fetch and
// every poll), on the pollers' thread, after the list is stored.
using NodeListHook = std::function<void(const std::vector<std::string>& nodes)>;

// What the pollers have seen so far (for readiness and metrics).
struct PollerStatus {
  std::optional<std::uint64_t> epoch;
  std::size_t node_count = 0;
  bool nodes_read = false;  // a node list has been read at least once
  std::uint64_t epoch_poll_failures = 0;    // initial fetch included
  std::uint64_t cluster_poll_failures = 0;  // initial fetch included
  // The last successful epoch read (initial fetch or poll), on both clocks.
  std::optional<std::chrono::steady_clock::time_point> last_epoch_success;
  std::optional<std::chrono::system_clock::time_point> last_epoch_success_wall;
};

class EpochService {
 public:
  EpochService(korvax::KorvaxRpcClient rpc_client, std::shared_ptr<EpochCell> current_epoch,
               std::shared_ptr<NodeListCell> cluster_nodes_url, NodeListHook on_node_list = {});

  // Spawns both pollers on the calling task's executor (they run for the life of that event
  // loop), then performs the initial epoch fetch and the initial cluster-node fetch. Never
  // fails: failures are logged and leave the values as they were.
  boost::asio::awaitable<void> start() const;

  [[nodiscard]] std::optional<std::uint64_t> get_current_epoch() const { return current_epoch_->get(); }
  // The signer nodes' addresses, host:port without a scheme (see node_addresses), not URLs.
  [[nodiscard]] std::vector<std::string> get_cluster_nodes_url() const {
    return cluster_nodes_url_->get();
  }

  // Never waits on the network.
  [[nodiscard]] PollerStatus status() const;
  // Entries of the last node list read (0 before one is): one atomic load.
  [[nodiscard]] std::size_t node_count() const noexcept {
    return shared_->node_count.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  struct Shared {
    korvax::KorvaxRpcClient rpc_client;
    std::shared_ptr<EpochCell> current_epoch;
    std::shared_ptr<NodeListCell> cluster_nodes_url;
    NodeListHook on_node_list;
    // Written by the pollers, read by any thread. Times in nanoseconds since the clock's epoch.
    mutable std::atomic<std::int64_t> last_epoch_success_ns{kNever};
    mutable std::atomic<std::int64_t> last_epoch_success_wall_ns{kNever};
    mutable std::atomic<std::size_t> node_count{0};
    mutable std::atomic<bool> nodes_read{false};
    mutable std::atomic<std::uint64_t> epoch_failures{0};
    mutable std::atomic<std::uint64_t> cluster_failures{0};

    void epoch_read() const;
    void nodes_stored(std::vector<std::string> list) const;
  };
  static boost::asio::awaitable<void> poll_epoch(std::shared_ptr<const Shared> s);
  static boost::asio::awaitable<void> poll_cluster_nodes(std::shared_ptr<const Shared> s);

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<EpochCell> current_epoch_;
  std::shared_ptr<NodeListCell> cluster_nodes_url_;
};

}  // namespace service
