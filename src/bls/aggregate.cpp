#include "bls/aggregate.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "bn254/encoding.hpp"

namespace bls {

PreparedSignature prepare_signature(const BlsSignature& signature) noexcept {
  return {signature, bn254::g1_decode_compressed(signature.bytes)};
}

void prepare_signatures(std::span<PreparedSignature* const> signatures) {
  // In chunks, a multiple of the batched roots' passes (twelve with AVX2, eight with IFMA): the
  // working arrays stay small and on the stack, where whole lists of 1000 took some 300 KB of
  // heap per call.
  constexpr std::size_t kChunk = 96;
  std::array<const bn254::Bytes<32>*, kChunk> in;
  std::array<std::optional<bn254::G1Affine>, kChunk> points;
  for (std::size_t at = 0; at < signatures.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, signatures.size() - at);
    for (std::size_t i = 0; i < n; ++i) in[i] = &signatures[at + i]->signature.bytes;
    bn254::g1_decode_compressed_many(std::span(in).first(n), std::span(points).first(n));
    for (std::size_t i = 0; i < n; ++i) signatures[at + i]->point = points[i];
  }
}

PreparedKey prepare_key(const BlsPubkey& key) noexcept {
  PreparedKey p{key, bn254::g2_decode_compressed(key.bytes), false};
  if (p.point && !p.point->infinity) p.in_subgroup = bn254::g2_is_in_subgroup(*p.point);
  return p;
}

namespace {

// The sum of affine points other than the identity, added pairwise in rounds: the additions of a
// round share one field inversion (Fp::batch_inverse), so that each costs five products and a
// square instead of the eleven of a mixed Jacobian addition. Consumes `points`.
bn254::G1Affine sum_affine(std::vector<bn254::G1Affine>& points) {
  using bn254::Fp;
  std::vector<Fp> inverses;
  std::vector<Fp> scratch;
  while (points.size() > 1) {
    const std::size_t pairs = points.size() / 2;
    // The slope's denominator: x2 - x1, or 2 y1 for a doubling; zero (left zero by the batch
    // inversion) when the pair sums to the identity. y1 != 0: E(Fp) has no point of order 2.
    inverses.resize(pairs);
    scratch.resize(pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
      const auto& a = points[2 * k];
      const auto& b = points[2 * k + 1];
      if (a.x != b.x) inverses[k] = b.x - a.x;
      else inverses[k] = a.y == b.y ? a.y.dbl() : Fp::zero();
    }
    Fp::batch_inverse(inverses, scratch);
    std::size_t kept = 0;  // sums written in place: kept <= k
    for (std::size_t k = 0; k < pairs; ++k) {
      const bn254::G1Affine a = points[2 * k];
      const bn254::G1Affine b = points[2 * k + 1];
      Fp lambda;
      if (a.x != b.x) {
        lambda = (b.y - a.y) * inverses[k];
      } else if (a.y == b.y) {
        const Fp xx = a.x.square();
        lambda = (xx.dbl() + xx) * inverses[k];
      } else {
        continue;  // a + (-a)
      }
      const Fp x = lambda.square() - a.x - b.x;
      points[kept++] = bn254::G1Affine::from_xy(x, lambda * (a.x - x) - a.y);
    }
    if (points.size() % 2 == 1) points[kept++] = points.back();
    points.resize(kept);
  }
  return points.empty() ? bn254::G1Affine::identity() : points.front();
}

}  // namespace

result<BlsSignature, BlsError> aggregate_prepared_signatures(std::span<const PreparedSignature> signatures) {
  if (signatures.empty()) return BlsError::InvalidSignature;
  // Unlike keys, identity operands are fine: with cofactor 1 every decompressed point passes the
  // validating G1 addition, so every step of the sum exists, and the sum is the group's.
  std::vector<bn254::G1Affine> points;
  points.reserve(signatures.size());
  for (const PreparedSignature& s : signatures) {
    if (!s.point) return BlsError::InvalidSignature;
    if (!s.point->infinity) points.push_back(*s.point);
  }
  return BlsSignature{bn254::g1_encode_compressed(sum_affine(points))};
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
  std::vector<PreparedSignature> prepared(signatures.size());
  std::vector<PreparedSignature*> pointers(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    prepared[i].signature = signatures[i];
    pointers[i] = &prepared[i];
  }
  prepare_signatures(pointers);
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
