#include "bls/aggregate.hpp"

#include <vector>

#include "bn254/encoding.hpp"

namespace bls {

PreparedSignature prepare_signature(const BlsSignature& signature) noexcept {
  return {signature, bn254::g1_decode_compressed(signature.bytes)};
}

void prepare_signatures(std::span<PreparedSignature* const> signatures) {
  std::vector<const bn254::Bytes<32>*> in;
  in.reserve(signatures.size());
  for (const PreparedSignature* s : signatures) in.push_back(&s->signature.bytes);
  std::vector<std::optional<bn254::G1Affine>> points(signatures.size());
  bn254::g1_decode_compressed_many(in, points);
  for (std::size_t i = 0; i < signatures.size(); ++i) signatures[i]->point = points[i];
}

PreparedKey prepare_key(const BlsPubkey& key) noexcept {
  PreparedKey p{key, bn254::g2_decode_compressed(key.bytes), false};
  if (p.point && !p.point->infinity) p.in_subgroup = bn254::g2_is_in_subgroup(*p.point);
  return p;
}

result<BlsSignature, BlsError> aggregate_prepared_signatures(std::span<const PreparedSignature> signatures) {
  if (signatures.empty()) return BlsError::InvalidSignature;
  bn254::G1 sum = bn254::G1::identity();
  for (const PreparedSignature& s : signatures) {
    if (!s.point) return BlsError::InvalidSignature;
    // Unlike keys, identity operands are fine: with cofactor 1 every decompressed point passes the
    // validating G1 addition, so every step of the sum exists.
    sum = sum.add_mixed(*s.point);
  }
  return BlsSignature{bn254::g1_encode_compressed(sum.to_affine())};
}

result<AggregatePubkey, BlsError> aggregate_prepared_keys(std::span<const PreparedKey> keys) {
  if (keys.empty()) return BlsError::InvalidPublicKey;
  if (keys.size() == 1) {
    if (!keys[0].valid()) return BlsError::InvalidPublicKey;
    const auto& q = *keys[0].point;
    return AggregatePubkey{{bn254::g2_encode_compressed(q)}, {bn254::g2_encode_uncompressed(q)}};
  }
  bn254::G2 sum = bn254::G2::identity();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& q = keys[i].point;
    if (!keys[i].valid()) return BlsError::InvalidPublicKey;
    // The running sum of keys[0..i) is the left operand of this addition and must not be the
    // identity (for i = 1 it is keys[0], already known not to be).
    if (i > 0 && sum.is_identity()) return BlsError::InvalidPublicKey;
    sum = sum.add_mixed(*q);
  }
  const bn254::G2Affine total = sum.to_affine();
  return AggregatePubkey{{bn254::g2_encode_compressed(total)}, {bn254::g2_encode_uncompressed(total)}};
}

result<BlsSignature, BlsError> aggregate_signature_points(std::span<const BlsSignature> signatures) {
  if (signatures.empty()) return BlsError::InvalidSignature;
  std::vector<PreparedSignature> prepared;
  prepared.reserve(signatures.size());
  for (const BlsSignature& s : signatures) {
    prepared.push_back(prepare_signature(s));
    if (!prepared.back().point) return BlsError::InvalidSignature;
  }
  return aggregate_prepared_signatures(prepared);
}

result<AggregatePubkey, BlsError> aggregate_pubkey_points_with_point(std::span<const BlsPubkey> keys) {
  if (keys.empty()) return BlsError::InvalidPublicKey;
  std::vector<PreparedKey> prepared;
  prepared.reserve(keys.size());
  for (const BlsPubkey& k : keys) {
    prepared.push_back(prepare_key(k));
    if (!prepared.back().valid()) return BlsError::InvalidPublicKey;
  }
  return aggregate_prepared_keys(prepared);
}

result<BlsPubkey, BlsError> aggregate_pubkey_points(std::span<const BlsPubkey> keys) {
  const auto r = aggregate_pubkey_points_with_point(keys);
  if (!r) return r.error();
  return r->key;
}

}  // namespace bls
