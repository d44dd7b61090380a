#include "bn254/g1.hpp"

namespace bn254 {

template struct JacobianPoint<Fp, G1Curve>;

std::optional<G1Affine> g1_from_x_try(const Fp& x, bool greater) noexcept {
  const auto y = (x.square() * x + G1Curve::b()).sqrt();
  if (!y) return std::nullopt;
  // y^2 = x^3 + 3 is never 0 (E(Fp) has odd order, so no point of order 2), hence y != -y.
  return G1Affine::from_xy(x, y->is_upper_half() == greater ? *y : -*y);
}

bool g1_is_on_curve(const G1Affine& p) noexcept { return G1::is_on_curve(p); }

G1 g1_mul(const G1& p, const Scalar& k) noexcept { return p.mul(k); }

}  // namespace bn254
