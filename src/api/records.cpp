/*
 * Maps request types to their texts and back; parsing compares against to_string for each entry of
 * kAllRequestTypes, so the spellings live in one place.
 */
#include "api/records.hpp"

namespace api {

std::string_view to_string(IntentExecutionRequestType t) noexcept {
  switch (t) {
    case IntentExecutionRequestType::Withdrawal: return "Withdrawal";
    case IntentExecutionRequestType::Swap: return "Swap";
    case IntentExecutionRequestType::RequestInvalidation: return "RequestInvalidation";
  }
  return "Withdrawal";  // unreachable: the enum is closed
}

std::optional<IntentExecutionRequestType> parse_request_type(std::string_view s) noexcept {
  for (auto t : kAllRequestTypes) {
    if (to_string(t) == s) return t;
  }
  return std::nullopt;
}

}  // namespace api
