// Aggregation of BLS signatures (sum in G1) and public keys (sum in G2).
//
// The results, bytes and errors alike, are those of the step-by-step definition: decompress every
// element, fold with G1Point / G2Point::checked_add in list order, compress the result; with one
// rule added for keys: every key, alone or in a list, must decompress to a point of the order-r
// subgroup other than the identity (standard BLS key validation; the fold alone would return a
// lone key untested). The fold compresses, re-derives and subgroup-tests both operands at every
// step, which makes these rules observable:
//   - every key must decompress, be other than the identity and lie in the order-r subgroup;
//   - no running sum before the last may be the identity (it could not be an operand of the next
//     addition); the final sum may be the identity (64 zero bytes).
// The implementation below does each key's square root and subgroup test once and sums keys in
// Jacobian coordinates, with one inversion at the end; signatures are summed pairwise in affine
// coordinates, each round of additions sharing one inversion.
#pragma once

#include <optional>
#include <span>

#include "bls/types.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace bls {

// Empty list or any undecodable signature: InvalidSignature. Identity signatures (all zero or the
// infinity flag) are neutral.
result<BlsSignature, BlsError> aggregate_signature_points(std::span<const BlsSignature> signatures);

// Errors: InvalidPublicKey (empty list, undecodable key, and the rules above).
result<BlsPubkey, BlsError> aggregate_pubkey_points(std::span<const BlsPubkey> keys);

// The aggregate key together with its decompressed (EVM) form, from one pass over the keys.
struct AggregatePubkey {
  BlsPubkey key;
  G2Point point;
};
result<AggregatePubkey, BlsError> aggregate_pubkey_points_with_point(std::span<const BlsPubkey> keys);

// The per-element work of the two aggregations, done once per element and possibly ahead of
// time (as each node's answer arrives); the aggregate_prepared_* functions then give exactly the
// results of the functions above over the same elements.
struct PreparedSignature {
  BlsSignature signature;
  std::optional<bn254::G1Affine> point;  // empty: does not decompress
};
struct PreparedKey {
  BlsPubkey key;
  std::optional<bn254::G2Affine> point;  // empty: does not decompress
  bool in_subgroup = false;              // tested only for decompressed keys other than the identity

  // A valid public key: decompressed, not the identity, in the order-r subgroup.
  [[nodiscard]] bool valid() const noexcept { return point && !point->infinity && in_subgroup; }
};
PreparedSignature prepare_signature(const BlsSignature& signature) noexcept;
// prepare_signature for each element of `signatures` in place (from its `signature`), the
// decompressions batched: about 40% of the cost each with AVX2, a quarter with AVX-512 IFMA.
void prepare_signatures(std::span<PreparedSignature* const> signatures);
// Decompression and the subgroup test (the bulk of the work).
PreparedKey prepare_key(const BlsPubkey& key) noexcept;

result<BlsSignature, BlsError> aggregate_prepared_signatures(std::span<const PreparedSignature> signatures);
result<AggregatePubkey, BlsError> aggregate_prepared_keys(std::span<const PreparedKey> keys);

struct BlsSignatureExt {
  static result<BlsSignature, BlsError> aggregate(std::span<const BlsSignature> signatures) {
    return aggregate_signature_points(signatures);
  }
};

struct BlsPubkeyExt {
  static result<BlsPubkey, BlsError> aggregate(std::span<const BlsPubkey> keys) { return aggregate_pubkey_points(keys); }
};

}  // namespace bls
