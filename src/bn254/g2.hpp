// G2: the order-r subgroup of the sextic D-type twist E'(Fp2): y^2 = x^3 + b', b' = 3/(9 + u).
// #E'(Fp2) = r (2p - r), so a twist point is in G2 only if it passes a subgroup test.
#pragma once

#include <optional>

#include "bn254/fp2.hpp"
#include "bn254/jacobian.hpp"

namespace bn254 {

struct G2Curve {
  // b' = 3/(9 + u) = 3(9 - u)/82 = 27/82 - (3/82) u.
  static constexpr Fp2 b() noexcept {
    return {Fp::from_hex("2b149d40ceb8aaae81be18991be06ac3b5b4c5e559dbefa33267e6dc24a138e5"),
            Fp::from_hex("009713b03af0fed4cd2cafadeed8fdf4a74fa084e52d1852e4a2bd0685c315d2")};
  }
  // dbl-2009-l and madd-2007-bl on the Fp2 assembly kernels (g2.cpp); false when the portable
  // kernels are in use, and fast_add_mixed also when H = 0. p not the identity, q not infinity.
  static bool fast_dbl(const JacobianPoint<Fp2, G2Curve>& p, JacobianPoint<Fp2, G2Curve>& out) noexcept;
  static bool fast_add_mixed(const JacobianPoint<Fp2, G2Curve>& p, const AffinePoint<Fp2>& q,
                             JacobianPoint<Fp2, G2Curve>& out) noexcept;
};

using G2Affine = AffinePoint<Fp2>;
using G2 = JacobianPoint<Fp2, G2Curve>;
// Instantiated once, in g2.cpp.
extern template struct JacobianPoint<Fp2, G2Curve>;

// The EIP-197 generator.
constexpr G2Affine g2_generator() noexcept {
  return G2Affine::from_xy(
      {Fp::from_hex("1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"),
       Fp::from_hex("198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2")},
      {Fp::from_hex("12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa"),
       Fp::from_hex("090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b")});
}

// The twist point with abscissa x whose y is the greater or the lesser root in the (c1, c0)
// lexicographic order, or nullopt when x^3 + b' is not a square. No subgroup test.
std::optional<G2Affine> g2_from_x_try(const Fp2& x, bool greater) noexcept;

bool g2_is_on_curve(const G2Affine& q) noexcept;

G2 g2_mul(const G2& q, const Scalar& k) noexcept;

// The untwist-Frobenius-twist endomorphism psi(x, y) = (conj(x) gx, conj(y) gy) with
// gx = (9 + u)^((p-1)/3), gy = (9 + u)^((p-1)/2). On G2 it acts as multiplication by p.
G2 g2_psi(const G2& q) noexcept;
// psi^2 = psi o psi, by two Fp factors: (x w, -y) with w = (9 + u)^((p^2-1)/3) in Fp, a cube root
// of unity. On G2 it acts as multiplication by p^2.
G2 g2_psi2(const G2& q) noexcept;

// Order-r subgroup test by the endomorphism: [x+1]Q + psi([x]Q) + psi^2([x]Q) = psi^3([2x]Q)
// with the curve seed x = 0x44E992B44A6909F1 (Dai, Lin, Zhao, Zhou 2022, ePrint 2022/348),
// equivalent to r Q = O for twist points. One 63-bit multiplication. The point must be on the
// twist (as every decoded point is).
bool g2_is_in_subgroup(const G2Affine& q) noexcept;

// The same test done plainly as r Q = O (a 254-bit multiplication); for cross-checking.
bool g2_is_in_subgroup_by_order(const G2Affine& q) noexcept;

}  // namespace bn254
