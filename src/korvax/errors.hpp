// The error of chain access: three variants with fixed texts, shown by the endpoints, and the
// end of an operation whose caller left (never shown: nobody is there to read it).
#pragma once

#include <string>

#include "api/records.hpp"
#include "bls/messages.hpp"

namespace korvax {

class KorvaxError {
 public:
  enum class Kind : std::uint8_t { MaxRetriesReached, MerkleProofFailed, AggregationFailed, Cancelled };

  KorvaxError() = default;  // for result<T, KorvaxError>

  static KorvaxError max_retries_reached(api::IntentExecutionRequestType type, std::string message);
  static KorvaxError merkle_proof_failed(std::string message);
  static KorvaxError aggregation_failed(bls::MessageError inner);
  static KorvaxError cancelled();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] api::IntentExecutionRequestType request_type() const noexcept { return type_; }
  // The carried message (for AggregationFailed: the inner error's text).
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  // "Maximum retry count reached for retrieving <type> request signatures: <message>",
  // "Failed to retrieve BLS merkle proof: <message>", "BLS aggregation failed: <inner>",
  // "Request cancelled: the caller left".
  [[nodiscard]] std::string to_string() const;

  bool operator==(const KorvaxError&) const = default;

 private:
  Kind kind_ = Kind::MerkleProofFailed;
  api::IntentExecutionRequestType type_ = api::IntentExecutionRequestType::Withdrawal;
  std::string message_;
};

}  // namespace korvax
