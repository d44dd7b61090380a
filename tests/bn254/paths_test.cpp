// The MULX/ADX kernels against the portable code: every kernel on carry edge cases and random
// inputs, then every field and point operation run once on each path with the same inputs.
// Skipped on processors without BMI2 and ADX (there only the portable code exists).
#include <gtest/gtest.h>

#include <functional>

#include "bn254/encoding.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254;
namespace detail = bn254::detail;

// Feeds the same inputs to the BMI2/ADX kernels and to the portable field code and demands equal
// results. The first tests call kernels directly on raw limbs, some of them at or above p, and
// reduce where a kernel may return an unreduced value. The later tests run whole field, point and
// byte operations through expect_paths_agree, which compares their results as text. The path
// setting outlives a call, so on_path selects it, runs the work and puts the earlier choice back.
constexpr Limbs kP = detail::kP;

// k goes into the lowest limb and the final borrow is dropped, so a must be at least k.
Limbs sub_small(const Limbs& a, std::uint64_t k) {
  Limbs out{};
  detail::limbs_sub(out, a, Limbs{k, 0, 0, 0});
  return out;
}
// The carry out of the top limb is dropped. The sums formed in this file stay at or below 2p,
// which is less than 2^255, so none is lost.
Limbs add_limbs(const Limbs& a, const Limbs& b) {
  Limbs out{};
  detail::limbs_add(out, a, b);
  return out;
}
// Subtracts p until the value is below it, which takes few rounds because the input has only 256
// bits: 2^256 - 1 needs five, and p itself becomes 0 after one.
Limbs mod_p(Limbs v) {
  while (!detail::limbs_less(v, kP)) detail::limbs_sub(v, v, kP);
  return v;
}

// Runs f with the field kernels of one path, then restores the start-up choice.
template <class F>
auto on_path(bool fast, F f) {
  const bool before = fp_fast_path_active();
  fp_set_fast_path(fast);
  // The result is held by value before the setting is restored, so f has to finish its field work
  // inside this call and not hand back something that computes later.
  auto r = f();
  fp_set_fast_path(before);
  return r;
}

// A skip in SetUp keeps the test body from running, so no kernel is called on a processor that
// lacks its instructions.
class FastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fp_fast_path_available()) GTEST_SKIP() << "no BMI2/ADX on this processor";
  }
};

// Limb values (as Montgomery representations, i.e. the raw kernel inputs) that stress carries:
// 0, 1, p - 1, p - 2, (p - 1)/2, R mod p and R^2 mod p, 2^256 - 1 reduced mod p, single-limb
// extremes, and for the kernels that accept factors below 2p also p, p + 1, 2p - 1, 2p - 2.
struct Edge {
  const char* name;
  Limbs value;
  // False marks values from p to 2p - 1. They go only to the Montgomery products and squares and
  // to the first factor of the Fp2 product; the other kernels are given reduced inputs.
  bool below_p;
};
std::vector<Edge> edge_values() {
  const Limbs two_p = add_limbs(kP, kP);
  return {
      {"0", {0, 0, 0, 0}, true},
      {"1", {1, 0, 0, 0}, true},
      {"2", {2, 0, 0, 0}, true},
      {"p-1", sub_small(kP, 1), true},
      {"p-2", sub_small(kP, 2), true},
      {"(p-1)/2", detail::kHalfP, true},
      {"R mod p", detail::kR, true},
      {"R^2 mod p", detail::kR2, true},
      {"2^256-1 mod p", mod_p({~0ull, ~0ull, ~0ull, ~0ull}), true},
      {"2^64-1", {~0ull, 0, 0, 0}, true},
      {"2^128-1", {~0ull, ~0ull, 0, 0}, true},
      {"2^192-1", {~0ull, ~0ull, ~0ull, 0}, true},
      {"2^192", {0, 0, 0, 1}, true},
      {"p", kP, false},
      {"p+1", add_limbs(kP, {1, 0, 0, 0}), false},
      {"2p-1", sub_small(two_p, 1), false},
      {"2p-2", sub_small(two_p, 2), false},
      {"R mod p + p", add_limbs(detail::kR, kP), false},
  };
}

// An Fp2 value as raw Montgomery limbs (coefficients possibly >= p).
using Fp2L = std::array<Limbs, 2>;

// The portable Fp2 product of the reduced values.
Fp2L fp2_reference(const Fp2L& a, const Fp2L& b) {
  // The portable side works on reduced residues while the kernel receives the raw limbs, so the
  // test also shows that adding p to a coefficient leaves the kernel's result unchanged. The
  // product has to run under on_path(false), or the kernel could end up being compared with
  // itself.
  const Fp2 x{Fp::from_montgomery(mod_p(a[0])), Fp::from_montgomery(mod_p(a[1]))};
  const Fp2 y{Fp::from_montgomery(mod_p(b[0])), Fp::from_montgomery(mod_p(b[1]))};
  const Fp2 r = on_path(false, [&] { return x * y; });
  return {r.c0.montgomery(), r.c1.montgomery()};
}
// The kernel gets a pointer to the first coefficient only; the second lies directly behind it
// because Fp2L is an array of two. The result is compared without a further reduction, so the
// kernel must return coefficients below p.
Fp2L fp2_mul_kernel(const Fp2L& a, const Fp2L& b) {
  Fp2L r{};
  bn254_fp2_mul_adx(r[0].data(), a[0].data(), b[0].data());
  return r;
}
Fp2L fp2_sqr_kernel(const Fp2L& a) {
  Fp2L r{};
  bn254_fp2_sqr_adx(r[0].data(), a[0].data());
  return r;
}

// With below_p false, about half of the values have p added, which changes the limbs but not the
// residue. The coin is drawn only in that mode, so changing the flag also shifts the later draws
// from rng.
std::vector<Limbs> random_limbs(test_util::Rng& rng, int n, bool below_p) {
  std::vector<Limbs> v;
  for (int i = 0; i < n; ++i) {
    Limbs x = rng.fp().montgomery();
    if (!below_p && (rng.u64() & 1)) x = add_limbs(x, kP);  // up to 2p - 2
    v.push_back(x);
  }
  return v;
}

TEST_F(FastPath, KernelsMatchPortableOnEdgeAndRandomLimbs) {
  test_util::Rng rng(21);
  std::vector<Edge> values = edge_values();
  int k = 0;
  for (const Limbs& r : random_limbs(rng, 40, false)) {
    // A random value may lie on either side of p, so its flag is computed from the limbs.
    values.push_back({"random", r, detail::limbs_less(r, kP)});
    ++k;
  }
  for (const Edge& a : values) {
    const Limbs sq = detail::mont_mul_portable(a.value, a.value);
    // The bare multiply and square kernels may return a value that still needs one subtraction of
    // p, hence reduce_once. mont_mul_x86 is compared directly below, so it must return the reduced
    // value itself.
    ASSERT_EQ(detail::reduce_once(detail::adx::mont_sqr(a.value)), sq) << a.name;
    for (const Edge& b : values) {
      const Limbs ab = detail::mont_mul_portable(a.value, b.value);
      ASSERT_EQ(detail::reduce_once(detail::adx::mont_mul(a.value, b.value)), ab) << a.name << " * " << b.name;
      ASSERT_EQ(detail::mont_mul_x86(a.value, b.value), ab) << a.name << " * " << b.name;
      // add_mod and sub_mod are tested on reduced operands only, and Fp, which supplies the
      // expected sum and difference, is likewise built from reduced limbs.
      if (!a.below_p || !b.below_p) continue;
      const Fp fa = Fp::from_montgomery(a.value), fb = Fp::from_montgomery(b.value);
      const auto [sum, diff] = on_path(false, [&] { return std::pair{fa + fb, fa - fb}; });
      ASSERT_EQ(detail::adx::add_mod(a.value, b.value), sum.montgomery()) << a.name << " + " << b.name;
      ASSERT_EQ(detail::adx::sub_mod(a.value, b.value), diff.montgomery()) << a.name << " - " << b.name;
    }
  }
  EXPECT_EQ(k, 40);
}

TEST_F(FastPath, KernelsMatchPortableOnManyRandomInputs) {
  test_util::Rng rng(22);
  const auto xs = random_limbs(rng, 3000, false);
  const auto ys = random_limbs(rng, 3000, true);
  // Neighbouring entries serve as the two coefficients of an Fp2 value, so 3000 limbs give 2999
  // cases and the loop stops one short of the end.
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    const Limbs &a = xs[i], &b = xs[i + 1], &c = ys[i], &d = ys[i + 1];
    ASSERT_EQ(detail::reduce_once(detail::adx::mont_mul(a, b)), detail::mont_mul_portable(a, b));
    ASSERT_EQ(detail::reduce_once(detail::adx::mont_sqr(a)), detail::mont_mul_portable(a, a));
    // Fp2 kernels: first factor's coefficients below 2p, the rest below p.
    ASSERT_EQ(fp2_mul_kernel({a, b}, {c, d}), fp2_reference({a, b}, {c, d})) << i;
    ASSERT_EQ(fp2_sqr_kernel({c, d}), fp2_reference({c, d}, {c, d})) << i;
  }
}

// The Fp2 kernels on every combination of edge values as coefficients: the product's first factor
// takes the values below 2p, its second factor and the square's input those below p.
TEST_F(FastPath, Fp2KernelsMatchPortableOnEdgeCoefficients) {
  // Of the 18 edge values 13 are below p, so the loops check 18 * 18 * 13 * 13 = 54756 products
  // and 13 * 13 = 169 squares.
  std::vector<Edge> any = edge_values(), below;
  for (const Edge& e : any) {
    if (e.below_p) below.push_back(e);
  }
  for (const Edge& a0 : any) {
    for (const Edge& a1 : any) {
      for (const Edge& b0 : below) {
        for (const Edge& b1 : below) {
          const Fp2L a{a0.value, a1.value}, b{b0.value, b1.value};
          ASSERT_EQ(fp2_mul_kernel(a, b), fp2_reference(a, b)) << "(" << a0.name << ", " << a1.name << ") * (" << b0.name << ", " << b1.name << ")";
        }
      }
      if (!a0.below_p || !a1.below_p) continue;
      const Fp2L a{a0.value, a1.value};
      ASSERT_EQ(fp2_sqr_kernel(a), fp2_reference(a, a)) << "(" << a0.name << ", " << a1.name << ")^2";
    }
  }
}

// Every field operation with the same inputs on both paths. `op` maps an input to the bytes of its
// result (or a marker for "none").
template <class In>
void expect_paths_agree(const char* what, const std::vector<In>& inputs, const std::function<std::string(const In&)>& op) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // op builds its text inside on_path, so the conversion from Montgomery form to bytes also runs
    // on the path under test.
    const std::string fast = on_path(true, [&] { return op(inputs[i]); });
    const std::string portable = on_path(false, [&] { return op(inputs[i]); });
    // A failed ASSERT returns from this helper only; the calling test goes on to its next group of
    // operations.
    ASSERT_EQ(fast, portable) << what << ", input " << i;
  }
}

std::string hex(const Fp& a) {
  std::array<std::uint8_t, 32> b{};
  a.to_be_bytes(b);
  return test_util::to_hex(b);
}
std::string hex(const Fp2& a) { return hex(a.c0) + hex(a.c1); }
std::string hex(const G1Affine& p) { return test_util::to_hex(g1_encode_uncompressed(p)); }
std::string hex(const G2Affine& q) { return test_util::to_hex(g2_encode_uncompressed(q)); }
template <class T>
std::string hex(const std::optional<T>& a) {
  return a ? hex(*a) : std::string("none");
}

// Entries at or above p are left out because an Fp holds a reduced value. What remains is 13 edge
// values followed by 200 random ones.
std::vector<Fp> field_inputs(test_util::Rng& rng) {
  std::vector<Fp> v;
  for (const Edge& e : edge_values()) {
    if (e.below_p) v.push_back(Fp::from_montgomery(e.value));
  }
  for (int i = 0; i < 200; ++i) v.push_back(rng.fp());
  return v;
}

TEST_F(FastPath, FieldOperationsAgree) {
  test_util::Rng rng(23);
  const std::vector<Fp> fs = field_inputs(rng);
  std::vector<std::pair<Fp, Fp>> pairs;
  // There are 213 inputs and 7 shares no factor with 213, so each input is a second operand
  // exactly once. For example, i = 0 takes index 3, i = 30 takes index 0, and i = 35 is paired
  // with itself.
  for (std::size_t i = 0; i < fs.size(); ++i) pairs.push_back({fs[i], fs[(i * 7 + 3) % fs.size()]});
  using P = std::pair<Fp, Fp>;
  expect_paths_agree<P>("Fp ring operations", pairs, [](const P& x) {
    const auto [a, b] = x;
    return hex(a * b) + hex(a.square()) + hex(a + b) + hex(a - b) + hex(-a) + hex(a.dbl()) +
           hex(Fp::mul_sums(a, b, b, a)) + hex(Fp::mul_sum_diff(a, b));
  });
  expect_paths_agree<Fp>("Fp inverse, roots, chains", fs, [](const Fp& a) {
    // A random a may have no root, while a.square() always has one, so both outcomes of sqrt are
    // compared. Zero is among the inputs, so the paths must also agree on its inverse.
    return hex(a.inverse()) + hex(a.sqrt()) + hex(a.square().sqrt()) + hex(a.pow_p_minus_3_div_4()) +
           std::to_string(a.is_upper_half());
  });
  std::vector<P> fp2_in;
  for (std::size_t i = 0; i + 1 < fs.size(); ++i) fp2_in.push_back({fs[i], fs[i + 1]});
  expect_paths_agree<P>("Fp2 operations", fp2_in, [](const P& x) {
    const Fp2 a{x.first, x.second}, b{x.second, x.first + Fp::one()};
    return hex(a * b) + hex(a.square()) + hex(a + b) + hex(a - b) + hex(a * b.c0) + hex(a.inverse()) + hex(a.sqrt()) +
           hex(a.square().sqrt());
  });
}

TEST_F(FastPath, PointOperationsAgree) {
  test_util::Rng rng(24);
  auto scalar = [&] { return Scalar{Limbs{rng.u64(), rng.u64(), rng.u64(), rng.u64() >> 3}}; };
  struct G1Case {
    G1 p, q;
    Scalar k;
    Fp x;
  };
  std::vector<G1Case> g1;
  const G1 g1gen = G1::from_affine(g1_generator());
  // These two fixed cases reach what random points practically never do: P + P through the general
  // addition, a multiple by the group order, and P + (-P).
  g1.push_back({g1gen, g1gen, Scalar{kGroupOrder}, Fp::one()});
  g1.push_back({g1gen, -g1gen, Scalar{Limbs{1, 0, 0, 0}}, Fp::zero()});
  for (int i = 0; i < 12; ++i) g1.push_back({g1gen.mul(scalar()), g1gen.mul(scalar()), scalar(), rng.fp()});
  expect_paths_agree<G1Case>("G1", g1, [](const G1Case& c) {
    const G1Affine qa = c.q.to_affine();
    return hex(c.p.dbl().to_affine()) + hex((c.p + c.q).to_affine()) + hex(c.p.add_mixed(qa).to_affine()) +
           hex(c.p.add_mixed(c.p.to_affine()).to_affine()) + hex(c.p.mul(c.k).to_affine()) +
           hex(g1_from_x_try(c.x, true)) + hex(g1_from_x_try(c.x, false)) + std::to_string(c.p.is_on_curve()) +
           test_util::to_hex(g1_encode_compressed(qa));
  });

  struct G2Case {
    G2 p, q;
    Scalar k;
    Fp2 x;
    G2Affine twist;  // on the twist, mostly outside G2
  };
  std::vector<G2Case> g2;
  const G2 g2gen = G2::from_affine(g2_generator());
  // Draws x until the twist has a point there, which fails for about half of the values. No
  // cofactor is cleared, so the subgroup check also gets points that it must reject.
  auto twist_point = [&] {
    for (;;) {
      if (auto t = g2_from_x_try(rng.fp2(), rng.u64() & 1)) return *t;
    }
  };
  g2.push_back({g2gen, g2gen, Scalar{kGroupOrder}, Fp2::one(), g2_generator()});
  g2.push_back({g2gen, -g2gen, Scalar{Limbs{2, 0, 0, 0}}, Fp2::zero(), G2Affine::identity()});
  for (int i = 0; i < 6; ++i) g2.push_back({g2gen.mul(scalar()), g2gen.mul(scalar()), scalar(), rng.fp2(), twist_point()});
  expect_paths_agree<G2Case>("G2", g2, [](const G2Case& c) {
    const G2Affine qa = c.q.to_affine();
    // add_mixed with P and with -P take the H = 0 branches (doubling, identity).
    return hex(c.p.dbl().to_affine()) + hex((c.p + c.q).to_affine()) + hex(c.p.add_mixed(qa).to_affine()) +
           hex(c.p.add_mixed(c.p.to_affine()).to_affine()) + hex(c.p.add_mixed((-c.p).to_affine()).to_affine()) +
           hex(c.p.mul(c.k).to_affine()) + hex(g2_psi(c.p).to_affine()) + hex(g2_psi2(c.p).to_affine()) + hex(g2_from_x_try(c.x, true)) +
           std::to_string(g2_is_in_subgroup(qa)) + std::to_string(g2_is_in_subgroup(c.twist)) +
           test_util::to_hex(g2_encode_compressed(qa));
  });
}

TEST_F(FastPath, ByteOperationsAgree) {
  test_util::Rng rng(25);
  struct Bytes4 {
    std::array<std::uint8_t, 32> g1c;   // compressed G1
    std::array<std::uint8_t, 64> g2c;   // compressed G2
    std::array<std::uint8_t, 128> g1s;  // two uncompressed G1 points
    std::array<std::uint8_t, 128> g2u;  // uncompressed G2
  };
  auto scalar = [&] { return Scalar{Limbs{rng.u64(), rng.u64(), rng.u64(), rng.u64() >> 3}}; };
  std::vector<Bytes4> inputs;
  for (int i = 0; i < 24; ++i) {
    Bytes4 b{rng.bytes<32>(), rng.bytes<64>(), rng.bytes<128>(), rng.bytes<128>()};
    if (i % 3 != 0) {  // valid encodings; every third input stays random (mostly invalid)
      const G1Affine p = G1::from_affine(g1_generator()).mul(scalar()).to_affine();
      const G1Affine q = G1::from_affine(g1_generator()).mul(scalar()).to_affine();
      const G2Affine r = G2::from_affine(g2_generator()).mul(scalar()).to_affine();
      b.g1c = g1_encode_compressed(p);
      b.g2c = g2_encode_compressed(r);
      // For even i the second point is -p, so the sum is the identity; for odd i it is an
      // unrelated point.
      const auto pu = g1_encode_uncompressed(p), qu = g1_encode_uncompressed(i % 2 ? q : -p);
      std::copy(pu.begin(), pu.end(), b.g1s.begin());
      std::copy(qu.begin(), qu.end(), b.g1s.begin() + 64);
      b.g2u = g2_encode_uncompressed(r);
    }
    inputs.push_back(b);
  }
  // All failures print the same word, so the comparison covers whether a call failed and not which
  // error it gave.
  auto show = [](const auto& r) { return r ? test_util::to_hex(*r) : std::string("error"); };
  expect_paths_agree<Bytes4>("byte operations", inputs, [&](const Bytes4& b) {
    const auto sum = alt_bn128_addition(b.g1s);
    return show(alt_bn128_g1_decompress(b.g1c)) + show(alt_bn128_g2_decompress(b.g2c)) +
           show(alt_bn128_g1_compress(std::span(b.g1s).first(64))) + show(alt_bn128_g2_compress(b.g2u)) +
           (sum ? test_util::to_hex(*sum) : std::string("error"));
  });
}

}  // namespace
