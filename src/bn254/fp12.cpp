#include "bn254/fp12.hpp"

namespace bn254 {

namespace {

// gamma_k,i = xi^(i (p^k - 1)/6), xi = 9 + u, for i = 1..5 (index 0 is unused). The values were
// computed with exact integer arithmetic; fp12_test recomputes them with Fp2::pow.
consteval Fp2 fp2(std::string_view c0, std::string_view c1) { return {Fp::from_hex(c0), Fp::from_hex(c1)}; }

constexpr Fp2 kGamma1[6] = {
    Fp2::one(),
    fp2("1284b71c2865a7dfe8b99fdd76e68b605c521e08292f2176d60b35dadcc9e470",
        "246996f3b4fae7e6a6327cfe12150b8e747992778eeec7e5ca5cf05f80f362ac"),
    fp2("2fb347984f7911f74c0bec3cf559b143b78cc310c2c3330c99e39557176f553d",
        "16c9e55061ebae204ba4cc8bd75a079432ae2a1d0b7c9dce1665d51c640fcba2"),
    fp2("063cf305489af5dcdc5ec698b6e2f9b9dbaae0eda9c95998dc54014671a0135a",
        "07c03cbcac41049a0704b5a7ec796f2b21807dc98fa25bd282d37f632623b0e3"),
    fp2("05b54f5e64eea80180f3c0b75a181e84d33365f7be94ec72848a1f55921ea762",
        "2c145edbe7fd8aee9f3a80b03b0b1c923685d2ea1bdec763c13b4711cd2b8126"),
    fp2("0183c1e74f798649e93a3661a4353ff4425c459b55aa1bd32ea2c810eab7692f",
        "12acf2ca76fd0675a27fb246c7729f7db080cb99678e2ac024c6b8ee6e0c2c4b"),
};
// In Fp: gamma_1,i^(p+1) is a norm. gamma_2,3 = -1.
constexpr Fp kGamma2[6] = {
    Fp::one(),
    Fp::from_hex("30644e72e131a0295e6dd9e7e0acccb0c28f069fbb966e3de4bd44e5607cfd49"),
    Fp::from_hex("30644e72e131a0295e6dd9e7e0acccb0c28f069fbb966e3de4bd44e5607cfd48"),
    Fp::from_hex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46"),
    Fp::from_hex("000000000000000059e26bcea0d48bacd4f263f1acdb5c4f5763473177fffffe"),
    Fp::from_hex("000000000000000059e26bcea0d48bacd4f263f1acdb5c4f5763473177ffffff"),
};
constexpr Fp2 kGamma3[6] = {
    Fp2::one(),
    fp2("19dc81cfcc82e4bbefe9608cd0acaa90894cb38dbe55d24ae86f7d391ed4a67f",
        "00abf8b60be77d7306cbeee33576139d7f03a5e397d439ec7694aa2bf4c0c101"),
    fp2("0856e078b755ef0abaff1c77959f25ac805ffd3d5d6942d37b746ee87bdcfb6d",
        "04f1de41b3d1766fa9f30e6dec26094f0fdf31bf98ff2631380cab2baaa586de"),
    fp2("2a275b6d9896aa4cdbf17f1dca9e5ea3bbd689a3bea870f45fcc8ad066dce9ed",
        "28a411b634f09b8fb14b900e9507e9327600ecc7d8cf6ebab94d0cb3b2594c64"),
    fp2("0bc58c6611c08dab19bee0f7b5b2444ee633094575b06bcb0e1a92bc3ccbf066",
        "23d5e999e1910a12feb0f6ef0cd21d04a44a9e08737f96e55fe3ed9d730c239f"),
    fp2("13c49044952c0905711699fa3b4d3f692ed68098967c84a5ebde847076261b43",
        "16db366a59b1dd0b9fb1b2282a48633d3e2ddaea200280211f25041384282499"),
};
static_assert(kGamma2[3] == -Fp::one());

}  // namespace

Fp12 Fp12::operator*(const Fp12& b) const noexcept {
  const Fp6 v0 = c0 * b.c0;
  const Fp6 v1 = c1 * b.c1;
  return {v0 + v1.mul_by_v(), (c0 + c1) * (b.c0 + b.c1) - v0 - v1};
}

Fp12 Fp12::square() const noexcept {
  const Fp6 ab = c0 * c1;
  const Fp6 t = (c0 + c1) * (c0 + c1.mul_by_v());
  return {t - ab - ab.mul_by_v(), ab.dbl()};
}

// (a + b w)^-1 = (a - b w)/(a^2 - v b^2).
Fp12 Fp12::inverse() const noexcept {
  const Fp6 t = (c0.square() - c1.square().mul_by_v()).inverse();
  return {c0 * t, -(c1 * t)};
}

Fp12 Fp12::frobenius() const noexcept {
  return {{c0.c0.conjugate(), c0.c1.conjugate() * kGamma1[2], c0.c2.conjugate() * kGamma1[4]},
          {c1.c0.conjugate() * kGamma1[1], c1.c1.conjugate() * kGamma1[3], c1.c2.conjugate() * kGamma1[5]}};
}

Fp12 Fp12::frobenius2() const noexcept {
  return {{c0.c0, c0.c1 * kGamma2[2], c0.c2 * kGamma2[4]},
          {c1.c0 * kGamma2[1], c1.c1 * kGamma2[3], c1.c2 * kGamma2[5]}};
}

Fp12 Fp12::frobenius3() const noexcept {
  return {{c0.c0.conjugate(), c0.c1.conjugate() * kGamma3[2], c0.c2.conjugate() * kGamma3[4]},
          {c1.c0.conjugate() * kGamma3[1], c1.c1.conjugate() * kGamma3[3], c1.c2.conjugate() * kGamma3[5]}};
}

// Over Fp4 = Fp2[s]/(s^2 - xi), s = w^3, f = A + B w + C w^2 with A = g0 + g3 s, B = g1 + g4 s,
// C = g2 + g5 s (w^3 = s). For cyclotomic f (Granger-Scott, Sec. 3.2):
//   f^2 = (3 A^2 - 2 conj(A)) + (3 s C^2 + 2 conj(B)) w + (3 B^2 - 2 conj(C)) w^2,
// conj(a + b s) = a - b s, and (a + b s)^2 = (a^2 + xi b^2) + ((a + b)^2 - a^2 - b^2) s.
Fp12 Fp12::cyclotomic_square() const noexcept {
  const Fp2 &g0 = c0.c0, &g2 = c0.c1, &g4 = c0.c2, &g1 = c1.c0, &g3 = c1.c1, &g5 = c1.c2;
  // A^2 = a0 + a1 s
  const Fp2 g0s = g0.square(), g3s = g3.square();
  const Fp2 a0 = g0s + g3s.mul_by_xi(), a1 = (g0 + g3).square() - g0s - g3s;
  // B^2 = b0 + b1 s
  const Fp2 g1s = g1.square(), g4s = g4.square();
  const Fp2 b0 = g1s + g4s.mul_by_xi(), b1 = (g1 + g4).square() - g1s - g4s;
  // C^2 = e0 + e1 s, s C^2 = xi e1 + e0 s
  const Fp2 g2s = g2.square(), g5s = g5.square();
  const Fp2 e0 = g2s + g5s.mul_by_xi(), e1 = ((g2 + g5).square() - g2s - g5s).mul_by_xi();
  // 3x - 2y = 2(x - y) + x; 3x + 2y = 2(x + y) + x.
  auto minus = [](const Fp2& x, const Fp2& y) { return (x - y).dbl() + x; };
  auto plus = [](const Fp2& x, const Fp2& y) { return (x + y).dbl() + x; };
  return {{minus(a0, g0), minus(b0, g2), minus(e0, g4)}, {plus(e1, g1), plus(a1, g3), plus(b1, g5)}};
}

// x = 0x44E992B44A6909F1 by the chain (each line: squares, then a product by a table entry or
// its conjugate):
//   _10 = 2, _11 = 3, _101 = 5, _111 = 7, _1000 = 8, _1000101 = (_1000 << 3) + _101 = 69,
//   i25 = ((69 << 5 - 3) << 4 + 3) << 5, i36 = ((5 + i25) << 4 - 5) << 4 - 3,
//   i52 = ((i36 << 4 + 1) << 5 + 5) << 5, i66 = ((7 + i52) << 4 - 7) << 7 + 5,
//   x = (i66 << 5 - 1) << 4 + 1.
// 60 squares, 17 products; each intermediate is a^e for the exponent named.
Fp12 Fp12::cyclotomic_pow_seed() const noexcept {
  auto sq = [](Fp12 a, int n) {
    for (int i = 0; i < n; ++i) a = a.cyclotomic_square();
    return a;
  };
  const Fp12& a = *this;
  const Fp12 a2 = a.cyclotomic_square();
  const Fp12 a3 = a * a2;
  const Fp12 a5 = a2 * a3;
  const Fp12 a7 = a2 * a5;
  Fp12 r = a * a7;  // a^8
  r = sq(r, 3) * a5;  // a^69
  r = sq(r, 5) * a3.conjugate();
  r = sq(r, 4) * a3;
  r = sq(r, 5);  // i25
  r = r * a5;
  r = sq(r, 4) * a5.conjugate();
  r = sq(r, 4) * a3.conjugate();  // i36
  r = sq(r, 4) * a;
  r = sq(r, 5) * a5;
  r = sq(r, 5);  // i52
  r = r * a7;
  r = sq(r, 4) * a7.conjugate();
  r = sq(r, 7) * a5;  // i66
  r = sq(r, 5) * a.conjugate();
  return sq(r, 4) * a;
}

// f = a + b w, l = L0 + L1 w with L0 = l0 (in Fp2) and L1 = l3 + l4 v:
// a L0 (3 products), b L1 (5), (a + b)(L0 + L1) (5); c0 = a L0 + v b L1.
Fp12 Fp12::mul_by_034(const Fp2& l0, const Fp2& l3, const Fp2& l4) const noexcept {
  const Fp6 a = c0 * l0;
  const Fp6 b = c1.mul_by_01(l3, l4);
  const Fp6 d = (c0 + c1).mul_by_01(l0 + l3, l4);
  return {a + b.mul_by_v(), d - a - b};
}

// f = a + b w, z = Z0 + Z1 w with Z1 = z3 + z4 v: a Z0 (6), b Z1 (5), (a + b)(Z0 + Z1) (6).
Fp12 Fp12::mul_by_01234(const Fp6& z0, const Fp2& z3, const Fp2& z4) const noexcept {
  const Fp6 a = c0 * z0;
  const Fp6 b = c1.mul_by_01(z3, z4);
  const Fp6 d = (c0 + c1) * Fp6{z0.c0 + z3, z0.c1 + z4, z0.c2};
  return {a + b.mul_by_v(), d - a - b};
}

LineProduct mul_034_by_034(const Fp2& l0, const Fp2& l3, const Fp2& l4, const Fp2& m0, const Fp2& m3,
                           const Fp2& m4) noexcept {
  const Fp2 x0 = l0 * m0, x3 = l3 * m3, x4 = l4 * m4;
  const Fp2 x04 = (l0 + l4) * (m0 + m4) - x0 - x4;
  const Fp2 x03 = (l0 + l3) * (m0 + m3) - x0 - x3;
  const Fp2 x34 = (l3 + l4) * (m3 + m4) - x3 - x4;
  return {{x0 + x4.mul_by_xi(), x3, x34}, x03, x04};
}

}  // namespace bn254
