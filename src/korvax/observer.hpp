// What the signing flows tell an observer (for metrics). The repository is given its observer
// when made; calls come from any worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.hpp"

namespace korvax {

// Why a listed signer node's answer was not used.
enum class NodeFailure : std::uint8_t {
  Call,      // the call failed: transport, HTTP status, JSON-RPC error, unreadable reply
  Answer,    // the signature or key does not decode or validate
  Mismatch,  // the signature does not match the other signers' (the cross-check)
};
inline constexpr std::size_t kNodeFailureReasons = 3;
// "call", "invalid_answer", "mismatch".
std::string_view to_string(NodeFailure reason) noexcept;

class FlowObserver {
 public:
  virtual ~FlowObserver() = default;
  // A signature collection ended after `attempts` attempts (1 to 11), with or without success.
  virtual void on_signature_attempts(api::IntentExecutionRequestType type, std::uint32_t attempts) noexcept = 0;
  virtual void on_max_retries(api::IntentExecutionRequestType type) noexcept = 0;
  // `flow`: the request type's name ("Swap", ...) or "MerkleRoot".
  virtual void on_aggregation_failed(std::string_view flow) noexcept = 0;
  // A listed signer node failed one call, for `reason`. `address` is the node's entry in the
  // list (host:port).
  virtual void on_node_failure(std::string_view address, NodeFailure reason) noexcept = 0;
};

}  // namespace korvax
