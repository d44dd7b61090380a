#include "bn254/fp.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace bn254 {

namespace {

bool cpu_has_bmi2_adx() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0;  // CPUID.(EAX=7,ECX=0):EBX bits 8 and 19
#else
  return false;
#endif
}

bool portable_forced() noexcept {
  const char* v = std::getenv("SIGNATURE_SERVICE_PORTABLE_FP");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

const bool kFastAvailable = cpu_has_bmi2_adx();

}  // namespace

// Read once, at start-up; see fp.hpp.
bool detail::g_fp_fast = kFastAvailable && !portable_forced();

bool fp_fast_path_available() noexcept { return kFastAvailable; }
bool fp_fast_path_active() noexcept { return detail::g_fp_fast; }
void fp_set_fast_path(bool fast) noexcept { detail::g_fp_fast = fast && kFastAvailable; }

std::optional<Fp> Fp::from_be_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
  Limbs v{};
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t limb = 3 - i / 8;
    v[limb] = (v[limb] << 8) | bytes[i];
  }
  return from_canonical_checked(v);
}

void Fp::to_be_bytes(std::span<std::uint8_t, 32> out) const noexcept {
  const Limbs v = to_canonical();
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(v[3 - i / 8] >> (8 * (7 - i % 8)));
  }
}

Fp Fp::pow(const Limbs& e) const noexcept {
  Fp acc = one();
  for (std::size_t i = detail::limbs_bit_length(e); i-- > 0;) {
    acc = acc.square();
    if (detail::limbs_bit(e, i)) acc *= *this;
  }
  return acc;
}

Fp Fp::pow_chain(const detail::AdditionChain& chain) const noexcept {
  constexpr std::size_t kOdd = std::size_t{1} << (detail::AdditionChain::kWindow - 1);
  std::array<Fp, kOdd> odd;  // odd[k] = a^(2k+1)
  odd[0] = *this;
  const Fp a2 = square();
  for (std::size_t k = 1; k < kOdd; ++k) odd[k] = odd[k - 1] * a2;

  Fp acc = odd[static_cast<std::size_t>(chain.first)];
  for (std::size_t s = 0; s < chain.count; ++s) {
    const detail::ChainStep& step = chain.steps[s];
    for (unsigned k = 0; k < step.squarings; ++k) acc = acc.square();
    if (step.odd_index >= 0) acc *= odd[static_cast<std::size_t>(step.odd_index)];
  }
  return acc;
}

std::optional<Fp> Fp::sqrt() const noexcept {
  const Fp root = pow_chain(detail::kSqrtChain);
  if (root.square() != *this) return std::nullopt;
  return root;
}

// ---- inversion ----
//
// Variable-time inversion by Bernstein-Yang divsteps (ePrint 2019/266), with the half-delta start
// (delta = 1/2) for fewer steps. Not constant time, on purpose: every value inverted here (point
// coordinates of keys and signatures) is public.
//
// divstep(delta, f, g), f odd:
//   delta > 0 and g odd:  (1 - delta, g, (g - f)/2)
//   g odd otherwise:      (1 + delta, f, (g + f)/2)
//   g even:               (1 + delta, f, g/2)
// From f = p, g = a, the steps keep gcd(f, g) and reach g = 0 with f = +-gcd = +-1. Any 62 steps
// depend only on the low 62 bits of f and g and on delta, so they run on single words and yield a
// matrix M (entries of magnitude at most 2^62) with (f', g') = M (f, g) / 2^62 exactly; the full
// values are updated once per 62 steps. Alongside, d and e with f = d a c and g = e a c (mod p)
// take the same matrix, dividing by 2^62 modulo p; at the end +-1 = d a c, so a^-1 = +-d c.
namespace {

using i64 = std::int64_t;
__extension__ typedef __int128 i128;

constexpr i64 kMask62 = (i64{1} << 62) - 1;

// A signed integer as sum l[i] 2^(62 i): l[0..3] in [0, 2^62), l[4] signed.
using S62 = std::array<i64, 5>;

constexpr S62 to_s62(const Limbs& a) noexcept {
  return {static_cast<i64>(a[0]) & kMask62, static_cast<i64>((a[0] >> 62) | (a[1] << 2)) & kMask62,
          static_cast<i64>((a[1] >> 60) | (a[2] << 4)) & kMask62, static_cast<i64>((a[2] >> 58) | (a[3] << 6)) & kMask62,
          static_cast<i64>(a[3] >> 56)};
}

// For a value in [0, 2^256).
constexpr Limbs from_s62(const S62& s) noexcept {
  const auto u = [&](int i) { return static_cast<std::uint64_t>(s[static_cast<std::size_t>(i)]); };
  return {u(0) | (u(1) << 62), (u(1) >> 2) | (u(2) << 60), (u(2) >> 4) | (u(3) << 58), (u(3) >> 6) | (u(4) << 56)};
}

constexpr S62 kP62 = to_s62(detail::kP);
// -p^-1 mod 2^62, the low bits of -p^-1 mod 2^64.
constexpr std::uint64_t kPInv62 = detail::kPInv & static_cast<std::uint64_t>(kMask62);

// (f', g') = M (f, g) with 2^62 (f', g') = (u f + v g, q f + r g) after the 62 steps.
struct Matrix {
  i64 u, v, q, r;
};

// 62 divsteps on the low words of f (odd) and g; `zeta` is 2 delta, updated in place. Runs of
// zeros in g are taken at once (variable time). Invariant: 2^i (f_i, g_i) = M (f_0, g_0) on the
// low 62 - i bits, with |u| + |v| <= 2^i and |q| + |r| <= 2^i, so the entries fit in 63 bits.
Matrix divsteps_62(i64& zeta, std::uint64_t f, std::uint64_t g) noexcept {
  std::uint64_t u = 1, v = 0, q = 0, r = 1;  // two's complement, wrapping arithmetic
  int left = 62;
  for (;;) {
    // g even: (1 + delta, f, g/2), that is the f row doubles. A sentinel bit stops at the end.
    const int z = __builtin_ctzll(g | (std::uint64_t{1} << left));
    g >>= z;
    u <<= z;
    v <<= z;
    zeta += 2 * z;
    left -= z;
    if (left == 0) break;
    // g odd. For delta > 0, first (delta, f, g) <- (-delta, g, -f); then (1 + delta, f, (g + f)/2).
    if (zeta > 0) {
      zeta = -zeta;
      const std::uint64_t f0 = f, u0 = u, v0 = v;
      f = g;
      g = 0 - f0;
      u = q;
      v = r;
      q = 0 - u0;
      r = 0 - v0;
    }
    g = (g + f) >> 1;
    q += u;
    r += v;
    u <<= 1;
    v <<= 1;
    zeta += 2;
    --left;
    if (left == 0) break;
  }
  return {static_cast<i64>(u), static_cast<i64>(v), static_cast<i64>(q), static_cast<i64>(r)};
}

// (f, g) <- M (f, g) / 2^62, exact. |f|, |g| < 2^254 stay so (each step keeps max(|f|, |g|)).
void update_fg(S62& f, S62& g, const Matrix& m) noexcept {
  i128 cf = static_cast<i128>(m.u) * f[0] + static_cast<i128>(m.v) * g[0];
  i128 cg = static_cast<i128>(m.q) * f[0] + static_cast<i128>(m.r) * g[0];
  cf >>= 62;  // the low 62 bits are zero
  cg >>= 62;
  for (std::size_t i = 1; i < 5; ++i) {
    cf += static_cast<i128>(m.u) * f[i] + static_cast<i128>(m.v) * g[i];
    cg += static_cast<i128>(m.q) * f[i] + static_cast<i128>(m.r) * g[i];
    f[i - 1] = static_cast<i64>(cf) & kMask62;
    g[i - 1] = static_cast<i64>(cg) & kMask62;
    cf >>= 62;
    cg >>= 62;
  }
  f[4] = static_cast<i64>(cf);
  g[4] = static_cast<i64>(cg);
}

// x in (-p, 2p) -> x mod p in [0, p).
void normalize(S62& x) noexcept {
  const i64 add = x[4] < 0 ? 1 : -1;  // +p for negatives, else try -p
  S62 y{};
  i64 c = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    c += x[i] + add * kP62[i];
    y[i] = i < 4 ? (c & kMask62) : c;
    c >>= 62;
  }
  if (add == 1 || y[4] >= 0) x = y;
}

// (d, e) <- M (d, e) / 2^62 mod p, for d, e in [0, p). With m in [0, 2^62) chosen to clear the low
// 62 bits, (u d + v e + m p) / 2^62 lies in (-p, 2p); then one correction.
void update_de(S62& d, S62& e, const Matrix& m) noexcept {
  i128 cd = static_cast<i128>(m.u) * d[0] + static_cast<i128>(m.v) * e[0];
  i128 ce = static_cast<i128>(m.q) * d[0] + static_cast<i128>(m.r) * e[0];
  const i64 md = static_cast<i64>((static_cast<std::uint64_t>(cd) * kPInv62) & static_cast<std::uint64_t>(kMask62));
  const i64 me = static_cast<i64>((static_cast<std::uint64_t>(ce) * kPInv62) & static_cast<std::uint64_t>(kMask62));
  cd += static_cast<i128>(md) * kP62[0];
  ce += static_cast<i128>(me) * kP62[0];
  cd >>= 62;
  ce >>= 62;
  for (std::size_t i = 1; i < 5; ++i) {
    cd += static_cast<i128>(m.u) * d[i] + static_cast<i128>(m.v) * e[i] + static_cast<i128>(md) * kP62[i];
    ce += static_cast<i128>(m.q) * d[i] + static_cast<i128>(m.r) * e[i] + static_cast<i128>(me) * kP62[i];
    d[i - 1] = static_cast<i64>(cd) & kMask62;
    e[i - 1] = static_cast<i64>(ce) & kMask62;
    cd >>= 62;
    ce >>= 62;
  }
  d[4] = static_cast<i64>(cd);
  e[4] = static_cast<i64>(ce);
  normalize(d);
  normalize(e);
}

bool s62_is_zero(const S62& x) noexcept { return (x[0] | x[1] | x[2] | x[3] | x[4]) == 0; }

}  // namespace

// With g = A, the Montgomery limbs of a (A = a R), and e = R^2 mod p, the relation reads
// c = R^-2, and the result +-d = (A R^-2)^-1 = a^-1 R: the Montgomery form of a^-1.
Fp Fp::inverse() const noexcept {
  if (is_zero()) return zero();
  S62 f = kP62, g = to_s62(m_), d{}, e = to_s62(detail::kR2);
  i64 zeta = 1;  // 2 delta, delta = 1/2
  while (!s62_is_zero(g)) {
    // The low 64 bits of each (two's complement for a negative f or g).
    const auto low = [](const S62& x) { return static_cast<std::uint64_t>(x[0]) | (static_cast<std::uint64_t>(x[1]) << 62); };
    const Matrix m = divsteps_62(zeta, low(f), low(g));
    update_fg(f, g, m);
    update_de(d, e, m);
  }
  // f = +-1 (p is prime); d in [0, p).
  if (f[4] < 0) {
    S62 neg{};
    i64 c = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      c += kP62[i] - d[i];
      neg[i] = i < 4 ? (c & kMask62) : c;
      c >>= 62;
    }
    d = neg;
  }
  return from_montgomery(detail::reduce_once(from_s62(d)));
}

void Fp::batch_inverse(std::span<Fp> v, std::span<Fp> scratch) noexcept {
  // scratch[i] = product of the non-zero v[0..i).
  Fp acc = one();
  for (std::size_t i = 0; i < v.size(); ++i) {
    scratch[i] = acc;
    if (!v[i].is_zero()) acc *= v[i];
  }
  acc = acc.inverse();  // inverse of the product of all non-zero elements
  for (std::size_t i = v.size(); i-- > 0;) {
    if (v[i].is_zero()) continue;
    const Fp inv = acc * scratch[i];
    acc *= v[i];
    v[i] = inv;
  }
}

}  // namespace bn254
