#include "bn254/pairing.hpp"

#include <array>
#include <cstdint>

namespace bn254 {

namespace {

// 6x + 2 = 0x19D797039BE763BA8 in non-adjacent form, most significant digit first: 66 digits,
// 22 of them non-zero (a doubling per digit after the first, an addition per non-zero one).
constexpr std::array<std::int8_t, 66> kLoopNaf = {
    1, 0, -1, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0, 0, -1, 0, 1, 0, -1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1,
    0, 0, -1, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, -1, 0, -1, 0, 0, 1, 0, 0, 0, -1, 0, 0, -1, 0, 1, 0, 1, 0, 0, 0};

consteval bool naf_is_six_x_plus_two() {
  unsigned __int128 v = 0;
  for (std::int8_t d : kLoopNaf) v = v * 2 + static_cast<unsigned __int128>(static_cast<__int128>(d));
  return v == (static_cast<unsigned __int128>(0x44E992B44A6909F1ULL) * 6 + 2);
}
static_assert(naf_is_six_x_plus_two());

// 3 b' for the doubling step (b' = 3/(9 + u), the twist's constant).
constexpr Fp2 kThreeB = G2Curve::b() + G2Curve::b() + G2Curve::b();

// pi(Q) = (conj(x) xi^((p-1)/3), conj(y) xi^((p-1)/2)) and -pi^2(Q) = (x xi^((p^2-1)/3), y)
// (xi^((p^2-1)/2) = -1): the Frobenius on the twist.
constexpr Fp2 kPi1X{Fp::from_hex("2fb347984f7911f74c0bec3cf559b143b78cc310c2c3330c99e39557176f553d"),
                    Fp::from_hex("16c9e55061ebae204ba4cc8bd75a079432ae2a1d0b7c9dce1665d51c640fcba2")};
constexpr Fp2 kPi1Y{Fp::from_hex("063cf305489af5dcdc5ec698b6e2f9b9dbaae0eda9c95998dc54014671a0135a"),
                    Fp::from_hex("07c03cbcac41049a0704b5a7ec796f2b21807dc98fa25bd282d37f632623b0e3")};
constexpr Fp kPi2X = Fp::from_hex("30644e72e131a0295e6dd9e7e0acccb0c28f069fbb966e3de4bd44e5607cfd48");

// A point of the twist in homogeneous projective coordinates (x, y) = (X/Z, Y/Z).
struct Projective {
  Fp2 x, y, z;
};

// T <- 2T and the tangent at T, in homogeneous coordinates for the D-type twist: Costello,
// Lange, Naehrig, "Faster Pairing Computations on Curves with High-Degree Twists", PKC 2010,
// with the line as in Aranha, Barreto, Longa, Ricardini, "The Realm of the Pairings", SAC 2013
// (ePrint 2013/722, Sec. 4.3). 3 products and 5 squares in Fp2.
//   A = XY/2, B = Y^2, C = Z^2, E = 3b' C, F = 3E, G = (B + F)/2, H = (Y + Z)^2 - (B + C),
//   I = E - B, J = X^2;  X' = A (B - F), Y' = G^2 - 3E^2, Z' = B H;
//   line: -H yP + 3J xP w + I w^3.
PairingLine double_step(Projective& t) noexcept {
  const Fp2 a = (t.x * t.y).halve();
  const Fp2 b = t.y.square();
  const Fp2 c = t.z.square();
  const Fp2 e = kThreeB * c;
  const Fp2 f = e.dbl() + e;
  const Fp2 g = (b + f).halve();
  const Fp2 h = (t.y + t.z).square() - (b + c);
  const Fp2 i = e - b;
  const Fp2 j = t.x.square();
  const Fp2 ee = e.square();
  t.x = a * (b - f);
  t.y = g.square() - (ee.dbl() + ee);
  t.z = b * h;
  return {-h, j.dbl() + j, i};
}

// The line through T and the affine Q (same source, Sec. 4.3):
//   O = Y - yQ Z, L = X - xQ Z;  line: L yP - O xP w + (xQ O - yQ L) w^3.
PairingLine line_through(const Projective& t, const G2Affine& q, Fp2& o, Fp2& l) noexcept {
  o = t.y - q.y * t.z;
  l = t.x - q.x * t.z;
  return {l, -o, q.x * o - q.y * l};
}

// T <- T + Q and the line through them (mixed addition): with O, L as above, C = O^2,
// D = L^2, E = L D, F = Z C, G = X D, H = E + F - 2G; X' = L H, Y' = (G - H) O - Y E, Z' = E Z.
PairingLine add_step(Projective& t, const G2Affine& q) noexcept {
  Fp2 o, l;
  const PairingLine line = line_through(t, q, o, l);
  const Fp2 c = o.square();
  const Fp2 d = l.square();
  const Fp2 e = l * d;
  const Fp2 f = t.z * c;
  const Fp2 g = t.x * d;
  const Fp2 h = e + f - g.dbl();
  t.x = l * h;
  t.y = (g - h) * o - t.y * e;
  t.z = e * t.z;
  return line;
}

G2Affine pi(const G2Affine& q) noexcept { return G2Affine::from_xy(q.x.conjugate() * kPi1X, q.y.conjugate() * kPi1Y); }
G2Affine minus_pi2(const G2Affine& q) noexcept { return G2Affine::from_xy(q.x * kPi2X, q.y); }

// The lines of one Miller loop in order: per digit after the first, the tangent and, for a
// non-zero digit, the line through +-Q; then the lines through pi(Q) and -pi^2(Q). Calls
// `take(line)` for each.
template <class Take>
void for_each_line(const G2Affine& q, Take&& take) noexcept {
  Projective t{q.x, q.y, Fp2::one()};
  const G2Affine minus_q = -q;
  for (std::size_t i = 1; i < kLoopNaf.size(); ++i) {
    take(double_step(t));
    if (kLoopNaf[i] == 1) take(add_step(t, q));
    if (kLoopNaf[i] == -1) take(add_step(t, minus_q));
  }
  take(add_step(t, pi(q)));
  Fp2 o, l;
  take(line_through(t, minus_pi2(q), o, l));
}

// A line evaluated at P = (xP, yP): l0 yP + l3 xP w + l4 w^3.
PairingLine at(const PairingLine& line, const G1Affine& p) noexcept {
  return {line.l0 * p.y, line.l3 * p.x, line.l4};
}

// The shared Miller loop: f is squared once per digit for every pair, and each pair's lines of
// one digit are multiplied in together (two lines as one 01234 product). `lines` gives pair k's
// lines in their order: tangent(k), chord(k, digit) for a non-zero digit, then final(k) twice.
template <class Lines>
Fp12 shared_loop(std::span<const G1Affine> ps, Lines& lines) noexcept {
  Fp12 f = Fp12::one();
  for (std::size_t i = 1; i < kLoopNaf.size(); ++i) {
    if (i > 1) f = f.square();
    for (std::size_t k = 0; k < ps.size(); ++k) {
      const PairingLine d = at(lines.tangent(k), ps[k]);
      if (kLoopNaf[i] == 0) {
        f = f.mul_by_034(d.l0, d.l3, d.l4);
      } else {
        const PairingLine a = at(lines.chord(k, kLoopNaf[i]), ps[k]);
        const LineProduct m = mul_034_by_034(d.l0, d.l3, d.l4, a.l0, a.l3, a.l4);
        f = f.mul_by_01234(m.c0, m.c1_0, m.c1_1);
      }
    }
  }
  for (std::size_t k = 0; k < ps.size(); ++k) {
    const PairingLine a = at(lines.final(k), ps[k]);
    const PairingLine b = at(lines.final(k), ps[k]);
    const LineProduct m = mul_034_by_034(a.l0, a.l3, a.l4, b.l0, b.l3, b.l4);
    f = f.mul_by_01234(m.c0, m.c1_0, m.c1_1);
  }
  return f;
}

// Lines computed as the loop goes, the twist points stepping along.
struct LiveLines {
  struct State {
    Projective t;
    G2Affine q, minus_q;
    bool first_final = true;
  };
  std::vector<State> s;

  PairingLine tangent(std::size_t k) noexcept { return double_step(s[k].t); }
  PairingLine chord(std::size_t k, int digit) noexcept { return add_step(s[k].t, digit > 0 ? s[k].q : s[k].minus_q); }
  PairingLine final(std::size_t k) noexcept {
    State& st = s[k];
    if (st.first_final) {
      st.first_final = false;
      return add_step(st.t, pi(st.q));
    }
    Fp2 o, l;
    return line_through(st.t, minus_pi2(st.q), o, l);
  }
};

// Lines read from G2Prepared, in the same order.
struct PreparedLines {
  std::vector<const PairingLine*> cursor;
  PairingLine tangent(std::size_t k) noexcept { return *cursor[k]++; }
  PairingLine chord(std::size_t k, int) noexcept { return *cursor[k]++; }
  PairingLine final(std::size_t k) noexcept { return *cursor[k]++; }
};

}  // namespace

G2Prepared::G2Prepared(const G2Affine& q) {
  if (q.infinity) return;
  lines_.reserve(88);  // 65 tangents, 21 chords, 2 final lines
  for_each_line(q, [this](const PairingLine& line) { lines_.push_back(line); });
}

Fp12 miller_loop(std::span<const G1Affine> ps, std::span<const G2Affine> qs) noexcept {
  std::vector<G1Affine> p;
  LiveLines lines;
  p.reserve(ps.size());
  lines.s.reserve(ps.size());
  for (std::size_t k = 0; k < ps.size() && k < qs.size(); ++k) {
    if (ps[k].infinity || qs[k].infinity) continue;
    p.push_back(ps[k]);
    lines.s.push_back({{qs[k].x, qs[k].y, Fp2::one()}, qs[k], -qs[k]});
  }
  return shared_loop(std::span<const G1Affine>(p), lines);
}

Fp12 miller_loop(std::span<const G1Affine> ps, std::span<const G2Prepared* const> qs) noexcept {
  std::vector<G1Affine> p;
  PreparedLines lines;
  for (std::size_t k = 0; k < ps.size() && k < qs.size(); ++k) {
    if (ps[k].infinity || qs[k]->is_infinity()) continue;
    p.push_back(ps[k]);
    lines.cursor.push_back(qs[k]->lines().data());
  }
  return shared_loop(std::span<const G1Affine>(p), lines);
}

// Easy part: r = f^((p^6 - 1)(p^2 + 1)) = (conj(f) / f)^(p^2) * conj(f) / f, unitary and in the
// cyclotomic subgroup. Hard part (Fuentes-Castaneda et al., with a^(-x) = conj(a^x) there):
//   y1 = r^(-2x), y2 = y1^3 = r^(-6x), y4 = r^(6x^2), y6 = r^(-12x^3),
//   y8 = conj(y6) y4 conj(y2) = r^(12x^3 + 6x^2 + 6x), y9 = y8 y1 = r^(12x^3 + 6x^2 + 4x),
//   result = (conj(r) y9)^(p^3) y8^(p^2) y9^p y8 y4 r.
Fp12 final_exponentiation(const Fp12& f) noexcept {
  const Fp12 t = f.conjugate() * f.inverse();
  const Fp12 r = t.frobenius2() * t;
  auto pow_minus_x = [](const Fp12& a) { return a.cyclotomic_pow_seed().conjugate(); };
  const Fp12 y1 = pow_minus_x(r).cyclotomic_square();
  const Fp12 y2 = y1.cyclotomic_square() * y1;
  const Fp12 y4 = pow_minus_x(y2);
  const Fp12 y6 = pow_minus_x(y4.cyclotomic_square());
  const Fp12 y8 = y6.conjugate() * y4 * y2.conjugate();
  const Fp12 y9 = y8 * y1;
  return (r.conjugate() * y9).frobenius3() * y8.frobenius2() * y9.frobenius() * (y8 * y4 * r);
}

Fp12 pairing(const G1Affine& p, const G2Affine& q) noexcept {
  return final_exponentiation(miller_loop(std::span(&p, 1), std::span(&q, 1)));
}

bool pairing_check(std::span<const G1Affine> ps, std::span<const G2Affine> qs) noexcept {
  return final_exponentiation(miller_loop(ps, qs)).is_one();
}

bool pairing_check(std::span<const G1Affine> ps, std::span<const G2Prepared* const> qs) noexcept {
  return final_exponentiation(miller_loop(ps, qs)).is_one();
}

}  // namespace bn254
