#pragma once

#include <chrono>

#include "service/epoch_service.hpp"
#include "service/http_server.hpp"

namespace service::handlers {

// Oldest successful epoch read that still counts as ready: 50 poll periods.
inline constexpr std::chrono::seconds kReadyMaxEpochAge{5};

// 200 {"status":"ready"} when an epoch is known, the node list has been read and the last
// successful epoch read is at most kReadyMaxEpochAge old. Otherwise 503
// {"status":"not_ready","condition":<name>,"reason":<text>} for the first unmet condition,
// in that order: "epoch_known", "node_list_read", "epoch_fresh".
http::Response ready(const PollerStatus& status, std::chrono::steady_clock::time_point now);

}  // namespace service::handlers
