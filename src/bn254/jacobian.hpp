// Points of a short Weierstrass curve y^2 = x^3 + b (a = 0) over a field F, in affine form and in
// Jacobian coordinates (X, Y, Z) ~ (X/Z^2, Y/Z^3); Z = 0 is the identity. Shared by G1 (over Fp)
// and G2 (over Fp2). Formulas: Bernstein-Lange Explicit-Formulas Database, a = 0 Jacobian:
// dbl-2009-l (2M + 5S), add-2007-bl (11M + 5S), madd-2007-bl (7M + 4S).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bn254/fp.hpp"

namespace bn254 {

// A 256-bit scalar; scalar multiplication uses the integer as given (no reduction mod r).
struct Scalar {
  Limbs limbs{};  // least significant first

  static Scalar from_be_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
    Scalar s;
    for (std::size_t i = 0; i < 32; ++i) {
      const std::size_t limb = 3 - i / 8;
      s.limbs[limb] = (s.limbs[limb] << 8) | bytes[i];
    }
    return s;
  }
  bool operator==(const Scalar&) const noexcept = default;
};

// r, the prime order of G1 and of the G2 subgroup: 36x^4 + 36x^3 + 18x^2 + 6x + 1.
inline constexpr Scalar kGroupOrder{detail::limbs_from_hex("30644e72e131a029b85045b68181585d2833e84879b9709143e1f593f0000001")};

template <class F>
struct AffinePoint {
  F x{};
  F y{};
  bool infinity = true;

  static constexpr AffinePoint identity() noexcept { return {}; }
  static constexpr AffinePoint from_xy(const F& x, const F& y) noexcept { return {x, y, false}; }
  constexpr AffinePoint operator-() const noexcept { return infinity ? *this : AffinePoint{x, -y, false}; }
  constexpr bool operator==(const AffinePoint& o) const noexcept {
    if (infinity || o.infinity) return infinity == o.infinity;
    return x == o.x && y == o.y;
  }
};

// Curve supplies `static constexpr F b()`.
template <class F, class Curve>
struct JacobianPoint {
  using Field = F;
  using Affine = AffinePoint<F>;

  F x = F::one();
  F y = F::one();
  F z = F::zero();

  static constexpr JacobianPoint identity() noexcept { return {}; }
  static constexpr JacobianPoint from_affine(const Affine& a) noexcept {
    if (a.infinity) return identity();
    return {a.x, a.y, F::one()};
  }

  constexpr bool is_identity() const noexcept { return z.is_zero(); }

  static bool is_on_curve(const Affine& a) noexcept {
    return a.infinity || a.y.square() == a.x.square() * a.x + Curve::b();
  }
  // Y^2 = X^3 + b Z^6.
  bool is_on_curve() const noexcept;

  constexpr JacobianPoint operator-() const noexcept { return {x, -y, z}; }

  // Same point: X1 Z2^2 = X2 Z1^2 and Y1 Z2^3 = Y2 Z1^3.
  bool operator==(const JacobianPoint& o) const noexcept;

  JacobianPoint dbl() const noexcept;

  JacobianPoint operator+(const JacobianPoint& o) const noexcept;

  // Mixed addition with an affine point (its Z = 1).
  JacobianPoint add_mixed(const Affine& o) const noexcept;

  JacobianPoint& operator+=(const JacobianPoint& o) noexcept { return *this = *this + o; }
  JacobianPoint operator-(const JacobianPoint& o) const noexcept { return *this + (-o); }

  // One field inversion.
  Affine to_affine() const noexcept;

  // k * P with a fixed 4-bit window, most significant window first.
  JacobianPoint mul(const Scalar& k) const noexcept;
};

// Out of the class body (not inline): g1.cpp and g2.cpp instantiate them once, with the
// library's compile options, and other translation units link to those (see g1.hpp, g2.hpp).
template <class F, class Curve>
bool JacobianPoint<F, Curve>::is_on_curve() const noexcept {
  if (is_identity()) return true;
  const F z2 = z.square();
  const F z6 = z2.square() * z2;
  return y.square() == x.square() * x + Curve::b() * z6;
}

template <class F, class Curve>
bool JacobianPoint<F, Curve>::operator==(const JacobianPoint& o) const noexcept {
  if (is_identity() || o.is_identity()) return is_identity() == o.is_identity();
  const F z1z1 = z.square();
  const F z2z2 = o.z.square();
  if (x * z2z2 != o.x * z1z1) return false;
  return y * z2z2 * o.z == o.y * z1z1 * z;
}

template <class F, class Curve>
JacobianPoint<F, Curve> JacobianPoint<F, Curve>::dbl() const noexcept {
  if (is_identity()) return *this;
  // A curve may supply the same formula on faster kernels; false when they are not in use.
  if constexpr (requires(const JacobianPoint& p, JacobianPoint& r) { Curve::fast_dbl(p, r); }) {
    JacobianPoint r;
    if (Curve::fast_dbl(*this, r)) return r;
  }
  const F a = x.square();
  const F b = y.square();
  const F c = b.square();
  const F d = ((x + b).square() - a - c).dbl();
  const F e = a.dbl() + a;
  const F f = e.square();
  JacobianPoint r;
  r.x = f - d.dbl();
  r.y = e * (d - r.x) - c.dbl().dbl().dbl();
  r.z = (y * z).dbl();
  return r;
}

template <class F, class Curve>
JacobianPoint<F, Curve> JacobianPoint<F, Curve>::operator+(const JacobianPoint& o) const noexcept {
  if (is_identity()) return o;
  if (o.is_identity()) return *this;
  const F z1z1 = z.square();
  const F z2z2 = o.z.square();
  const F u1 = x * z2z2;
  const F u2 = o.x * z1z1;
  const F s1 = y * o.z * z2z2;
  const F s2 = o.y * z * z1z1;
  const F h = u2 - u1;
  const F rr = (s2 - s1).dbl();
  if (h.is_zero()) return rr.is_zero() ? dbl() : identity();
  const F i = h.dbl().square();
  const F j = h * i;
  const F v = u1 * i;
  JacobianPoint r;
  r.x = rr.square() - j - v.dbl();
  r.y = rr * (v - r.x) - (s1 * j).dbl();
  r.z = ((z + o.z).square() - z1z1 - z2z2) * h;
  return r;
}

template <class F, class Curve>
JacobianPoint<F, Curve> JacobianPoint<F, Curve>::add_mixed(const Affine& o) const noexcept {
  if (o.infinity) return *this;
  if (is_identity()) return from_affine(o);
  // As in dbl; false also when H = 0 (P = +-Q), left to the code below.
  if constexpr (requires(const JacobianPoint& p, const Affine& q, JacobianPoint& r) { Curve::fast_add_mixed(p, q, r); }) {
    JacobianPoint r;
    if (Curve::fast_add_mixed(*this, o, r)) return r;
  }
  const F z1z1 = z.square();
  const F u2 = o.x * z1z1;
  const F s2 = o.y * z * z1z1;
  const F h = u2 - x;
  const F rr = (s2 - y).dbl();
  if (h.is_zero()) return rr.is_zero() ? dbl() : identity();
  const F hh = h.square();
  const F i = hh.dbl().dbl();
  const F j = h * i;
  const F v = x * i;
  JacobianPoint r;
  r.x = rr.square() - j - v.dbl();
  r.y = rr * (v - r.x) - (y * j).dbl();
  r.z = (z + h).square() - z1z1 - hh;
  return r;
}

template <class F, class Curve>
auto JacobianPoint<F, Curve>::to_affine() const noexcept -> Affine {
  if (is_identity()) return Affine::identity();
  const F zi = z.inverse();
  const F zi2 = zi.square();
  return Affine::from_xy(x * zi2, y * zi2 * zi);
}

template <class F, class Curve>
JacobianPoint<F, Curve> JacobianPoint<F, Curve>::mul(const Scalar& k) const noexcept {
  std::array<JacobianPoint, 16> table;  // table[i] = i * P
  table[0] = identity();
  table[1] = *this;
  for (std::size_t i = 2; i < 16; ++i) table[i] = (i % 2 == 0) ? table[i / 2].dbl() : table[i - 1] + *this;
  JacobianPoint acc = identity();
  for (int w = 63; w >= 0; --w) {
    acc = acc.dbl().dbl().dbl().dbl();
    const std::size_t nibble = (k.limbs[static_cast<std::size_t>(w) / 16] >> (4 * (w % 16))) & 0xF;
    if (nibble != 0) acc += table[nibble];
  }
  return acc;
}

namespace detail {

// Non-adjacent form of a 64-bit integer, least significant digit first (digits -1, 0, 1).
struct Naf {
  std::array<std::int8_t, 66> digits{};
  std::size_t length = 0;
};

consteval Naf make_naf(std::uint64_t k) {
  Naf naf{};
  u128 v = k;
  while (v != 0) {
    std::int8_t d = 0;
    if (v & 1) {
      d = (v & 3) == 3 ? -1 : 1;
      if (d == 1) v -= 1;
      else v += 1;
    }
    naf.digits[naf.length++] = d;
    v >>= 1;
  }
  return naf;
}

}  // namespace detail

// k * P for an affine P and a compile-time NAF of k, with mixed additions only.
template <class Point>
Point mul_naf_affine(const typename Point::Affine& p, const detail::Naf& naf) noexcept {
  const typename Point::Affine neg = -p;
  Point acc = Point::identity();
  for (std::size_t i = naf.length; i-- > 0;) {
    acc = acc.dbl();
    if (naf.digits[i] == 1) acc = acc.add_mixed(p);
    else if (naf.digits[i] == -1) acc = acc.add_mixed(neg);
  }
  return acc;
}

}  // namespace bn254
