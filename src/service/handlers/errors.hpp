#pragma once

#include <string>

#include "api/records.hpp"
#include "service/http_server.hpp"

namespace service::handlers {

inline constexpr std::string_view kEpochUnavailable =
    "Current epoch not available. Service is still initializing.";
inline constexpr std::string_view kEpochUnavailableLog =
    "Current epoch not available from polling service";

// What a handler returns when its client left: never sent, and nothing to log.
inline const http::Response kNotAnswered = http::Response::empty(499);

inline http::Response error_response(unsigned status, std::string text) {
  return http::Response::json(api::to_json(api::ErrorResponse{std::move(text)}), status);
}

}  // namespace service::handlers
