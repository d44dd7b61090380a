#include "service/handlers/ready.hpp"

#include <fmt/format.h>

namespace service::handlers {

namespace {
http::Response not_ready(std::string_view condition, std::string_view reason) {
  return http::Response::json(
      fmt::format(R"({{"status":"not_ready","condition":"{}","reason":"{}"}})", condition, reason), 503);
}
}  // namespace

http::Response ready(const PollerStatus& status, std::chrono::steady_clock::time_point now) {
  if (!status.epoch) return not_ready("epoch_known", "no epoch has been read from the node yet");
  if (!status.nodes_read) return not_ready("node_list_read", "the signer-node list has not been read yet");
  if (!status.last_epoch_success) return not_ready("epoch_fresh", "no successful epoch read has been recorded");
  const auto age = now - *status.last_epoch_success;
  if (age > kReadyMaxEpochAge) {
    return not_ready("epoch_fresh",
                     fmt::format("the last successful epoch read was {:.1f} s ago, more than {} s",
                                 std::chrono::duration<double>(age).count(), kReadyMaxEpochAge.count()));
  }
  static const std::string body = R"({"status":"ready"})";
  return http::Response::json(body);
}

}  // namespace service::handlers
