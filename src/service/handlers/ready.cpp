/*
 * Turns a poller status into a readiness answer. The conditions are tested in a fixed order and
 * the first unmet one becomes a 503 naming it; otherwise a constant 200 body is returned. The
 * caller supplies the time.
 */
#include "service/handlers/ready.hpp"

#include <fmt/format.h>

namespace service::handlers {

std::optional<UnmetCondition> unmet_ready_condition(const PollerStatus& status,
                                                    std::chrono::steady_clock::time_point now) {
  if (!status.epoch) return UnmetCondition{"epoch_known", "no epoch has been read from the node yet"};
  if (!status.nodes_read) return UnmetCondition{"node_list_read", "the signer-node list has not been read yet"};
  if (!status.last_epoch_success) return UnmetCondition{"epoch_fresh", "no successful epoch read has been recorded"};
  const auto age = now - *status.last_epoch_success;
  // An age of exactly 5 s still passes. At 5.04 s it fails, and the text shows the age rounded, as
  // "5.0 s".
  if (age > kReadyMaxEpochAge) {
    return UnmetCondition{"epoch_fresh",
                          fmt::format("the last successful epoch read was {:.1f} s ago, more than {} s",
                                      std::chrono::duration<double>(age).count(), kReadyMaxEpochAge.count())};
  }
  return std::nullopt;
}

http::Response ready(const PollerStatus& status, std::chrono::steady_clock::time_point now) {
  if (auto unmet = unmet_ready_condition(status, now)) {
    // The values go in without JSON escaping, so conditions and reasons must contain no quotes,
    // backslashes or control characters.
    return http::Response::json(
        fmt::format(R"({{"status":"not_ready","condition":"{}","reason":"{}"}})", unmet->condition, unmet->reason),
        503);
  }
  static const std::string body = R"({"status":"ready"})";
  return http::Response::json(body);
}

}  // namespace service::handlers
