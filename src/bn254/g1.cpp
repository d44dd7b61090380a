#include "bn254/g1.hpp"

namespace bn254 {

template struct JacobianPoint<Fp, G1Curve>;

Fp g1_y_squared(const Fp& x) noexcept { return x.square() * x + G1Curve::b(); }

G1Affine g1_from_x_and_root(const Fp& x, const Fp& root, bool greater) noexcept {
  // y^2 = x^3 + 3 is never 0 (E(Fp) has odd order, so no point of order 2), hence y != -y.
  return G1Affine::from_xy(x, root.is_upper_half() == greater ? root : -root);
}

std::optional<G1Affine> g1_from_x_try(const Fp& x, bool greater) noexcept {
  const auto y = g1_y_squared(x).sqrt();
  if (!y) return std::nullopt;
  return g1_from_x_and_root(x, *y, greater);
}

bool g1_is_on_curve(const G1Affine& p) noexcept { return G1::is_on_curve(p); }

G1 g1_mul(const G1& p, const Scalar& k) noexcept { return p.mul(k); }

}  // namespace bn254
