// The tower Fp6/Fp12 and the optimal ate pairing: the EVM precompile's vectors, values of an
// independent implementation (tests/vectors), bilinearity and non-degeneracy, and the fast
// paths (cyclotomic squares, sparse products, prepared lines) against the plain operations.
#include <gtest/gtest.h>

#include "bn254/encoding.hpp"
#include "bn254/pairing.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254;
using test_util::str;

// Sets the fast routes of the tower and the pairing against slower routes to the same value: plain
// products, a bit-by-bit power, products of single pairings, and results read from JSON. The
// decoding helpers turn fixture hex into curve points and Fp12 values, and the random helpers draw
// from a generator that each test seeds itself, so a failing case can be repeated. The tower tests
// cover the operations that the Miller loop and the final exponentiation rest on. The parsed
// fixture is loaded on first use and kept in a function-local static.
const boost::json::value& vectors() {
  static const boost::json::value doc = test_util::load_json(std::string(TEST_VECTORS_DIR) + "/bn254_vectors.json");
  return doc;
}
const boost::json::array& list(const char* key) { return vectors().as_object().at(key).as_array(); }

Fp fp_hex(const std::string& hex) { return *Fp::from_be_bytes(test_util::hex_array<32>(hex)); }
G1Affine g1_hex(const std::string& hex) { return *g1_decode_uncompressed_validated(test_util::hex_array<64>(hex)); }
// The first 64 bytes are x and the last 64 are y, each read as one Fp2. No curve or subgroup check
// happens here, and an all-zero input gets no special case, so the vectors must hold finite
// points.
G2Affine g2_hex(const std::string& hex) {
  const auto b = test_util::hex_array<128>(hex);
  return G2Affine::from_xy(*Fp2::from_be_bytes(std::span(b).first<64>()), *Fp2::from_be_bytes(std::span(b).last<64>()));
}
// The 12 coefficients in the order c0.c0.c0, c0.c0.c1, c0.c1.c0, ..., c1.c2.c1.
Fp12 fp12_hex(const boost::json::array& a) {
  // Entry i lands in half i / 6, Fp2 slot (i % 6) / 2 and component i % 2. For example, i = 9 goes
  // to c1.c1.c1.
  Fp c[12];
  for (std::size_t i = 0; i < 12; ++i) c[i] = fp_hex(std::string(a[i].as_string()));
  return {{{c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}}, {{c[6], c[7]}, {c[8], c[9]}, {c[10], c[11]}}};
}

Fp12 random_fp12(test_util::Rng& rng) {
  return {{rng.fp2(), rng.fp2(), rng.fp2()}, {rng.fp2(), rng.fp2(), rng.fp2()}};
}
// The shift clears the top three bits, so the scalar is below 2^253 and thus below the 254-bit
// group order without a reduction.
Scalar random_scalar(test_util::Rng& rng) { return Scalar{{rng.u64(), rng.u64(), rng.u64(), rng.u64() >> 3}}; }
G1Affine random_g1(test_util::Rng& rng) { return g1_mul(G1::from_affine(g1_generator()), random_scalar(rng)).to_affine(); }
G2Affine random_g2(test_util::Rng& rng) { return g2_mul(G2::from_affine(g2_generator()), random_scalar(rng)).to_affine(); }

// Square-and-multiply from the top bit down. For e = 5 (binary 101) r becomes a, then a^2, then
// a^4 * a. A zero exponent has bit length 0, so the loop is skipped and the result is one. It uses
// the plain square, which lets it serve as the reference for the cyclotomic power.
Fp12 pow(const Fp12& a, const Limbs& e) {
  Fp12 r = Fp12::one();
  for (std::size_t i = detail::limbs_bit_length(e); i-- > 0;) {
    r = r.square();
    if (detail::limbs_bit(e, i)) r = r * a;
  }
  return r;
}

// The Frobenius maps on the basis w^i: (w^i)^(p^k) = gamma_k,i w^i with gamma_1,i =
// xi^(i (p-1)/6), gamma_2,i = gamma_1,i^(p+1) = gamma_1,i conj(gamma_1,i) and gamma_3,i =
// gamma_1,i^(p^2+p+1) = gamma_2,i gamma_1,i.
TEST(Tower, FrobeniusConstantsAreThePowersOfXi) {
  // xi = 9 + u is the value of w^6 in this tower, which is why the Frobenius multiplies w^i by a
  // power of xi.
  const Fp2 xi{Fp::from_u64(9), Fp::one()};
  const Limbs p_minus_1_over_6 = detail::limbs_from_hex("810b7bdd032f006f40d60f3c0403964ee9591c2e6bda1c234b017592414d4e1");
  const Fp2 gamma11 = xi.pow(p_minus_1_over_6);
  // An Fp12 is c0 + c1 w with w^2 = v, so w^i sits in half i % 2 at the coefficient of v^(i / 2).
  // For example, w^5 = v^2 w is c1.c2.
  auto coefficient = [](const Fp12& f, int i) -> const Fp2& {
    const Fp6& half = i % 2 == 0 ? f.c0 : f.c1;
    return i / 2 == 0 ? half.c0 : i / 2 == 1 ? half.c1 : half.c2;
  };
  Fp2 gamma1 = Fp2::one();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Fp12 wi{};
    // The cast is allowed because wi itself is not const; the lambda returns a const reference so
    // that it can also read the images.
    const_cast<Fp2&>(coefficient(wi, i)) = Fp2::one();  // w^i
    const Fp2 gamma2 = gamma1 * gamma1.conjugate();
    const Fp2 gamma3 = gamma2 * gamma1;
    for (const auto& [image, gamma] : {std::pair{wi.frobenius(), gamma1}, std::pair{wi.frobenius2(), gamma2},
                                       std::pair{wi.frobenius3(), gamma3}}) {
      EXPECT_EQ(coefficient(image, i), gamma);
      Fp12 rest = image;
      const_cast<Fp2&>(coefficient(rest, i)) = Fp2::zero();
      EXPECT_EQ(rest, Fp12{}) << "only w^i's coefficient";
    }
    // The exponent i (p-1)/6 grows linearly in i, so one multiplication by gamma 1,1 leads to the
    // next constant, starting from one at i = 0.
    gamma1 *= gamma11;
  }
}

TEST(Tower, ProductsSquaresInversesAndFrobeniusAgree) {
  test_util::Rng rng(2026);
  for (int i = 0; i < 20; ++i) {
    const Fp6 a6{rng.fp2(), rng.fp2(), rng.fp2()}, b6{rng.fp2(), rng.fp2(), rng.fp2()};
    EXPECT_EQ(a6.square(), a6 * a6);
    EXPECT_EQ(a6 * b6, b6 * a6);
    EXPECT_EQ(a6 * a6.inverse(), Fp6::one());
    EXPECT_EQ(a6.mul_by_01(b6.c0, b6.c1), (a6 * Fp6{b6.c0, b6.c1, Fp2::zero()}));
    EXPECT_EQ(a6.mul_by_1(b6.c1), (a6 * Fp6{Fp2::zero(), b6.c1, Fp2::zero()}));
    EXPECT_EQ(a6.mul_by_v(), (a6 * Fp6{Fp2::zero(), Fp2::one(), Fp2::zero()}));

    const Fp12 a = random_fp12(rng), b = random_fp12(rng), c = random_fp12(rng);
    EXPECT_EQ(a.square(), a * a);
    EXPECT_EQ((a * b) * c, a * (b * c));
    EXPECT_EQ(a * a.inverse(), Fp12::one());
    // The Frobenius is a ring morphism, and p^2, p^3 are its powers; p^6 is the conjugation.
    EXPECT_EQ((a * b).frobenius(), a.frobenius() * b.frobenius());
    EXPECT_EQ(a.frobenius2(), a.frobenius().frobenius());
    EXPECT_EQ(a.frobenius3(), a.frobenius2().frobenius());
    EXPECT_EQ(a.frobenius3().frobenius3(), a.conjugate());
    // Sparse products: a line, and a product of two lines.
    const Fp2 l0 = rng.fp2(), l3 = rng.fp2(), l4 = rng.fp2(), m0 = rng.fp2(), m3 = rng.fp2(), m4 = rng.fp2();
    // The digits in mul_by_034 number the six Fp2 slots from c0.c0 to c1.c2. Slot 0 is c0.c0, slot
    // 3 is c1.c0 and slot 4 is c1.c1.
    const Fp12 line_l{{l0, Fp2::zero(), Fp2::zero()}, {l3, l4, Fp2::zero()}};
    const Fp12 line_m{{m0, Fp2::zero(), Fp2::zero()}, {m3, m4, Fp2::zero()}};
    EXPECT_EQ(a.mul_by_034(l0, l3, l4), a * line_l);
    // The w part of the product is l0 (m3 + m4 v) + m0 (l3 + l4 v), which has no v^2 term. That is
    // why LineProduct carries a full c0 but only two coefficients of c1.
    const LineProduct lm = mul_034_by_034(l0, l3, l4, m0, m3, m4);
    EXPECT_EQ((Fp12{lm.c0, {lm.c1_0, lm.c1_1, Fp2::zero()}}), line_l * line_m);
    EXPECT_EQ(a.mul_by_01234(lm.c0, lm.c1_0, lm.c1_1), a * line_l * line_m);
  }
}

// In the cyclotomic subgroup (images of f^((p^6-1)(p^2+1))), the dedicated square and the
// power by the seed equal the plain ones.
TEST(Tower, CyclotomicSquareAndPowerBySeed) {
  test_util::Rng rng(7);
  for (int i = 0; i < 8; ++i) {
    const Fp12 f = random_fp12(rng);
    // Conjugation is the p^6 power, so t = f^(p^6-1), and the next line raises it to p^2+1. The
    // cyclotomic formulas hold only in this subgroup; a raw random f would not satisfy them.
    const Fp12 t = f.conjugate() * f.inverse();
    const Fp12 g = t.frobenius2() * t;
    EXPECT_EQ(g.cyclotomic_square(), g.square());
    EXPECT_EQ(g.cyclotomic_pow_seed(), pow(g, Limbs{0x44E992B44A6909F1ULL, 0, 0, 0}));
    EXPECT_EQ(g * g.conjugate(), Fp12::one()) << "unitary";
  }
}

// Every vector of the EVM precompile 0x08: the expected verdict for each input.
TEST(Pairing, EvmPrecompileVectors) {
  const auto doc = test_util::load_json(std::string(TEST_DATA_DIR) + "/evm-bn256Pairing.json");
  std::size_t checked = 0;
  for (const auto& v : doc.as_array()) {
    SCOPED_TRACE(str(v, "Name"));
    const auto input = test_util::from_hex(str(v, "Input"));
    // A pair takes 192 bytes: 64 for the G1 point, then 64 for x and 64 for y of the G2 point.
    ASSERT_EQ(input.size() % 192, 0u);
    std::vector<G1Affine> ps;
    std::vector<G2Affine> qs;
    for (std::size_t off = 0; off < input.size(); off += 192) {
      const auto g1 = g1_decode_uncompressed_validated(std::span(input).subspan(off).first<64>());
      ASSERT_TRUE(g1);
      const auto x = Fp2::from_be_bytes(std::span(input).subspan(off + 64).first<64>());
      const auto y = Fp2::from_be_bytes(std::span(input).subspan(off + 128).first<64>());
      ASSERT_TRUE(x && y);
      // Two zero coordinates encode the identity. This cannot clash with a real point, because (0,
      // 0) does not satisfy the twist equation, whose constant term is not zero.
      const G2Affine q = x->is_zero() && y->is_zero() ? G2Affine::identity() : G2Affine::from_xy(*x, *y);
      ASSERT_TRUE(q.infinity || (g2_is_on_curve(q) && g2_is_in_subgroup(q)));
      ps.push_back(*g1);
      qs.push_back(q);
    }
    const bool expected = test_util::from_hex(str(v, "Expected")).back() == 1;
    EXPECT_EQ(pairing_check(ps, qs), expected);
    std::vector<G2Prepared> prepared;
    for (const auto& q : qs) prepared.emplace_back(q);
    // Pointers are taken only after prepared is complete, since a growing vector may move its
    // elements and leave earlier pointers dangling.
    std::vector<const G2Prepared*> ptrs;
    for (const auto& q : prepared) ptrs.push_back(&q);
    EXPECT_EQ(pairing_check(ps, ptrs), expected) << "with prepared lines";
    ++checked;
  }
  // Without the count, a fixture that had become empty would pass with nothing checked.
  EXPECT_EQ(checked, 14u);
}

// Values of an independent implementation (tests/vectors/generate.mjs): single pairings and
// products of pairings by one shared Miller loop.
TEST(Pairing, ValuesAgreeWithTheIndependentImplementation) {
  for (const auto& v : list("pairings")) {
    const G1Affine p = g1_hex(str(v, "g1"));
    const G2Affine q = g2_hex(str(v, "g2"));
    // Comparing the whole value pins down the exact power taken by the final exponentiation. An
    // extra constant factor in the exponent would keep the map bilinear but change this result.
    EXPECT_EQ(pairing(p, q), fp12_hex(v.as_object().at("value").as_array()));
  }
  for (const auto& v : list("pairing_products")) {
    std::vector<G1Affine> ps;
    std::vector<G2Affine> qs;
    for (const auto& pair : v.as_object().at("pairs").as_array()) {
      ps.push_back(g1_hex(str(pair, "g1")));
      qs.push_back(g2_hex(str(pair, "g2")));
    }
    EXPECT_EQ(final_exponentiation(miller_loop(ps, qs)), fp12_hex(v.as_object().at("value").as_array()));
  }
}

// e(aP, bQ) = e(P, Q)^(ab) and its consequences; e is not degenerate; the identity maps to 1.
TEST(Pairing, BilinearAndNotDegenerate) {
  test_util::Rng rng(42);
  const G1Affine p = random_g1(rng);
  const G2Affine q = random_g2(rng);
  const Fp12 e = pairing(p, q);
  const Scalar a{{rng.u64(), rng.u64(), 0, 0}}, b{{rng.u64(), 0, 0, 0}};
  const G1 pj = G1::from_affine(p);
  const G2 qj = G2::from_affine(q);
  const G1Affine ap = g1_mul(pj, a).to_affine();
  const G2Affine bq = g2_mul(qj, b).to_affine();
  const G1Affine p2 = random_g1(rng);
  const G2Affine q2 = random_g2(rng);
  struct Case {
    const char* name;
    Fp12 left, right;
  };
  // The row with both scalars swaps them between the groups, so both sides stand for e(P, Q)^(ab)
  // and no product of scalars is needed. The row for -P uses the conjugate as the inverse, which
  // holds because pairing values are unitary.
  const Case cases[] = {
      {"e(aP, Q) = e(P, Q)^a", pairing(ap, q), pow(e, a.limbs)},
      {"e(P, bQ) = e(P, Q)^b", pairing(p, bq), pow(e, b.limbs)},
      {"e(aP, bQ) = e(bP, aQ)", pairing(ap, bq), pairing(g1_mul(pj, b).to_affine(), g2_mul(qj, a).to_affine())},
      {"e(P + P', Q) = e(P, Q) e(P', Q)", pairing((pj + G1::from_affine(p2)).to_affine(), q), e * pairing(p2, q)},
      {"e(P, Q + Q') = e(P, Q) e(P, Q')", pairing(p, (qj + G2::from_affine(q2)).to_affine()), e * pairing(p, q2)},
      {"e(-P, Q) = e(P, Q)^-1", pairing(-p, q), e.conjugate()},
      {"e(P, Q)^r = 1", pow(e, kGroupOrder.limbs), Fp12::one()},
      {"e(O, Q) = 1", pairing(G1Affine::identity(), q), Fp12::one()},
      {"e(P, O) = 1", pairing(p, G2Affine::identity()), Fp12::one()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.left, c.right) << c.name;
  // A map that sends everything to one would satisfy all the rows above, so these checks are what
  // rules it out.
  EXPECT_NE(pairing(g1_generator(), g2_generator()), Fp12::one()) << "non-degenerate";
  EXPECT_NE(e, Fp12::one());
}

// The multi-pairing shares the Miller loop's squarings and one final exponentiation; with
// prepared lines it gives the same values.
TEST(Pairing, MultiPairingAndPreparedLinesMatchSinglePairings) {
  test_util::Rng rng(99);
  std::vector<G1Affine> ps;
  std::vector<G2Affine> qs;
  Fp12 product = Fp12::one();
  for (int i = 0; i < 4; ++i) {
    ps.push_back(random_g1(rng));
    qs.push_back(random_g2(rng));
    // Each factor has been through its own final exponentiation. A power of a product is the
    // product of the powers, so one exponentiation of the shared Miller value must agree with
    // this.
    product *= pairing(ps.back(), qs.back());
  }
  ps.push_back(G1Affine::identity());  // contributes 1
  qs.push_back(random_g2(rng));
  EXPECT_EQ(final_exponentiation(miller_loop(ps, qs)), product);
  std::vector<G2Prepared> prepared(qs.begin(), qs.end());
  std::vector<const G2Prepared*> ptrs;
  for (const auto& q : prepared) ptrs.push_back(&q);
  EXPECT_EQ(final_exponentiation(miller_loop(ps, ptrs)), product);
  EXPECT_EQ(prepared[0].lines().size(), 88u);
  // A BLS-style check: e(x H, G2) e(-H, x G2) = 1, and not with another x.
  const G1Affine h = random_g1(rng);
  const Scalar x{{rng.u64(), rng.u64(), 1, 0}};
  const G1Affine xh = g1_mul(G1::from_affine(h), x).to_affine();
  const G2Affine xg = g2_mul(G2::from_affine(g2_generator()), x).to_affine();
  const G1Affine check_ps[] = {xh, -h};
  const G2Affine check_qs[] = {g2_generator(), xg};
  EXPECT_TRUE(pairing_check(check_ps, check_qs));
  // Here the product is e(H, G2)^(x - x^2), which is one only if x is 0 or 1 modulo the group
  // order. The third limb of x is 1, so x lies between 2^128 and 2^129 and is neither.
  const G1Affine wrong_ps[] = {xh, -xh};
  EXPECT_FALSE(pairing_check(wrong_ps, check_qs));
}

}  // namespace
