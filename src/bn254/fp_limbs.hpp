// 256-bit integers on four 64-bit limbs and the BN254 base field modulus p with the constants of
// Montgomery arithmetic modulo p (R = 2^256). Shared by the field code and its kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace bn254 {

// A 256-bit unsigned integer, least significant limb first.
using Limbs = std::array<std::uint64_t, 4>;

namespace detail {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t lo(u128 v) noexcept { return static_cast<std::uint64_t>(v); }
constexpr std::uint64_t hi(u128 v) noexcept { return static_cast<std::uint64_t>(v >> 64); }

// Parses up to 64 hex digits (big-endian, no prefix) at compile time.
consteval Limbs limbs_from_hex(std::string_view hex) {
  Limbs out{};
  if (hex.size() > 64) throw "hex constant longer than 256 bits";
  for (char c : hex) {
    std::uint64_t d = 0;
    if (c >= '0' && c <= '9') d = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<std::uint64_t>(c - 'A' + 10);
    else throw "not a hex digit";
    for (int i = 3; i > 0; --i) out[i] = (out[i] << 4) | (out[i - 1] >> 60);
    out[0] = (out[0] << 4) | d;
  }
  return out;
}

constexpr bool limbs_less(const Limbs& a, const Limbs& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

constexpr bool limbs_is_zero(const Limbs& a) noexcept { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// a - b mod 2^256; returns the borrow out. On x86-64 the carry intrinsics give one sbb chain
// (the portable form compiles to far longer code); constant evaluation takes the portable form.
constexpr std::uint64_t limbs_sub(Limbs& out, const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long t0, t1, t2, t3;
    unsigned char c = _subborrow_u64(0, a[0], b[0], &t0);
    c = _subborrow_u64(c, a[1], b[1], &t1);
    c = _subborrow_u64(c, a[2], b[2], &t2);
    c = _subborrow_u64(c, a[3], b[3], &t3);
    out = {t0, t1, t2, t3};
    return c;
  }
#endif
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    out[i] = lo(d);
    borrow = hi(d) ? 1 : 0;
  }
  return borrow;
}

// a + b mod 2^256; returns the carry out.
constexpr std::uint64_t limbs_add(Limbs& out, const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    unsigned long long t0, t1, t2, t3;
    unsigned char c = _addcarry_u64(0, a[0], b[0], &t0);
    c = _addcarry_u64(c, a[1], b[1], &t1);
    c = _addcarry_u64(c, a[2], b[2], &t2);
    c = _addcarry_u64(c, a[3], b[3], &t3);
    out = {t0, t1, t2, t3};
    return c;
  }
#endif
  std::uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    out[i] = lo(s);
    carry = hi(s);
  }
  return carry;
}

constexpr bool limbs_bit(const Limbs& a, std::size_t i) noexcept { return (a[i / 64] >> (i % 64)) & 1; }

// Index of the highest set bit plus one (0 for zero).
constexpr std::size_t limbs_bit_length(const Limbs& a) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != 0) return static_cast<std::size_t>(64 * i + 64 - __builtin_clzll(a[i]));
  }
  return 0;
}

// p, the BN254 base field modulus (EIP-196); p < 2^254.
inline constexpr Limbs kP = limbs_from_hex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");

// -p^-1 mod 2^64, by Newton's iteration x <- x(2 - p0 x), which doubles the correct low bits
// each step (p0 x = 1 mod 2^3 for x = p0, as p0 is odd); six steps give 64 bits.
consteval std::uint64_t neg_inverse_mod_2_64(std::uint64_t p0) {
  std::uint64_t x = p0;
  for (int i = 0; i < 6; ++i) x *= 2 - p0 * x;
  return ~x + 1;
}
inline constexpr std::uint64_t kPInv = neg_inverse_mod_2_64(kP[0]);
static_assert(kPInv * kP[0] == ~std::uint64_t{0}, "p0 * (-p^-1) must be -1 mod 2^64");

// The high word of -p^-1 mod 2^128 (the low word is kPInv): the same Newton iteration on 128 bits,
// seven steps from the 3 correct bits of x = p mod 2^128.
consteval std::uint64_t neg_inverse_mod_2_128_high(u128 p) {
  u128 x = p;
  for (int i = 0; i < 7; ++i) x *= 2 - p * x;
  return hi(~x + 1);
}
inline constexpr std::uint64_t kPInvHigh = neg_inverse_mod_2_128_high((static_cast<u128>(kP[1]) << 64) | kP[0]);
static_assert(((static_cast<u128>(kPInvHigh) << 64 | kPInv) * ((static_cast<u128>(kP[1]) << 64) | kP[0])) == ~u128{0},
              "p * (-p^-1) must be -1 mod 2^128");

// 2^k mod p by k modular doublings of 1.
consteval Limbs pow2_mod_p(int k) {
  Limbs v{1, 0, 0, 0};
  for (int i = 0; i < k; ++i) {
    Limbs d{};
    limbs_add(d, v, v);  // v < p < 2^254, so no carry out
    Limbs e{};
    if (limbs_sub(e, d, kP) == 0) d = e;
    v = d;
  }
  return v;
}
inline constexpr Limbs kR = pow2_mod_p(256);   // R mod p: Montgomery form of 1
inline constexpr Limbs kR2 = pow2_mod_p(512);  // R^2 mod p: converts into Montgomery form



}  // namespace detail

}  // namespace bn254
