// Cubic extension Fp6 = Fp2[v]/(v^3 - xi), xi = 9 + u, the middle of the pairing tower
// Fp12 = Fp6[w]/(w^2 - v). An element is c0 + c1 v + c2 v^2. Formulas: Devegili, O hEigeartaigh,
// Scott, Dahab, "Multiplication and Squaring on Pairing-Friendly Fields", ePrint 2006/471
// (Karatsuba product, Sec. 4) and Chung, Hasan, "Asymmetric Squaring Formulae", ARITH 2007
// (squaring SQR2). Thread-safe values; no state.
#pragma once

#include "bn254/fp2.hpp"

namespace bn254 {

struct Fp6 {
  Fp2 c0, c1, c2;

  static constexpr Fp6 zero() noexcept { return {}; }
  static constexpr Fp6 one() noexcept { return {Fp2::one(), Fp2::zero(), Fp2::zero()}; }

  constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero() && c2.is_zero(); }
  constexpr bool operator==(const Fp6&) const noexcept = default;

  constexpr Fp6 operator+(const Fp6& b) const noexcept { return {c0 + b.c0, c1 + b.c1, c2 + b.c2}; }
  constexpr Fp6 operator-(const Fp6& b) const noexcept { return {c0 - b.c0, c1 - b.c1, c2 - b.c2}; }
  constexpr Fp6 operator-() const noexcept { return {-c0, -c1, -c2}; }
  constexpr Fp6 dbl() const noexcept { return *this + *this; }
  // Karatsuba: 6 Fp2 products.
  Fp6 operator*(const Fp6& b) const noexcept;
  Fp6& operator*=(const Fp6& b) noexcept { return *this = *this * b; }
  constexpr Fp6 operator*(const Fp2& b) const noexcept { return {c0 * b, c1 * b, c2 * b}; }
  // SQR2: 2 Fp2 products and 3 squares.
  Fp6 square() const noexcept;
  // Times v: (c0 + c1 v + c2 v^2) v = xi c2 + c0 v + c1 v^2.
  constexpr Fp6 mul_by_v() const noexcept { return {c2.mul_by_xi(), c0, c1}; }
  // Times b0 + b1 v (b2 = 0): 5 Fp2 products.
  Fp6 mul_by_01(const Fp2& b0, const Fp2& b1) const noexcept;
  // Times b1 v: 3 Fp2 products.
  Fp6 mul_by_1(const Fp2& b1) const noexcept;
  // Zero maps to zero.
  Fp6 inverse() const noexcept;
};

}  // namespace bn254
