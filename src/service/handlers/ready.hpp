#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "service/epoch_service.hpp"
#include "service/http_server.hpp"

namespace service::handlers {

// Oldest successful epoch read that still counts as ready: 50 poll periods.
inline constexpr std::chrono::seconds kReadyMaxEpochAge{5};

// The first unmet readiness condition: an epoch is known ("epoch_known"), the node list has
// been read ("node_list_read"), the last successful epoch read is at most kReadyMaxEpochAge
// old ("epoch_fresh"), in that order; nullopt when all hold. Shared by /ready and the ready
// gauge, so that both say the same.
struct UnmetCondition {
  std::string_view condition;
  std::string reason;
};
std::optional<UnmetCondition> unmet_ready_condition(const PollerStatus& status,
                                                    std::chrono::steady_clock::time_point now);

// 200 {"status":"ready"} when no condition is unmet. Otherwise 503
// {"status":"not_ready","condition":<name>,"reason":<text>} for the first unmet condition.
http::Response ready(const PollerStatus& status, std::chrono::steady_clock::time_point now);

}  // namespace service::handlers
