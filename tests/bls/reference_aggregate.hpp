// The literal step-by-step aggregation, kept as the reference for the fast path in src/bls:
// every key addition compresses both operands, re-derives them with a plain r*Q = O subgroup
// test, adds, and decompresses the sum; texts are decoded with the general Base58 decoder and a
// length check. One rule is added to the fold, as the service validates every key: a lone key
// must be a point of the order-r subgroup other than the identity (the fold tests only operands
// of an addition). Used by the differential tests and the benchmarks.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "bls/messages.hpp"

namespace bls_reference {

using bls::BlsError;
using bls::BlsPubkey;
using bls::BlsSignature;
using bls::G2Point;
using bls::MessageError;
using bls::result;

// G2 addition through the compressed forms, each operand re-derived and tested as r*Q = O.
std::optional<G2Point> g2_checked_add(const G2Point& a, const G2Point& b);

result<BlsSignature, BlsError> aggregate_signatures(std::span<const BlsSignature> signatures);
result<BlsPubkey, BlsError> aggregate_pubkeys(std::span<const BlsPubkey> keys);

result<BlsPubkey, MessageError> decode_bls_pubkey(const std::string& text);
result<BlsSignature, MessageError> decode_bls_signature(const std::string& text);

// The key half of the repository's aggregation step: decode the key texts, aggregate them, then
// decode and aggregate them again for the 128-byte form.
struct KeyOutputs {
  BlsPubkey key;
  std::vector<std::uint8_t> expanded;
};
result<KeyOutputs, MessageError> aggregate_key_texts(std::span<const std::string> texts);

// The signature half: decode, aggregate, expand to 64 bytes.
struct SignatureOutputs {
  BlsSignature signature;
  std::vector<std::uint8_t> expanded;
};
result<SignatureOutputs, MessageError> aggregate_signature_texts(std::span<const std::string> texts);

}  // namespace bls_reference
