// Fp12 = Fp6[w]/(w^2 - v), the pairing's target field. An element is c0 + c1 w, c0 and c1 in
// Fp6; as a sum over the powers of w (w^6 = xi = 9 + u) it is g0 + g1 w + ... + g5 w^5 with
// c0 = (g0, g2, g4) and c1 = (g1, g3, g5). This is the tower of the EVM's pairing precompile.
// Thread-safe values; no state.
#pragma once

#include "bn254/fp6.hpp"

namespace bn254 {

struct Fp12 {
  Fp6 c0, c1;

  static constexpr Fp12 one() noexcept { return {Fp6::one(), Fp6::zero()}; }
  constexpr bool is_one() const noexcept { return *this == one(); }
  constexpr bool operator==(const Fp12&) const noexcept = default;

  // Karatsuba over Fp6: 3 Fp6 products (18 Fp2 products).
  Fp12 operator*(const Fp12& b) const noexcept;
  Fp12& operator*=(const Fp12& b) noexcept { return *this = *this * b; }
  // Complex squaring: (a + b w)^2 = ((a + b)(a + v b) - ab - v ab) + 2ab w, 2 Fp6 products.
  Fp12 square() const noexcept;
  // The p^6-power map, f^(p^6) = c0 - c1 w (w^(p^6) = -w); the inverse of a unitary element.
  constexpr Fp12 conjugate() const noexcept { return {c0, -c1}; }
  // Zero maps to zero.
  Fp12 inverse() const noexcept;

  // The p-, p^2- and p^3-power maps: (g_i w^i)^(p^k) = g_i^(p^k) gamma_k,i w^i with
  // gamma_k,i = xi^(i (p^k - 1)/6).
  Fp12 frobenius() const noexcept;
  Fp12 frobenius2() const noexcept;
  Fp12 frobenius3() const noexcept;

  // Square of an element of the cyclotomic subgroup (norm 1 over Fp6 and over Fp4, e.g. any
  // result of the final exponentiation's easy part): Granger, Scott, "Faster Squaring in the
  // Cyclotomic Subgroup of Sixth Degree Extensions", PKC 2010, Sec. 3.2, 6 Fp2 squares.
  // Meaningless for other elements.
  Fp12 cyclotomic_square() const noexcept;
  // a^x for the curve seed x = 0x44E992B44A6909F1, for cyclotomic elements: an addition-
  // subtraction chain of 60 cyclotomic squares and 17 products (a subtraction is a product by
  // the conjugate, the inverse there).
  Fp12 cyclotomic_pow_seed() const noexcept;

  // Times the sparse element l0 + l3 w + l4 w^3 (a line of the Miller loop): 13 Fp2 products.
  Fp12 mul_by_034(const Fp2& l0, const Fp2& l3, const Fp2& l4) const noexcept;
  // Times (z0 + z1 v + z2 v^2) + (z3 + z4 v) w, the product of two such lines: 17 Fp2 products.
  Fp12 mul_by_01234(const Fp6& z0, const Fp2& z3, const Fp2& z4) const noexcept;
};

// The product of two sparse lines l0 + l3 w + l4 w^3 and m0 + m3 w + m4 w^3 (6 Fp2 products,
// Karatsuba), in the form mul_by_01234 takes: c0 = (l0 m0 + xi l4 m4, l3 m3, l3 m4 + l4 m3),
// c1 = (l0 m3 + l3 m0, l0 m4 + l4 m0, 0).
struct LineProduct {
  Fp6 c0;
  Fp2 c1_0, c1_1;
};
LineProduct mul_034_by_034(const Fp2& l0, const Fp2& l3, const Fp2& l4, const Fp2& m0, const Fp2& m3,
                           const Fp2& m4) noexcept;

}  // namespace bn254
