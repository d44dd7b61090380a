// Group law, scalar multiplication, constants of the twist and the endomorphism subgroup test.
#include <gtest/gtest.h>

#include "bn254/g1.hpp"
#include "bn254/g2.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254;

Scalar scalar(std::uint64_t k) { return Scalar{Limbs{k, 0, 0, 0}}; }
// The shift keeps the scalar below 2^253, so adding two of them, or one and r, cannot overflow the
// four limbs.
Scalar random_scalar(test_util::Rng& rng) { return Scalar{Limbs{rng.u64(), rng.u64(), rng.u64(), rng.u64() >> 3}}; }

// 2p - r, the cofactor of G2 in E'(Fp2).
constexpr Scalar kG2Cofactor{detail::limbs_from_hex("30644e72e131a029b85045b68181585e06ceecda572a2489345f2299c0f9fa8d")};

G2Affine random_twist_point(test_util::Rng& rng) {
  // About half of all x have a root, so this takes two rounds on average. Nothing clears the
  // cofactor, so the point is almost surely outside G2.
  for (;;) {
    if (auto q = g2_from_x_try(rng.fp2(), rng.u64() & 1)) return *q;
  }
}

TEST(Constants, TwistCoefficientAndEndomorphism) {
  const Fp2 xi{Fp::from_u64(9), Fp::one()};
  // Multiplying back by 9 + u checks the quotient without an inversion.
  EXPECT_EQ(G2Curve::b() * xi, (Fp2{Fp::from_u64(3), Fp::zero()})) << "b' must be 3/(9+u)";
  // psi acts as multiplication by p on G2 (its eigenvalue there); this pins both psi constants.
  const G2 g = G2::from_affine(g2_generator());
  EXPECT_EQ(g2_psi(g), g.mul(Scalar{detail::kP}));
  // and psi^2 - t psi + p = 0 with the trace t = 6x^2 + 1 holds on the whole twist.
  test_util::Rng rng(11);
  const Scalar t{detail::limbs_from_hex("6f4d8248eeb859fbf83e9682e87cfd47")};
  for (int i = 0; i < 3; ++i) {
    const G2 q = G2::from_affine(random_twist_point(rng));
    // The equation is rearranged to psi^2(q) + p q = t psi(q). Random twist points matter here,
    // since on G2 alone the eigenvalue check above already fixes psi.
    EXPECT_EQ(g2_psi(g2_psi(q)) + q.mul(Scalar{detail::kP}), g2_psi(q).mul(t));
    EXPECT_EQ(g2_psi2(q), g2_psi(g2_psi(q))) << "the two-factor psi^2";
  }
}

TEST(Curve, GeneratorsHaveOrderR) {
  EXPECT_TRUE(g1_is_on_curve(g1_generator()));
  EXPECT_TRUE(g2_is_on_curve(g2_generator()));
  // As r is prime and the generator is not the identity, reaching the identity at r proves that
  // the order is exactly r.
  EXPECT_TRUE(G1::from_affine(g1_generator()).mul(kGroupOrder).is_identity());
  EXPECT_TRUE(G2::from_affine(g2_generator()).mul(kGroupOrder).is_identity());
  Scalar r_minus_1 = kGroupOrder;
  // r is odd, so its lowest limb is at least 1 and the subtraction needs no borrow. One step short
  // of the order, (r - 1)G must be -G.
  r_minus_1.limbs[0] -= 1;
  EXPECT_EQ(G1::from_affine(g1_generator()).mul(r_minus_1).to_affine(), -g1_generator());
  EXPECT_EQ(G2::from_affine(g2_generator()).mul(r_minus_1).to_affine(), -g2_generator());
}

template <class Point>
void check_group_law(const Point& p, const Point& q, const Point& s) {
  using Affine = typename Point::Affine;
  ASSERT_TRUE(p.is_on_curve() && q.is_on_curve());
  ASSERT_EQ(p + q, q + p);
  ASSERT_EQ((p + q) + s, p + (q + s));
  // The general addition formula breaks down when both operands have the same x, so equal and
  // opposite points, like the identity, need branches of their own. The mixed form has its own
  // copies of these branches, hence the same cases again below.
  ASSERT_EQ(p + p, p.dbl()) << "addition must fall back to doubling";
  ASSERT_TRUE((p + (-p)).is_identity());
  ASSERT_EQ(p + Point::identity(), p);
  ASSERT_EQ(Point::identity() + p, p);
  const Affine qa = q.to_affine();
  ASSERT_EQ(p.add_mixed(qa), p + q);
  ASSERT_EQ(q.add_mixed(qa), q.dbl()) << "mixed addition must fall back to doubling";
  ASSERT_TRUE(q.add_mixed(-qa).is_identity());
  ASSERT_EQ(Point::identity().add_mixed(qa), q);
  ASSERT_EQ(p.add_mixed(Affine::identity()), p);
  ASSERT_TRUE((p + q).is_on_curve() && p.dbl().is_on_curve());
  ASSERT_EQ(Point::from_affine((p + q).to_affine()), p + q);
}

// Expects a point of order r, because the last check adds r to a scalar. On a general twist point
// that would change the product.
template <class Point>
void check_scalar_mul(const Point& p, test_util::Rng& rng) {
  Point acc = Point::identity();
  for (std::uint64_t k = 0; k < 20; ++k) {
    // At the top of each round acc is k times p, built by repeated addition from the identity at k
    // = 0, so small products are checked without relying on mul.
    ASSERT_EQ(p.mul(scalar(k)), acc) << "k = " << k;
    acc += p;
  }
  const Scalar a = random_scalar(rng), b = random_scalar(rng);
  Scalar sum{};
  detail::limbs_add(sum.limbs, a.limbs, b.limbs);
  // The limbs are added as plain integers with no reduction mod r, so this tests mul on a scalar
  // that may exceed r.
  ASSERT_EQ(p.mul(sum), p.mul(a) + p.mul(b));
  // Scalars are not reduced: k and k + r act alike on the order-r group.
  Scalar shifted{};
  detail::limbs_add(shifted.limbs, a.limbs, kGroupOrder.limbs);
  ASSERT_EQ(p.mul(shifted), p.mul(a));
}

TEST(Curve, G1GroupLawAndScalarMultiplication) {
  test_util::Rng rng(12);
  const G1 g = G1::from_affine(g1_generator());
  for (int i = 0; i < 8; ++i) {
    check_group_law(g.mul(random_scalar(rng)), g.mul(random_scalar(rng)), g.mul(random_scalar(rng)));
  }
  check_scalar_mul(g.mul(random_scalar(rng)), rng);
}

TEST(Curve, G2GroupLawAndScalarMultiplication) {
  test_util::Rng rng(13);
  const G2 g = G2::from_affine(g2_generator());
  for (int i = 0; i < 4; ++i) {
    check_group_law(g.mul(random_scalar(rng)), g.mul(random_scalar(rng)), g.mul(random_scalar(rng)));
    // The law holds on the whole twist, not only on G2.
    check_group_law(G2::from_affine(random_twist_point(rng)), G2::from_affine(random_twist_point(rng)),
                    G2::from_affine(random_twist_point(rng)));
  }
  // Only a multiple of the generator is passed, never a random twist point, to meet the order-r
  // condition of the helper.
  check_scalar_mul(g.mul(random_scalar(rng)), rng);
}

TEST(Curve, FromXPicksTheRequestedRoot) {
  test_util::Rng rng(14);
  int found = 0;
  for (int i = 0; i < 40; ++i) {
    const Fp x = rng.fp();
    const auto lesser = g1_from_x_try(x, false);
    const auto greater = g1_from_x_try(x, true);
    // Whether a root exists depends on x alone, so the flag may change which point comes back but
    // not whether one does.
    ASSERT_EQ(lesser.has_value(), greater.has_value());
    if (!lesser) continue;
    ++found;
    ASSERT_TRUE(g1_is_on_curve(*lesser));
    ASSERT_EQ(*greater, -*lesser);
    // y and p - y add up to the odd number p, so exactly one is in the upper half; with p = 7, the
    // roots 3 and 4 split this way.
    ASSERT_FALSE(lesser->y.is_upper_half());
    ASSERT_TRUE(greater->y.is_upper_half());

    const Fp2 x2 = rng.fp2();
    const auto q = g2_from_x_try(x2, true);
    if (q) {
      ASSERT_TRUE(g2_is_on_curve(*q));
      ASSERT_TRUE(q->y.is_upper_half());
      ASSERT_EQ(*g2_from_x_try(x2, false), -*q);
    }
  }
  // Rounds without a root skip the checks, so this makes sure that enough of the 40 ran them.
  EXPECT_GT(found, 5);
  // At x = 0 the curve equation becomes y^2 = 3, and 3 is not a square mod p.
  EXPECT_FALSE(g1_from_x_try(Fp::zero(), false).has_value());
}

// Both subgroup tests on points inside G2, on random twist points (outside it with overwhelming
// probability), on points of the cofactor part (order dividing 2p - r) and on their sums with
// subgroup points.
TEST(Subgroup, EndomorphismTestAgreesWithOrderTest) {
  test_util::Rng rng(15);
  const G2 g = G2::from_affine(g2_generator());
  struct Case {
    const char* kind;
    G2Affine point;
    bool in_subgroup;
  };
  std::vector<Case> cases;
  cases.push_back({"generator", g2_generator(), true});
  cases.push_back({"identity", G2Affine::identity(), true});
  for (int i = 0; i < 6; ++i) {
    const G2Affine twist = random_twist_point(rng);
    // The twist has r(2p - r) points, so multiplying by one factor leaves an order that divides
    // the other: r gives the cofactor part here, and 2p - r gives a G2 point below.
    const G2Affine torsion = G2::from_affine(twist).mul(kGroupOrder).to_affine();  // order divides 2p - r
    cases.push_back({"k*G", g.mul(random_scalar(rng)).to_affine(), true});
    cases.push_back({"random twist point", twist, false});
    cases.push_back({"cofactor-cleared", G2::from_affine(twist).mul(kG2Cofactor).to_affine(), true});
    cases.push_back({"cofactor torsion", torsion, false});
    // Such a sum cannot be in G2, or subtracting k*G would put the torsion part there as well.
    cases.push_back({"k*G + torsion", (g.mul(random_scalar(rng)) + G2::from_affine(torsion)).to_affine(), false});
  }
  for (const Case& c : cases) {
    // Both subgroup tests presume a point on the twist, so this comes first.
    ASSERT_TRUE(g2_is_on_curve(c.point)) << c.kind;
    EXPECT_EQ(g2_is_in_subgroup_by_order(c.point), c.in_subgroup) << c.kind;
    // The order test is the plain definition, so the endomorphism test is held to the same
    // expected answer on every kind of point.
    EXPECT_EQ(g2_is_in_subgroup(c.point), c.in_subgroup) << c.kind;
  }
}

}  // namespace
