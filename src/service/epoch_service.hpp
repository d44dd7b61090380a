// The current epoch and the signer-node address list, shared by every worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/shared_cell.hpp"

namespace service {

using EpochCell = SharedCell<std::optional<std::uint64_t>>;
using NodeListCell = SharedCell<std::vector<std::string>>;

class EpochService {
 public:
  EpochService(std::shared_ptr<EpochCell> current_epoch,
               std::shared_ptr<NodeListCell> cluster_nodes_url)
      : current_epoch_(std::move(current_epoch)), cluster_nodes_url_(std::move(cluster_nodes_url)) {}

  // Copies; never wait on the network.
  [[nodiscard]] std::optional<std::uint64_t> get_current_epoch() const { return current_epoch_->get(); }
  [[nodiscard]] std::vector<std::string> get_cluster_nodes_url() const {
    return cluster_nodes_url_->get();
  }

 private:
  std::shared_ptr<EpochCell> current_epoch_;
  std::shared_ptr<NodeListCell> cluster_nodes_url_;
};

}  // namespace service
