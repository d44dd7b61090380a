#include "bn254/g2.hpp"

namespace bn254 {

template struct JacobianPoint<Fp2, G2Curve>;

namespace {

// (9 + u)^((p-1)/3) and (9 + u)^((p-1)/2), p = 1 mod 6; from the untwist (x w^2, y w^3) with
// w^6 = 9 + u, whose Frobenius image is (conj(x) w^2 gx, conj(y) w^3 gy).
constexpr Fp2 kPsiX{Fp::from_hex("2fb347984f7911f74c0bec3cf559b143b78cc310c2c3330c99e39557176f553d"),
                    Fp::from_hex("16c9e55061ebae204ba4cc8bd75a079432ae2a1d0b7c9dce1665d51c640fcba2")};
constexpr Fp2 kPsiY{Fp::from_hex("063cf305489af5dcdc5ec698b6e2f9b9dbaae0eda9c95998dc54014671a0135a"),
                    Fp::from_hex("07c03cbcac41049a0704b5a7ec796f2b21807dc98fa25bd282d37f632623b0e3")};

// psi^2(x, y) = (x gx conj(gx), y gy conj(gy)): both norms lie in Fp. gx conj(gx) =
// (9 + u)^((p^2-1)/3) is a primitive cube root of unity, gy conj(gy) = (9 + u)^((p^2-1)/2) = -1
// (9 + u is not a square in Fp2).
constexpr Fp kPsi2X = Fp::from_hex("30644e72e131a0295e6dd9e7e0acccb0c28f069fbb966e3de4bd44e5607cfd48");
static_assert(kPsiX * kPsiX.conjugate() == Fp2{kPsi2X, Fp::zero()});
static_assert(kPsiY * kPsiY.conjugate() == Fp2{-Fp::one(), Fp::zero()});

// The curve seed x; 63 bits, 28 of them set (its NAF has fewer non-zero digits).
constexpr std::uint64_t kSeed = 0x44E992B44A6909F1;
constexpr detail::Naf kSeedNaf = detail::make_naf(kSeed);

}  // namespace

std::optional<G2Affine> g2_from_x_try(const Fp2& x, bool greater) noexcept {
  const auto y = (x.square() * x + G2Curve::b()).sqrt();
  if (!y) return std::nullopt;
  // x^3 + b' is never 0: #E'(Fp2) = r (2p - r) is odd, so there is no point of order 2.
  return G2Affine::from_xy(x, y->is_upper_half() == greater ? *y : -*y);
}

bool g2_is_on_curve(const G2Affine& q) noexcept { return G2::is_on_curve(q); }

G2 g2_mul(const G2& q, const Scalar& k) noexcept { return q.mul(k); }

G2 g2_psi(const G2& q) noexcept { return {q.x.conjugate() * kPsiX, q.y.conjugate() * kPsiY, q.z.conjugate()}; }

G2 g2_psi2(const G2& q) noexcept { return {q.x * kPsi2X, -q.y, q.z}; }

bool g2_is_in_subgroup(const G2Affine& q) noexcept {
  if (q.infinity) return true;
  const G2 xq = mul_naf_affine<G2>(q, kSeedNaf);
  const G2 lhs = xq.add_mixed(q) + g2_psi(xq) + g2_psi2(xq);
  const G2 rhs = g2_psi(g2_psi2(xq.dbl()));  // psi^3([2x]Q)
  return lhs == rhs;
}

bool g2_is_in_subgroup_by_order(const G2Affine& q) noexcept { return G2::from_affine(q).mul(kGroupOrder).is_identity(); }

}  // namespace bn254
