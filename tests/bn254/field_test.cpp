// Fp and Fp2 against algebraic identities on random elements and against a plain (non-Montgomery)
// modular product.
#include <gtest/gtest.h>

#include "bn254/fp2.hpp"
#include "test_util.hpp"

namespace {

using bn254::Fp;
using bn254::Fp2;
using bn254::Limbs;
namespace detail = bn254::detail;

constexpr Limbs kP = detail::kP;

// a * b mod p by shift-and-add on canonical integers: independent of the Montgomery code.
Limbs plain_mulmod(const Limbs& a, const Limbs& b) {
  auto add_mod = [](const Limbs& x, const Limbs& y) {
    Limbs s{};
    detail::limbs_add(s, x, y);  // x, y < p < 2^254: no carry
    Limbs t{};
    if (detail::limbs_sub(t, s, kP) == 0) return t;
    return s;
  };
  Limbs acc{};
  for (std::size_t i = 256; i-- > 0;) {
    acc = add_mod(acc, acc);
    if (detail::limbs_bit(b, i)) acc = add_mod(acc, a);
  }
  return acc;
}

Limbs limbs_minus(const Limbs& a, std::uint64_t k) {
  Limbs out{};
  detail::limbs_sub(out, a, Limbs{k, 0, 0, 0});
  return out;
}

// Canonical values that stress carries: 0, 1, 2, p-1, p-2, (p-1)/2, 2^64-1, 2^192.
std::vector<Limbs> edge_values() {
  return {Limbs{0, 0, 0, 0}, Limbs{1, 0, 0, 0}, Limbs{2, 0, 0, 0},     limbs_minus(kP, 1),
          limbs_minus(kP, 2), detail::kHalfP,   Limbs{~0ull, 0, 0, 0}, Limbs{0, 0, 0, 1}};
}

TEST(Fp, MontgomeryProductMatchesPlainModularProduct) {
  test_util::Rng rng(1);
  std::vector<Limbs> values = edge_values();
  for (int i = 0; i < 24; ++i) values.push_back(rng.fp().to_canonical());
  for (const Limbs& a : values) {
    for (const Limbs& b : values) {
      const Fp fa = Fp::from_canonical(a);
      const Fp fb = Fp::from_canonical(b);
      ASSERT_EQ((fa * fb).to_canonical(), plain_mulmod(a, b));
      // Unreduced factors up to 2p - 2.
      ASSERT_EQ(Fp::mul_sums(fa, fb, fb, fa), (fa + fb).square());
      ASSERT_EQ(Fp::mul_sum_diff(fa, fb), (fa + fb) * (fa - fb));
    }
    const Fp fa = Fp::from_canonical(a);
    ASSERT_EQ(fa.to_canonical(), a) << "Montgomery round trip";
  }
}

// Products formed at compile time (constants) take the portable code path; at run time the
// x86-64 one. Both must agree, for reduced and unreduced factors.
TEST(Fp, CompileTimeAndRunTimeProductsAgree) {
  constexpr Limbs kPm1 = {0x3c208c16d87cfd46ull, 0x97816a916871ca8dull, 0xb85045b68181585dull, 0x30644e72e131a029ull};
  constexpr Limbs kTwoPm2 = {0x7841182db0f9fa8cull, 0x2f02d522d0e3951aull, 0x70a08b6d0302b0bbull, 0x60c89ce5c2634053ull};
  constexpr Limbs kCt = detail::mont_mul_portable(kPm1, kTwoPm2);
  static_assert(detail::mont_mul(kPm1, kTwoPm2) == kCt);
  static_assert(detail::limbs_less(kCt, kP));
  test_util::Rng rng(8);
  std::vector<Limbs> values = edge_values();
  values.push_back(kTwoPm2);
  for (int i = 0; i < 200; ++i) values.push_back(rng.fp().montgomery());
  for (const Limbs& a : values) {
    for (const Limbs& b : values) ASSERT_EQ(detail::mont_mul(a, b), detail::mont_mul_portable(a, b));
  }
  EXPECT_EQ(detail::mont_mul(kPm1, kTwoPm2), kCt);
}

TEST(Fp, RingIdentitiesOnRandomElements) {
  test_util::Rng rng(2);
  for (int i = 0; i < 500; ++i) {
    const Fp a = rng.fp(), b = rng.fp(), c = rng.fp();
    ASSERT_EQ(a * (b + c), a * b + a * c);
    ASSERT_EQ((a * b) * c, a * (b * c));
    ASSERT_EQ(a * b, b * a);
    ASSERT_EQ(a - b + b, a);
    ASSERT_EQ(a + (-a), Fp::zero());
    ASSERT_EQ(a * Fp::one(), a);
    ASSERT_EQ(a.dbl(), a + a);
  }
  EXPECT_EQ(-Fp::zero(), Fp::zero());
  EXPECT_EQ(Fp::one().to_canonical(), (Limbs{1, 0, 0, 0}));
}

// k a + c by one reduction of a five-word sum, at the edges of its range (a = p - 1, c = p,
// k = 15) and on random values, against repeated modular additions; and the xi product built
// on it against the plain product by 9 + u.
TEST(Fp, SmallMultiplesReduceFully) {
  test_util::Rng rng(5);
  const Fp max = -Fp::one();  // p - 1
  struct Case {
    Fp a;
    std::uint64_t k;
    Fp c;
    bool c_is_p;  // c stands for p itself (the limbs of p - 0)
  };
  std::vector<Case> cases = {{max, 15, max, false}, {max, 15, Fp::zero(), true}, {Fp::zero(), 9, Fp::zero(), true},
                             {Fp::one(), 1, Fp::zero(), false}, {max, 0, max, false}};
  for (int i = 0; i < 40; ++i) cases.push_back({rng.fp(), rng.u64() % 16, rng.fp(), i % 5 == 0});
  for (const auto& c : cases) {
    Fp want = c.c_is_p ? Fp::zero() : c.c;
    for (std::uint64_t j = 0; j < c.k; ++j) want += c.a;
    const Limbs limbs = c.c_is_p ? detail::kP : c.c.montgomery();
    EXPECT_EQ(Fp::mul_small_add(c.a, c.k, limbs), want);
  }
  const Fp2 xi{Fp::from_u64(9), Fp::one()};
  for (int i = 0; i < 20; ++i) {
    const Fp2 a = i == 0 ? Fp2{max, max} : i == 1 ? Fp2{} : rng.fp2();
    EXPECT_EQ(a.mul_by_xi(), a * xi);
  }
}

TEST(Fp, BytesAreBigEndianAndCanonical) {
  std::array<std::uint8_t, 32> be{};
  be[31] = 1;
  be[0] = 0x01;
  const auto v = Fp::from_be_bytes(be);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_canonical(), (Limbs{1, 0, 0, 0x0100000000000000ull}));
  std::array<std::uint8_t, 32> back{};
  v->to_be_bytes(back);
  EXPECT_EQ(back, be);

  const auto p_bytes = test_util::hex_array<32>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47");
  EXPECT_FALSE(Fp::from_be_bytes(p_bytes).has_value()) << "p itself is not canonical";
  auto pm1 = p_bytes;
  pm1[31] -= 1;
  EXPECT_TRUE(Fp::from_be_bytes(pm1).has_value());
  std::array<std::uint8_t, 32> ones;
  ones.fill(0xff);
  EXPECT_FALSE(Fp::from_be_bytes(ones).has_value());
}

TEST(Fp, InverseAndFixedChains) {
  test_util::Rng rng(3);
  for (int i = 0; i < 100; ++i) {
    const Fp a = rng.fp();
    ASSERT_EQ(a * a.inverse(), Fp::one());
    ASSERT_EQ(a.inverse(), a.pow(detail::kInvExp)) << "chain differs from square-and-multiply";
    ASSERT_EQ(a.pow_p_minus_3_div_4(), a.pow(detail::kSqrtM1Exp));
  }
  EXPECT_EQ(Fp::zero().inverse(), Fp::zero());
  // Inputs that drive the divsteps through long runs of one kind: small powers of two, p - 1,
  // (p - 1)/2, and the raw Montgomery limbs 1 and R mod p.
  for (const Limbs& v : edge_values()) {
    const Fp a = Fp::from_canonical(v);
    for (const Fp x : {a, Fp::from_montgomery(v)}) {
      if (x.is_zero()) continue;
      ASSERT_EQ(x.inverse(), x.pow(detail::kInvExp));
    }
  }
  for (int k = 0; k < 254; k += 23) {
    Limbs v{};
    v[static_cast<std::size_t>(k / 64)] = std::uint64_t{1} << (k % 64);
    const Fp a = Fp::from_canonical(v);
    ASSERT_EQ(a * a.inverse(), Fp::one()) << "2^" << k;
  }
}

// Runs f with the field kernels of one path, then restores the start-up choice.
template <class F>
void on_path(bool fast, F f) {
  const bool before = bn254::fp_fast_path_active();
  bn254::fp_set_fast_path(fast);
  f();
  bn254::fp_set_fast_path(before);
}

std::vector<bool> paths() {
  if (bn254::fp_fast_path_available()) return {false, true};
  return {false};
}

// The divstep definition of fp.cpp one step at a time on 64-bit windows (the low 64 - i bits
// stay exact after i steps), with the matrix in the 2^n scale: 2^n (f', g') = M (f, g).
struct DivstepRun {
  std::int64_t eta;
  detail::DivstepMatrix m;
};
DivstepRun reference_divsteps(std::int64_t eta, std::uint64_t f, std::uint64_t g, int n) {
  std::int64_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < n; ++i) {
    if ((g & 1) != 0 && eta < 0) {
      eta = -eta - 1;
      const std::uint64_t f0 = f;
      f = g;
      g = (g - f0) >> 1;
      const std::int64_t u0 = u, v0 = v;
      u = 2 * q;
      v = 2 * r;
      q -= u0;
      r -= v0;
    } else if ((g & 1) != 0) {
      eta -= 1;
      g = (g + f) >> 1;
      q += u;
      r += v;
      u *= 2;
      v *= 2;
    } else {
      eta -= 1;
      g >>= 1;
      u *= 2;
      v *= 2;
    }
  }
  return {eta, {u, v, q, r}};
}

// The inversion's batch of 60 divsteps on each path against the definition: runs of zeros in g
// that end at, cross or fill the halves of 30 steps, g = f and g = -f (the sum or difference of
// the words is zero), eta far from zero both ways, extreme words, and random ones.
TEST(Fp, InversionBatchesFollowTheDivstepDefinition) {
  struct Case {
    const char* name;
    std::int64_t eta;
    std::uint64_t f, g;
  };
  constexpr std::uint64_t kF = 0x9e3779b97f4a7c15ull;
  std::vector<Case> cases = {
      {"g = 0", -1, kF, 0},
      {"g = 0, f = 1", 5, 1, 0},
      {"g = f, swap", -1, kF, kF},
      {"g = f, no swap", 3, kF, kF},
      {"g = -f, no swap", 0, kF, 0 - kF},
      {"g = -f, swap", -2, kF, 0 - kF},
      {"2^29", -1, kF, std::uint64_t{1} << 29},
      {"2^30", -1, kF, std::uint64_t{1} << 30},
      {"2^31 + 2^30", -1, kF, (std::uint64_t{3} << 30)},
      {"2^59", -1, kF, std::uint64_t{1} << 59},
      {"2^60", -1, kF, std::uint64_t{1} << 60},
      {"2^63", -1, kF, std::uint64_t{1} << 63},
      {"eta 1000", 1000, kF, 0x0123456789abcdefull},
      {"eta -1000", -1000, kF, 0x0123456789abcdefull},
      {"all ones", -1, ~0ull, ~0ull},
      {"f = 1", -1, 1, 0xfedcba9876543211ull},
      {"f = 2^64 - 1", 0, ~0ull, 0x8000000000000001ull},
  };
  test_util::Rng rng(10);
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t g = rng.u64();
    // Sparse words too: long runs of zeros between the set bits.
    cases.push_back({"random", static_cast<std::int64_t>(rng.u64() % 41) - 20, rng.u64() | 1,
                     i % 4 == 0 ? g & rng.u64() & rng.u64() & rng.u64() : g});
  }
  for (const bool fast : paths()) {
    on_path(fast, [&] {
      for (const Case& c : cases) {
        const DivstepRun want = reference_divsteps(c.eta, c.f, c.g, 60);
        detail::DivstepMatrix m;
        const std::int64_t eta = detail::divsteps_60(c.eta, c.f, c.g, m);
        ASSERT_EQ(eta, want.eta) << c.name << (fast ? " (fast path)" : " (portable)");
        ASSERT_EQ((std::array{m.u, m.v, m.q, m.r}), (std::array{want.m.u, want.m.v, want.m.q, want.m.r}))
            << c.name << " f=" << c.f << " g=" << c.g << " eta=" << c.eta << (fast ? " (fast path)" : " (portable)");
      }
    });
  }
}

// The whole inversion on each path: the same inverse on both (random values, so that both signs
// of the final f, the limb count shrinking at different batches and the rare tenth batch occur).
TEST(Fp, InverseAgreesOnBothPaths) {
  test_util::Rng rng(11);
  std::vector<Fp> in;
  for (int i = 0; i < 1000; ++i) in.push_back(rng.fp());
  std::vector<std::vector<Fp>> out;
  for (const bool fast : paths()) {
    on_path(fast, [&] {
      std::vector<Fp> inv;
      for (const Fp& a : in) inv.push_back(a.inverse());
      out.push_back(std::move(inv));
    });
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(in[i] * out[0][i], Fp::one()) << i;
    if (out.size() == 2) {
      ASSERT_EQ(out[1][i], out[0][i]) << i;
    }
  }
}

TEST(Fp, BatchInverseMatchesSingleInverses) {
  test_util::Rng rng(9);
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{17}}) {
    std::vector<Fp> v(n), scratch(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i % 5 == 3) ? Fp::zero() : rng.fp();  // zeros stay zero
    std::vector<Fp> want;
    for (const Fp& x : v) want.push_back(x.inverse());
    Fp::batch_inverse(v, scratch);
    ASSERT_EQ(v, want) << "n = " << n;
  }
}

TEST(Fp, SquareRootsOfSquaresAndNoneOfNonSquares) {
  test_util::Rng rng(4);
  for (int i = 0; i < 200; ++i) {
    const Fp a = rng.fp();
    const Fp sq = a.square();
    const auto root = sq.sqrt();
    ASSERT_TRUE(root.has_value());
    ASSERT_TRUE(*root == a || *root == -a);
    // -1 is not a square (p = 3 mod 4), so -a^2 has no root unless a = 0.
    ASSERT_FALSE((-sq).sqrt().has_value());
  }
  EXPECT_EQ(Fp::zero().sqrt(), Fp::zero());
  EXPECT_FALSE(Fp::from_u64(3).sqrt().has_value()) << "3 is not a square mod p (so x = 0 is not on G1)";
}

TEST(Fp, UpperHalfIsGreaterThanNegation) {
  const Fp half = Fp::from_canonical(detail::kHalfP);  // (p-1)/2
  EXPECT_FALSE(Fp::zero().is_upper_half());
  EXPECT_FALSE(Fp::one().is_upper_half());
  EXPECT_TRUE((-Fp::one()).is_upper_half());
  EXPECT_FALSE(half.is_upper_half());
  EXPECT_TRUE((half + Fp::one()).is_upper_half());
  test_util::Rng rng(5);
  for (int i = 0; i < 100; ++i) {
    const Fp a = rng.fp();
    if (a.is_zero()) continue;
    ASSERT_NE(a.is_upper_half(), (-a).is_upper_half());
    ASSERT_EQ(a.is_upper_half(), detail::limbs_less((-a).to_canonical(), a.to_canonical()));
  }
}

TEST(Fp2, FieldIdentitiesAndFrobenius) {
  test_util::Rng rng(6);
  for (int i = 0; i < 300; ++i) {
    const Fp2 a = rng.fp2(), b = rng.fp2(), c = rng.fp2();
    // Schoolbook product with u^2 = -1.
    ASSERT_EQ(a * b, (Fp2{a.c0 * b.c0 - a.c1 * b.c1, a.c0 * b.c1 + a.c1 * b.c0}));
    ASSERT_EQ(a * (b + c), a * b + a * c);
    ASSERT_EQ(a.square(), a * a);
    ASSERT_EQ(a * a.inverse(), Fp2::one());
    ASSERT_EQ(a * b.c0, (a * Fp2{b.c0, bn254::Fp::zero()}));
  }
  for (int i = 0; i < 10; ++i) {
    const Fp2 a = rng.fp2();
    ASSERT_EQ(a.conjugate(), a.pow(kP)) << "conjugation must be the p-power Frobenius";
  }
  EXPECT_EQ(Fp2::zero().inverse(), Fp2::zero());
}

// The square kernel of the fast path writes its result over its input (its contract allows
// out = a): both coefficients must still come from the original a.
TEST(Fp2, SquareKernelInPlace) {
#if defined(__x86_64__)
  if (!bn254::fp_fast_path_available()) GTEST_SKIP() << "no fast path on this processor";
  test_util::Rng rng(12);
  const Fp max = -Fp::one();
  std::vector<Fp2> values = {Fp2{max, max}, Fp2{max, Fp::zero()}, Fp2{Fp::zero(), max}, Fp2::one()};
  for (int i = 0; i < 200; ++i) values.push_back(rng.fp2());
  for (const Fp2& a : values) {
    Fp2 x = a;
    bn254_fp2_sqr_adx(x.words(), x.words());
    ASSERT_EQ(x, (Fp2{a.c0 * a.c0 - a.c1 * a.c1, (a.c0 * a.c1).dbl()}));
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// a is a square in Fp2 exactly when its norm is a square in Fp.
bool norm_is_square(const Fp2& a) {
  const Fp n = a.c0.square() + a.c1.square();
  Limbs e{};
  detail::limbs_sub(e, kP, Limbs{1, 0, 0, 0});
  for (int i = 0; i < 4; ++i) e[i] = (e[i] >> 1) | (i < 3 ? e[i + 1] << 63 : 0);  // (p-1)/2
  return n.is_zero() || n.pow(e) == Fp::one();
}

TEST(Fp2, SquareRoots) {
  test_util::Rng rng(7);
  int squares = 0, non_squares = 0;
  for (int i = 0; i < 300; ++i) {
    const Fp2 a = rng.fp2();
    const auto root = a.sqrt();
    ASSERT_EQ(root.has_value(), norm_is_square(a));
    if (root) {
      ASSERT_EQ(root->square(), a);
      ++squares;
    } else {
      ++non_squares;
    }
    const Fp2 sq = a.square();
    const auto r2 = sq.sqrt();
    ASSERT_TRUE(r2.has_value());
    ASSERT_TRUE(*r2 == a || *r2 == -a);
  }
  EXPECT_GT(squares, 100);
  EXPECT_GT(non_squares, 100);

  // Inputs on the axes: (a, 0) with a square or not in Fp, (0, b), and zero.
  for (int i = 0; i < 50; ++i) {
    const Fp a = rng.fp();
    for (const Fp2 v : {Fp2{a, Fp::zero()}, Fp2{-a, Fp::zero()}, Fp2{Fp::zero(), a}, Fp2{a.square(), Fp::zero()}}) {
      const auto root = v.sqrt();
      ASSERT_TRUE(root.has_value()) << "every element on an axis is a square in Fp2";
      ASSERT_EQ(root->square(), v);
    }
  }
  EXPECT_EQ(Fp2::zero().sqrt(), Fp2::zero());
}

TEST(Fp2, UpperHalfOrdersOnImaginaryPartFirst) {
  const Fp one = Fp::one();
  // c1 decides: (big c0, small c1) is the lesser of itself and its negation.
  EXPECT_FALSE((Fp2{-one, one}).is_upper_half());
  EXPECT_TRUE((Fp2{one, -one}).is_upper_half());
  // c0 decides only when c1 = 0.
  EXPECT_TRUE((Fp2{-one, Fp::zero()}).is_upper_half());
  EXPECT_FALSE((Fp2{one, Fp::zero()}).is_upper_half());
  EXPECT_FALSE(Fp2::zero().is_upper_half());
}

}  // namespace
