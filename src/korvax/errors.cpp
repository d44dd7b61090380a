/*
 * Builds each error variant through its own factory and renders it as text. A factory sets the
 * kind and moves the message in, and to_string picks the fixed prefix from the kind. Only the
 * retry variant sets the request type; the others leave it at its default, Withdrawal, which
 * to_string doesn't print.
 */
#include "korvax/errors.hpp"

namespace korvax {

KorvaxError KorvaxError::max_retries_reached(api::IntentExecutionRequestType type,
                                             std::string message) {
  KorvaxError e;
  e.kind_ = Kind::MaxRetriesReached;
  e.type_ = type;
  e.message_ = std::move(message);
  return e;
}

KorvaxError KorvaxError::merkle_proof_failed(std::string message) {
  KorvaxError e;
  e.kind_ = Kind::MerkleProofFailed;
  e.message_ = std::move(message);
  return e;
}

KorvaxError KorvaxError::aggregation_failed(bls::MessageError inner) {
  KorvaxError e;
  e.kind_ = Kind::AggregationFailed;
  e.message_ = std::move(inner.message);
  return e;
}

KorvaxError KorvaxError::cancelled() {
  KorvaxError e;
  e.kind_ = Kind::Cancelled;
  return e;
}

std::string KorvaxError::to_string() const {
  switch (kind_) {
    case Kind::MaxRetriesReached:
      return "Maximum retry count reached for retrieving " + std::string(api::to_string(type_)) +
             " request signatures: " + message_;
    case Kind::MerkleProofFailed:
      return "Failed to retrieve BLS merkle proof: " + message_;
    case Kind::AggregationFailed:
      return "BLS aggregation failed: " + message_;
    case Kind::Cancelled:
      return "Request cancelled: the caller left";
  }
  // Reached only when kind_ holds no listed enumerator; without it the function would end without
  // a value.
  return message_;
}

}  // namespace korvax
