// G1: the points of E(Fp): y^2 = x^3 + 3. E(Fp) has prime order r (cofactor 1), so every curve
// point is in G1.
#pragma once

#include <optional>

#include "bn254/fp.hpp"
#include "bn254/jacobian.hpp"

namespace bn254 {

struct G1Curve {
  static constexpr Fp b() noexcept { return Fp::from_u64(3); }
};

using G1Affine = AffinePoint<Fp>;
using G1 = JacobianPoint<Fp, G1Curve>;
// Instantiated once, in g1.cpp.
extern template struct JacobianPoint<Fp, G1Curve>;

// The EIP-196 generator (1, 2).
constexpr G1Affine g1_generator() noexcept { return G1Affine::from_xy(Fp::from_u64(1), Fp::from_u64(2)); }

// The curve point with abscissa x whose y is the greater (y > p - y) or the lesser root,
// or nullopt when x^3 + 3 is not a square. One square root.
std::optional<G1Affine> g1_from_x_try(const Fp& x, bool greater) noexcept;
// The two steps of g1_from_x_try, for callers that take the square roots together:
// y^2 = x^3 + 3, and the point from x and a root of it (the flag picks the root).
Fp g1_y_squared(const Fp& x) noexcept;
G1Affine g1_from_x_and_root(const Fp& x, const Fp& root, bool greater) noexcept;

bool g1_is_on_curve(const G1Affine& p) noexcept;

// k * P for a 256-bit k (32 big-endian bytes via Scalar::from_be_bytes).
G1 g1_mul(const G1& p, const Scalar& k) noexcept;

}  // namespace bn254
