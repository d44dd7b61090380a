// Keys and signatures for the bls tests: valid ones from random scalars, and the invalid kinds.
#pragma once

#include "../bn254/test_util.hpp"
#include "bls/types.hpp"
#include "bn254/encoding.hpp"

namespace fixtures {

inline bn254::Scalar random_scalar(test_util::Rng& rng) {
  return bn254::Scalar{bn254::Limbs{rng.u64(), rng.u64(), rng.u64(), rng.u64() >> 3}};
}

inline bls::BlsPubkey key_of(const bn254::G2Affine& q) { return {bn254::g2_encode_compressed(q)}; }
inline bls::BlsSignature signature_of(const bn254::G1Affine& p) { return {bn254::g1_encode_compressed(p)}; }

// k * G2 for a random k.
inline bls::BlsPubkey random_key(test_util::Rng& rng) {
  return key_of(bn254::G2::from_affine(bn254::g2_generator()).mul(random_scalar(rng)).to_affine());
}
inline bls::BlsSignature random_signature(test_util::Rng& rng) {
  return signature_of(bn254::G1::from_affine(bn254::g1_generator()).mul(random_scalar(rng)).to_affine());
}

// The same x with the other root: the negated point.
template <class T>
T negated(T v) {
  v.bytes[0] ^= bn254::kGreaterRootFlag;
  return v;
}

// A twist point outside the order-r subgroup (a random x; the subgroup is a 1/(2p - r) share).
inline bls::BlsPubkey non_subgroup_key(test_util::Rng& rng) {
  for (;;) {
    const auto q = bn254::g2_from_x_try(rng.fp2(), rng.u64() & 1);
    if (q && !bn254::g2_is_in_subgroup_by_order(*q)) return key_of(*q);
  }
}

// An x with no twist point / no G1 point.
inline bls::BlsPubkey no_point_key(test_util::Rng& rng) {
  for (;;) {
    const bn254::Fp2 x = rng.fp2();
    if (!bn254::g2_from_x_try(x, false)) {
      bls::BlsPubkey k;
      x.to_be_bytes(k.bytes);
      return k;
    }
  }
}
inline bls::BlsSignature no_point_signature(test_util::Rng& rng) {
  for (;;) {
    const bn254::Fp x = rng.fp();
    if (!bn254::g1_from_x_try(x, false)) {
      bls::BlsSignature s;
      x.to_be_bytes(s.bytes);
      return s;
    }
  }
}

template <class T>
T infinity_flag_form() {
  T v{};
  v.bytes[0] = bn254::kInfinityFlag;
  return v;
}

}  // namespace fixtures
