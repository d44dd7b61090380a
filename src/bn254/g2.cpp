#include "bn254/g2.hpp"

namespace bn254 {

template struct JacobianPoint<Fp2, G2Curve>;

namespace {

#if defined(__x86_64__)
// Fp2 values as 8 bare words (c0 then c1) on the MULX/ADX path: no zero initialisation and no
// path test per operation. Values are below p except where a name ends in "lazy" (below 2p,
// passed only as the first factor of a product, which accepts that).
using W = std::uint64_t[8];

std::uint64_t* w(Fp2& a) noexcept { return a.words(); }
const std::uint64_t* w(const Fp2& a) noexcept { return a.words(); }

void fmul(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) noexcept { bn254_fp2_mul_adx(r, a, b); }
void fsqr(std::uint64_t* r, const std::uint64_t* a) noexcept { bn254_fp2_sqr_adx(r, a); }

Limbs half(const std::uint64_t* a, int i) noexcept { return {a[4 * i], a[4 * i + 1], a[4 * i + 2], a[4 * i + 3]}; }
void put(std::uint64_t* r, int i, const Limbs& v) noexcept {
  for (int k = 0; k < 4; ++k) r[4 * i + k] = v[static_cast<std::size_t>(k)];
}
// a + b and a - b mod p.
[[gnu::always_inline]] inline void fadd(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  for (int i = 0; i < 2; ++i) put(r, i, detail::adx::add_mod(half(a, i), half(b, i)));
}
[[gnu::always_inline]] inline void fsub(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  for (int i = 0; i < 2; ++i) put(r, i, detail::adx::sub_mod(half(a, i), half(b, i)));
}
[[gnu::always_inline]] inline void fdbl(std::uint64_t* r, const std::uint64_t* a) noexcept { fadd(r, a, a); }
// a + b and a + p - b without reduction: below 2p.
[[gnu::always_inline]] inline void fadd_lazy(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  for (int i = 0; i < 2; ++i) {
    Limbs s{};
    detail::limbs_add(s, half(a, i), half(b, i));
    put(r, i, s);
  }
}
[[gnu::always_inline]] inline void fsub_lazy(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b) noexcept {
  for (int i = 0; i < 2; ++i) {
    Limbs s{};
    detail::limbs_add(s, half(a, i), detail::kP);
    detail::limbs_sub(s, s, half(b, i));
    put(r, i, s);
  }
}
bool fis_zero(const std::uint64_t* a) noexcept {
  std::uint64_t o = 0;
  for (int k = 0; k < 8; ++k) o |= a[k];
  return o == 0;
}
#endif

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

// dbl-2009-l (see jacobian.hpp), the same values on the assembly kernels.
bool G2Curve::fast_dbl(const G2& p, G2& out) noexcept {
#if defined(__x86_64__)
  if (!detail::g_fp_fast) return false;
  const std::uint64_t *x = w(p.x), *y = w(p.y), *z = w(p.z);
  W a, b, c, d, e, f, t;
  fsqr(a, x);  // A = X^2
  fsqr(b, y);  // B = Y^2
  fsqr(c, b);  // C = B^2
  fadd(t, x, b);
  fsqr(t, t);
  fsub(t, t, a);
  fsub(t, t, c);
  fdbl(d, t);  // D = 2((X + B)^2 - A - C)
  fdbl(e, a);
  fadd(e, e, a);  // E = 3A
  fsqr(f, e);     // F = E^2
  fsub(t, f, d);
  fsub(w(out.x), t, d);  // X3 = F - 2D
  W dx_lazy;
  fsub_lazy(dx_lazy, d, w(out.x));
  fmul(t, dx_lazy, e);
  fdbl(c, c);
  fdbl(c, c);
  fdbl(c, c);
  fsub(w(out.y), t, c);  // Y3 = E (D - X3) - 8C
  W y2_lazy;
  fadd_lazy(y2_lazy, y, y);
  fmul(w(out.z), y2_lazy, z);  // Z3 = 2 Y Z
  return true;
#else
  (void)p;
  (void)out;
  return false;
#endif
}

// madd-2007-bl (see jacobian.hpp), the same values on the assembly kernels.
bool G2Curve::fast_add_mixed(const G2& p, const G2Affine& q, G2& out) noexcept {
#if defined(__x86_64__)
  if (!detail::g_fp_fast) return false;
  const std::uint64_t *x1 = w(p.x), *y1 = w(p.y), *z1 = w(p.z);
  W z1z1, u2, s2, h, r, hh, i, j, v, t;
  fsqr(z1z1, z1);  // Z1Z1 = Z1^2
  fmul(u2, w(q.x), z1z1);  // U2 = X2 Z1Z1
  fmul(t, z1, z1z1);
  fmul(s2, w(q.y), t);  // S2 = Y2 Z1 Z1Z1
  fsub(h, u2, x1);      // H = U2 - X1
  if (fis_zero(h)) return false;
  fsub(r, s2, y1);
  fdbl(r, r);  // r = 2 (S2 - Y1)
  fsqr(hh, h);  // HH = H^2
  fdbl(i, hh);
  fdbl(i, i);     // I = 4 HH
  fmul(j, h, i);  // J = H I
  fmul(v, x1, i);  // V = X1 I
  fsqr(t, r);
  fsub(t, t, j);
  W v2;
  fdbl(v2, v);
  fsub(w(out.x), t, v2);  // X3 = r^2 - J - 2V
  W vx_lazy, y2_lazy, y1j;
  fsub_lazy(vx_lazy, v, w(out.x));
  fmul(t, vx_lazy, r);
  fadd_lazy(y2_lazy, y1, y1);
  fmul(y1j, y2_lazy, j);
  fsub(w(out.y), t, y1j);  // Y3 = r (V - X3) - 2 Y1 J
  fadd(t, z1, h);
  fsqr(t, t);
  fsub(t, t, z1z1);
  fsub(w(out.z), t, hh);  // Z3 = (Z1 + H)^2 - Z1Z1 - HH
  return true;
#else
  (void)p;
  (void)q;
  (void)out;
  return false;
#endif
}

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

namespace {

// R + psi^2(R) for R = (X, Y, Z): psi^2(R) = (w X, -Y, Z) shares R's Z, so co-Z addition
// (Meloni 2007) applies: with X2 = w X, Y2 = -Y, A = (X2 - X)^2, B = X A, C = X2 A,
// D = (Y2 - Y)^2: X3 = D - B - C, Y3 = (Y2 - Y)(B - X3) - Y (C - B), Z3 = Z (X2 - X); 5M + 2S.
// X2 = X only for X = 0 (w != 1), and then psi^2(R) = -R; that case and R = O go to the general sum.
G2 add_psi2(const G2& r) noexcept {
  if (r.is_identity() || r.x.is_zero()) return r + g2_psi2(r);
  const Fp2 x2 = r.x * kPsi2X;
  const Fp2 dx = x2 - r.x;
  const Fp2 dy = -r.y.dbl();
  const Fp2 a = dx.square();
  const Fp2 b = r.x * a;
  const Fp2 c = x2 * a;
  G2 s;
  s.x = dy.square() - b - c;
  s.y = dy * (b - s.x) - r.y * (c - b);
  s.z = r.z * dx;
  return s;
}

}  // namespace

// With R = [x]Q the test of Dai, Lin, Zhao and Zhou reads Q + R + psi(R) + psi^2(R) = 2 psi^3(R).
// On the whole twist psi^4 - psi^2 + 1 = 0 (psi^2 = -zeta for the order-3 automorphism
// zeta(x, y) = (w x, y), and zeta^2 + zeta + 1 = 0), so 2 psi^3(R) - psi(R) = psi^3(R) + psi^5(R),
// and the test is equivalently Q + S = psi^3(S) with S = R + psi^2(R): one co-Z addition and one
// mixed addition after [x]Q instead of a mixed and two general additions and a doubling.
bool g2_is_in_subgroup(const G2Affine& q) noexcept {
  if (q.infinity) return true;
  const G2 s = add_psi2(mul_naf_affine<G2>(q, kSeedNaf));
  return s.add_mixed(q) == g2_psi(g2_psi2(s));
}

bool g2_is_in_subgroup_by_order(const G2Affine& q) noexcept { return G2::from_affine(q).mul(kGroupOrder).is_identity(); }

}  // namespace bn254
