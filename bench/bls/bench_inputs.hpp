// Random inputs of the BN254 benchmarks, from one seeded generator (the same inputs every run).
#pragma once

#include <random>

#include "bn254/fp12.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace bench_inputs {

// All callers advance this one generator, so the values a benchmark gets depend on what was drawn
// before it.
inline std::mt19937_64& rng() {
  static std::mt19937_64 gen(2024);
  return gen;
}
inline bn254::Fp random_fp() {
  for (;;) {
    // A refused candidate is dropped and four new limbs are drawn. The braces fix the order of the
    // draws from left to right, which keeps the values repeatable.
    if (auto f = bn254::Fp::from_canonical_checked(bn254::Limbs{rng()(), rng()(), rng()(), rng()() >> 2})) return *f;
  }
}
inline bn254::Fp2 random_fp2() { return {random_fp(), random_fp()}; }
inline bn254::Fp12 random_fp12() {
  return {{random_fp2(), random_fp2(), random_fp2()}, {random_fp2(), random_fp2(), random_fp2()}};
}
// Dropping three bits leaves 253, which stays below the BN254 group order, so no retry is needed
// here.
inline bn254::Scalar random_scalar() { return bn254::Scalar{bn254::Limbs{rng()(), rng()(), rng()(), rng()() >> 3}}; }
inline bn254::G1Affine random_g1() {
  return bn254::G1::from_affine(bn254::g1_generator()).mul(random_scalar()).to_affine();
}
inline bn254::G2Affine random_g2() {
  return bn254::G2::from_affine(bn254::g2_generator()).mul(random_scalar()).to_affine();
}

}  // namespace bench_inputs
