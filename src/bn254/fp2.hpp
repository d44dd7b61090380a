// Quadratic extension Fp2 = Fp[u]/(u^2 + 1) of the BN254 base field (-1 is not a square as
// p = 3 mod 4). An element is c0 + c1*u.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "bn254/fp.hpp"
#include "bn254/fp2_adx.hpp"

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
  // Karatsuba: three Fp products; the sums enter the third one unreduced. On the fast path one
  // assembly kernel (fp2_adx.hpp) with double-width products and one reduction per coefficient.
  // a's coefficients < 2p there (callers pass reduced values; the kernel allows more).
  constexpr Fp2 operator*(const Fp2& b) const noexcept {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated() && detail::g_fp_fast) {
      Fp2 r;
      bn254_fp2_mul_adx(r.words(), words(), b.words());
      return r;
    }
#endif
    const Fp v0 = c0 * b.c0;
    const Fp v1 = c1 * b.c1;
    return {v0 - v1, Fp::mul_sums(c0, c1, b.c0, b.c1) - v0 - v1};
  }
  constexpr Fp2 operator*(const Fp& b) const noexcept { return {c0 * b, c1 * b}; }
  constexpr Fp2& operator+=(const Fp2& b) noexcept { return *this = *this + b; }
  constexpr Fp2& operator-=(const Fp2& b) noexcept { return *this = *this - b; }
  constexpr Fp2& operator*=(const Fp2& b) noexcept { return *this = *this * b; }
  constexpr Fp2 dbl() const noexcept { return *this + *this; }
  constexpr Fp2 halve() const noexcept { return {c0.halve(), c1.halve()}; }
  // Times xi = 9 + u, the non-residue of the sextic tower (v^3 = xi):
  // (a0 + a1 u)(9 + u) = (9 a0 + (p - a1)) + (9 a1 + a0) u, each with one reduction.
  constexpr Fp2 mul_by_xi() const noexcept {
    return {Fp::mul_small_add(c0, 9, c1.negated_limbs()), Fp::mul_small_add(c1, 9, c0.montgomery())};
  }
  // (c0 + c1 u)^2 = (c0 + c1)(c0 - c1) + 2 c0 c1 u: two Fp products.
  constexpr Fp2 square() const noexcept {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated() && detail::g_fp_fast) {
      Fp2 r;
      bn254_fp2_sqr_adx(r.words(), words());
      return r;
    }
#endif
    return {Fp::mul_sum_diff(c0, c1), (c0 * c1).dbl()};
  }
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

  // The 8 words c0 then c1, for the assembly kernels.
  std::uint64_t* words() noexcept { return reinterpret_cast<std::uint64_t*>(this); }
  const std::uint64_t* words() const noexcept { return reinterpret_cast<const std::uint64_t*>(this); }
};

static_assert(sizeof(Fp2) == 64 && std::is_standard_layout_v<Fp2>, "the kernels read Fp2 as 8 words");

}  // namespace bn254
