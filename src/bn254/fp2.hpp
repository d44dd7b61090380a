// Quadratic extension Fp2 = Fp[u]/(u^2 + 1) of the BN254 base field (-1 is not a square as
// p = 3 mod 4). An element is c0 + c1*u.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "bn254/fp.hpp"

namespace bn254 {

struct Fp2 {
  Fp c0;
  Fp c1;

  static constexpr Fp2 zero() noexcept { return {}; }
  static constexpr Fp2 one() noexcept { return {Fp::one(), Fp::zero()}; }
  // 64 big-endian bytes: c1 then c0 (the EVM order); nullopt unless both parts are below p.
  static std::optional<Fp2> from_be_bytes(std::span<const std::uint8_t, 64> bytes) noexcept;
  void to_be_bytes(std::span<std::uint8_t, 64> out) const noexcept;

  constexpr bool is_zero() const noexcept { return c0.is_zero() && c1.is_zero(); }
  constexpr bool operator==(const Fp2&) const noexcept = default;

  constexpr Fp2 operator+(const Fp2& b) const noexcept { return {c0 + b.c0, c1 + b.c1}; }
  constexpr Fp2 operator-(const Fp2& b) const noexcept { return {c0 - b.c0, c1 - b.c1}; }
  constexpr Fp2 operator-() const noexcept { return {-c0, -c1}; }
  // Karatsuba: three Fp products; the sums enter the third one unreduced.
  constexpr Fp2 operator*(const Fp2& b) const noexcept {
    const Fp v0 = c0 * b.c0;
    const Fp v1 = c1 * b.c1;
    return {v0 - v1, Fp::mul_sums(c0, c1, b.c0, b.c1) - v0 - v1};
  }
  constexpr Fp2 operator*(const Fp& b) const noexcept { return {c0 * b, c1 * b}; }
  constexpr Fp2& operator+=(const Fp2& b) noexcept { return *this = *this + b; }
  constexpr Fp2& operator-=(const Fp2& b) noexcept { return *this = *this - b; }
  constexpr Fp2& operator*=(const Fp2& b) noexcept { return *this = *this * b; }
  constexpr Fp2 dbl() const noexcept { return *this + *this; }
  // (c0 + c1 u)^2 = (c0 + c1)(c0 - c1) + 2 c0 c1 u: two Fp products.
  constexpr Fp2 square() const noexcept { return {Fp::mul_sum_diff(c0, c1), (c0 * c1).dbl()}; }
  // The p-power Frobenius map: u^p = -u since p = 3 mod 4.
  constexpr Fp2 conjugate() const noexcept { return {c0, -c1}; }
  // 1/(c0 + c1 u) = (c0 - c1 u)/(c0^2 + c1^2); zero maps to zero.
  Fp2 inverse() const noexcept;
  // A square root, or nullopt when there is none (see fp2.cpp for the method).
  std::optional<Fp2> sqrt() const noexcept;
  // Lexicographic order on (c1, c0) against the negation: true when this > -this, i.e. c1 is in
  // the upper half, or c1 = 0 and c0 is.
  bool is_upper_half() const noexcept { return c1.is_zero() ? c0.is_upper_half() : c1.is_upper_half(); }
  Fp2 pow(const Limbs& e) const noexcept;
};

}  // namespace bn254
