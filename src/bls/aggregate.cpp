#include "bls/aggregate.hpp"

#include "bn254/encoding.hpp"

namespace bls {

result<BlsSignature, BlsError> aggregate_signature_points(std::span<const BlsSignature> signatures) {
  if (signatures.empty()) return BlsError::InvalidSignature;
  bn254::G1 sum = bn254::G1::identity();
  for (const BlsSignature& s : signatures) {
    const auto p = bn254::g1_decode_compressed(s.bytes);
    if (!p) return BlsError::InvalidSignature;
    // Unlike keys, identity operands are fine: with cofactor 1 every decompressed point passes the
    // validating G1 addition, so every step of the sum exists.
    sum = sum.add_mixed(*p);
  }
  return BlsSignature{bn254::g1_encode_compressed(sum.to_affine())};
}

result<AggregatePubkey, BlsError> aggregate_pubkey_points_with_point(std::span<const BlsPubkey> keys) {
  if (keys.empty()) return BlsError::InvalidPublicKey;
  if (keys.size() == 1) {
    const auto q = bn254::g2_decode_compressed(keys[0].bytes);
    if (!q) return BlsError::InvalidPublicKey;
    return AggregatePubkey{{bn254::g2_encode_compressed(*q)}, {bn254::g2_encode_uncompressed(*q)}};
  }
  bn254::G2 sum = bn254::G2::identity();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto q = bn254::g2_decode_compressed(keys[i].bytes);
    if (!q || q->infinity || !bn254::g2_is_in_subgroup(*q)) return BlsError::InvalidPublicKey;
    // The running sum of keys[0..i) is the left operand of this addition and must not be the
    // identity (for i = 1 it is keys[0], already known not to be).
    if (i > 0 && sum.is_identity()) return BlsError::InvalidPublicKey;
    sum = sum.add_mixed(*q);
  }
  const bn254::G2Affine total = sum.to_affine();
  return AggregatePubkey{{bn254::g2_encode_compressed(total)}, {bn254::g2_encode_uncompressed(total)}};
}

result<BlsPubkey, BlsError> aggregate_pubkey_points(std::span<const BlsPubkey> keys) {
  const auto r = aggregate_pubkey_points_with_point(keys);
  if (!r) return r.error();
  return r->key;
}

}  // namespace bls
