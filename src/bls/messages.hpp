// The service's BLS functions: decoding Base58 texts into keys and signatures, aggregation and
// the EVM forms, with failures reported as fixed texts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bls/aggregate.hpp"
#include "bls/types.hpp"

namespace bls {

// An error that carries only its text.
struct MessageError {
  std::string message;
  bool operator==(const MessageError&) const = default;
};
[[noreturn]] void throw_exception_from_error(const MessageError& e, const boost::source_location& loc);

// Follows "Failed to decode BLS pubkey: " when a key text decodes to other than 64 bytes;
// the same for every wrong length.
inline constexpr std::string_view kSliceLengthErrorText = "could not convert slice to array";

// Base58 text -> 64-byte key, no curve check. Errors: the Base58 decoder's own message (no
// prefix), or "Failed to decode BLS pubkey: could not convert slice to array".
result<BlsPubkey, MessageError> decode_bls_pubkey(std::string_view text);
// Base58 text -> 32-byte signature. Errors: the decoder's message, or
// "Failed to decode BLS signature: InvalidLength".
result<BlsSignature, MessageError> decode_bls_signature(std::string_view text);

// "Failed to aggregate pubkeys: " + BlsError name.
result<BlsPubkey, MessageError> aggregate_pubkeys(std::span<const BlsPubkey> keys);
// "Failed to aggregate signatures: " + BlsError name.
result<BlsSignature, MessageError> aggregate_signatures(std::span<const BlsSignature> signatures);

// Decodes the texts (first failure returned unchanged), aggregates them as aggregate_pubkeys and
// returns the aggregate key with its 128-byte decompressed form.
result<std::pair<BlsPubkey, std::vector<std::uint8_t>>, MessageError> aggregate_evm_pubkeys(std::span<const std::string> texts);

// What aggregate_pubkeys followed by aggregate_evm_pubkeys over the same keys return (the key,
// its 128-byte form, the same error texts), from one pass: each key is decompressed and
// subgroup-tested once.
result<std::pair<BlsPubkey, G2Point>, MessageError> aggregate_pubkeys_with_evm(std::span<const BlsPubkey> keys);

// A node's signature or key text decoded and prepared for aggregation in one go, so that the
// work can be done as each answer arrives. `error` holds what decode_bls_signature /
// decode_bls_pubkey would return; otherwise `prepared` holds the element.
struct DecodedSignature {
  std::optional<MessageError> error;
  PreparedSignature prepared;
};
struct DecodedPubkey {
  std::optional<MessageError> error;
  PreparedKey prepared;
};
DecodedSignature decode_and_prepare_signature(std::string_view text);
DecodedPubkey decode_and_prepare_pubkey(std::string_view text);

// Why an element cannot take part in an aggregation, in the texts above: its decoding error,
// or "Failed to aggregate signatures: InvalidSignature" (no point) / "Failed to aggregate
// pubkeys: InvalidPublicKey" (no point, the identity, or outside the subgroup). nullopt for
// an element that can.
std::optional<MessageError> fault_of(const DecodedSignature& signature);
std::optional<MessageError> fault_of(const DecodedPubkey& key);

// aggregate_signatures and aggregate_pubkeys_with_evm over prepared elements, with the same
// results and texts.
result<BlsSignature, MessageError> aggregate_signatures(std::span<const PreparedSignature> signatures);
result<std::pair<BlsPubkey, G2Point>, MessageError> aggregate_pubkeys_with_evm(std::span<const PreparedKey> keys);

// The 64-byte decompressed form of a signature.
// Error: "Failed to convert to G1Point: G1PointDecompressionError".
result<std::vector<std::uint8_t>, MessageError> expand_evm_signature(const BlsSignature& signature);

}  // namespace bls
