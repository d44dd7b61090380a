// What the signing flows tell an observer (for metrics). Process-wide, set once at start-up
// before the first request and never changed; calls come from any worker thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/records.hpp"

namespace korvax {

class FlowObserver {
 public:
  virtual ~FlowObserver() = default;
  // A signature collection ended after `attempts` attempts (1 to 11), with or without success.
  virtual void on_signature_attempts(api::IntentExecutionRequestType type, std::uint32_t attempts) noexcept = 0;
  virtual void on_max_retries(api::IntentExecutionRequestType type) noexcept = 0;
  // `flow`: the request type's name ("Swap", ...) or "MerkleRoot".
  virtual void on_aggregation_failed(std::string_view flow) noexcept = 0;
  // A listed signer node failed one call: transport, node error, or an answer that does not
  // validate. `address` is the node's entry in the list (host:port).
  virtual void on_node_failure(std::string_view address) noexcept = 0;
};

// nullptr (the default): nothing is reported.
void set_flow_observer(FlowObserver* observer) noexcept;
FlowObserver* flow_observer() noexcept;

}  // namespace korvax
