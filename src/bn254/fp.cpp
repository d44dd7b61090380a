#include "bn254/fp.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace bn254 {

namespace {

// BMI1 for the inversion's TZCNT; every processor with BMI2 has it, but it is a separate bit.
bool cpu_has_bmi2_adx() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  // CPUID.(EAX=7,ECX=0):EBX bits 3, 8 and 19
  return (ebx & bit_BMI) != 0 && (ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0;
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
// Variable-time inversion by Bernstein-Yang divsteps ("Fast constant-time gcd computation and
// modular inversion", ePrint 2019/266), laid out as libsecp256k1's variable-time modinv64. Not
// constant time, on purpose: every value inverted here (point coordinates of keys and
// signatures) is public.
//
// divstep(eta, f, g) for f odd, with eta = -delta (delta starts at 1):
//   eta < 0 and g odd:  (-eta - 1, g, (g - f)/2)
//   g odd otherwise:    (eta - 1, f, (g + f)/2)
//   g even:             (eta - 1, f, g/2)
// From f = p, g = a, the steps keep gcd(f, g) and reach g = 0 with f = +-1 (about 520 steps for
// a random a). Any 60 steps depend only on the low 60 bits of f and g and on eta, so they run on
// single words and yield a matrix M with 2^60 (f', g') = M (f, g), |u| + |v| <= 2^60 and
// |q| + |r| <= 2^60; the full values are updated once per 60 steps. Alongside, d and e with
// f = d a c and g = e a c (mod p) take the same matrix, divided by 2^60 modulo p; at the end
// +-1 = d a c, so a^-1 = +-d c.
namespace {

using i64 = std::int64_t;
using u64 = std::uint64_t;
__extension__ typedef __int128 i128;

constexpr u64 kMask62 = (u64{1} << 62) - 1;

// A signed integer as sum l[i] 2^(62 i): l[0..3] in [0, 2^62), l[4] signed.
using S62 = std::array<i64, 5>;

constexpr S62 to_s62(const Limbs& a) noexcept {
  return {static_cast<i64>(a[0] & kMask62), static_cast<i64>(((a[0] >> 62) | (a[1] << 2)) & kMask62),
          static_cast<i64>(((a[1] >> 60) | (a[2] << 4)) & kMask62), static_cast<i64>(((a[2] >> 58) | (a[3] << 6)) & kMask62),
          static_cast<i64>(a[3] >> 56)};
}

// For a value in [0, 2^256).
constexpr Limbs from_s62(const S62& s) noexcept {
  const auto u = [&](int i) { return static_cast<u64>(s[static_cast<std::size_t>(i)]); };
  return {u(0) | (u(1) << 62), (u(1) >> 2) | (u(2) << 60), (u(2) >> 4) | (u(3) << 58), (u(3) >> 6) | (u(4) << 56)};
}

constexpr S62 kP62 = to_s62(detail::kP);
constexpr S62 kR2_62 = to_s62(detail::kR2);
// p^-1 mod 2^62.
constexpr u64 kPInv62 = (0 - detail::kPInv) & kMask62;

using detail::DivstepMatrix;

// One batch of 60 divsteps, in two halves of 30. Within a half the matrix rows are packed two
// entries a word, U = u + v 2^32 (the row giving f) and Q = q + r 2^32 (the row giving g), which
// is exact while |u| + |v| <= 2^30; the batch matrix is the product of the halves'. A run of
// zeros in g is taken at once, so one iteration is an odd step and the zeros after it:
//   a = g - f if eta < 0 (rows U, Q <- Q, Q - U; eta <- -eta), else g + f (Q <- Q + U);
//   z = trailing zeros of a (>= 1): g <- a / 2^z, U <- 2^z U, eta <- eta - z.
// A half stops at 30 steps even inside a run (g may then be left even).

// The portable half, with masks for the swap (branches on it would be mispredicted half the time).
void divsteps_half_portable(u64& f, u64& g, i64& eta, u64& U, u64& Q) noexcept {
  U = 1;
  Q = u64{1} << 32;
  int i = 30;
  int z = __builtin_ctzll(g | (u64{1} << 30));
  g >>= z;
  U <<= z;
  eta -= z;
  i -= z;
  while (i > 0) {
    const u64 m = static_cast<u64>(eta >> 63);  // all ones: swap
    const u64 a = g + ((f ^ m) - m);
    f ^= (f ^ g) & m;
    eta = (eta ^ static_cast<i64>(m)) - static_cast<i64>(m);
    const u64 signed_u = (U ^ m) - m;
    U ^= (U ^ Q) & m;
    Q += signed_u;
    z = a == 0 ? 64 : __builtin_ctzll(a);
    if (z >= i) {
      g = a >> i;
      U <<= i;
      eta -= i;
      return;
    }
    g = a >> z;
    U <<= z;
    eta -= z;
    i -= z;
  }
}

#if defined(__x86_64__)
// The same half with CMOV for the swap and TZCNT, SHRX, SHLX (BMI1, BMI2: the fast path only).
// The chain from one g to the next is add, cmov, tzcnt, shrx.
[[gnu::always_inline]] inline void divsteps_half_bmi(u64& f, u64& g, i64& eta, u64& U, u64& Q) noexcept {
  U = 1;
  Q = u64{1} << 32;
  u64 i = 30;
  {
    const u64 z = static_cast<u64>(__builtin_ctzll(g | (u64{1} << 30)));
    g >>= z;
    U <<= z;
    eta -= static_cast<i64>(z);
    i -= z;
    if (i == 0) return;
  }
  u64 a, b, nu, ne, z;
  // Flags from the last subtraction from eta select at the top of the loop (S: eta < 0).
  __asm__(
      "leaq (%[g], %[f]), %[a]\n\t"
      "movq %[g], %[b]\n\t"
      "subq %[f], %[b]\n\t"
      "movq %[U], %[nu]\n\t"
      "negq %[nu]\n\t"
      "movq %[eta], %[ne]\n\t"
      "negq %[ne]\n\t"
      "testq %[eta], %[eta]\n\t"
      "1:\n\t"
      "cmovsq %[b], %[a]\n\t"    // a = g - f on a swap
      "cmovsq %[g], %[f]\n\t"
      "cmovsq %[ne], %[eta]\n\t"
      "cmovnsq %[U], %[nu]\n\t"  // nu = -U on a swap, else U
      "cmovsq %[Q], %[U]\n\t"
      "addq %[nu], %[Q]\n\t"
      "tzcntq %[a], %[z]\n\t"    // 64 for a = 0
      "subq %[z], %[i]\n\t"
      "jbe 2f\n\t"
      "shrxq %[z], %[a], %[g]\n\t"
      "shlxq %[z], %[U], %[U]\n\t"
      "leaq (%[g], %[f]), %[a]\n\t"
      "movq %[g], %[b]\n\t"
      "subq %[f], %[b]\n\t"
      "movq %[U], %[nu]\n\t"
      "negq %[nu]\n\t"
      "movq %[z], %[ne]\n\t"
      "subq %[eta], %[ne]\n\t"   // -(eta - z)
      "subq %[z], %[eta]\n\t"
      "jmp 1b\n\t"
      "2:\n\t"                   // the run reaches the end of the half: only i + z steps of it
      "addq %[i], %[z]\n\t"
      "shrxq %[z], %[a], %[g]\n\t"
      "shlxq %[z], %[U], %[U]\n\t"
      "subq %[z], %[eta]\n\t"
      : [f] "+r"(f), [g] "+r"(g), [eta] "+r"(eta), [i] "+r"(i), [U] "+r"(U), [Q] "+r"(Q), [a] "=&r"(a), [b] "=&r"(b),
        [nu] "=&r"(nu), [ne] "=&r"(ne), [z] "=&r"(z)
      :
      : "cc");
}
#endif

// The entries of a packed row: lo from the low 32 bits (|lo| <= 2^30), hi from the rest.
inline void unpack_row(u64 x, i64& lo, i64& hi) noexcept {
  lo = static_cast<std::int32_t>(static_cast<std::uint32_t>(x));
  hi = (static_cast<i64>(x) - lo) >> 32;
}

template <bool kBmi>
[[gnu::always_inline]] inline i64 batch_divsteps(i64 eta, u64 f, u64 g, DivstepMatrix& m) noexcept {
  u64 u1, q1, u2, q2;
#if defined(__x86_64__)
  if constexpr (kBmi) {
    divsteps_half_bmi(f, g, eta, u1, q1);
    divsteps_half_bmi(f, g, eta, u2, q2);
  } else
#endif
  {
    divsteps_half_portable(f, g, eta, u1, q1);
    divsteps_half_portable(f, g, eta, u2, q2);
  }
  i64 a1, b1, c1, d1, a2, b2, c2, d2;  // the halves' matrices (a b; c d)
  unpack_row(u1, a1, b1);
  unpack_row(q1, c1, d1);
  unpack_row(u2, a2, b2);
  unpack_row(q2, c2, d2);
  m = {a2 * a1 + b2 * c1, a2 * b1 + b2 * d1, c2 * a1 + d2 * c1, c2 * b1 + d2 * d1};
  return eta;
}

// (f, g) <- M (f, g) / 2^62 for M = 4 times a batch matrix, on the low `len` limbs (the others
// are sign words). Exact; |f|, |g| <= p stay so.
template <std::size_t kLen>
[[gnu::always_inline]] inline void update_fg(S62& f, S62& g, const DivstepMatrix& m) noexcept {
  i128 cf = static_cast<i128>(m.u) * f[0] + static_cast<i128>(m.v) * g[0];
  i128 cg = static_cast<i128>(m.q) * f[0] + static_cast<i128>(m.r) * g[0];
  cf >>= 62;  // the low 62 bits are zero
  cg >>= 62;
  for (std::size_t i = 1; i < kLen; ++i) {
    cf += static_cast<i128>(m.u) * f[i] + static_cast<i128>(m.v) * g[i];
    cg += static_cast<i128>(m.q) * f[i] + static_cast<i128>(m.r) * g[i];
    f[i - 1] = static_cast<i64>(static_cast<u64>(cf) & kMask62);
    g[i - 1] = static_cast<i64>(static_cast<u64>(cg) & kMask62);
    cf >>= 62;
    cg >>= 62;
  }
  f[kLen - 1] = static_cast<i64>(cf);
  g[kLen - 1] = static_cast<i64>(cg);
}

// One row of the (d, e) update: (u d + v e + k p) / 2^62 for d, e in (-2p, p) and |u| + |v| <= 2^62,
// k chosen to clear the low 62 bits and to add p u for d < 0, p v for e < 0; the result is again
// in (-2p, p) (libsecp256k1's update_de, one row).
[[gnu::always_inline]] inline S62 update_de_row(const S62& d, const S62& e, i64 u, i64 v) noexcept {
  i64 k = (u & (d[4] >> 63)) + (v & (e[4] >> 63));
  i128 c = static_cast<i128>(u) * d[0] + static_cast<i128>(v) * e[0];
  k -= static_cast<i64>((kPInv62 * static_cast<u64>(c) + static_cast<u64>(k)) & kMask62);
  c += static_cast<i128>(k) * kP62[0];
  c >>= 62;
  S62 out;
  for (std::size_t i = 1; i < 5; ++i) {
    c += static_cast<i128>(u) * d[i] + static_cast<i128>(v) * e[i] + static_cast<i128>(k) * kP62[i];
    out[i - 1] = static_cast<i64>(static_cast<u64>(c) & kMask62);
    c >>= 62;
  }
  out[4] = static_cast<i64>(c);
  return out;
}

// d in (-2p, p) -> (d or -d for a negative `sign`) mod p, in [0, p).
S62 normalize(const S62& d, i64 sign) noexcept {
  S62 r = d;
  const i64 add = r[4] >> 63;
  for (std::size_t i = 0; i < 5; ++i) r[i] += kP62[i] & add;
  const i64 neg = sign >> 63;
  for (std::size_t i = 0; i < 5; ++i) r[i] = (r[i] ^ neg) - neg;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < 4; ++i) {
      r[i + 1] += r[i] >> 62;
      r[i] &= static_cast<i64>(kMask62);
    }
    if (pass == 0) {
      const i64 add2 = r[4] >> 63;
      for (std::size_t i = 0; i < 5; ++i) r[i] += kP62[i] & add2;
    }
  }
  return r;
}

// With g = A, the Montgomery limbs of a (A = a R), and e = R^2 mod p, the relation reads
// c = R^-2, and the result +-d = (A R^-2)^-1 = a^-1 R: the Montgomery form of a^-1.
template <bool kBmi>
Limbs inverse_montgomery(const Limbs& a) noexcept {
  S62 f = kP62, g = to_s62(a), d{}, e = kR2_62;
  std::size_t len = 5;  // limbs in use in f and g
  i64 eta = -1;
  for (;;) {
    // The low 64 bits of each (two's complement for a negative f or g).
    const u64 f_low = static_cast<u64>(f[0]) | (static_cast<u64>(f[1]) << 62);
    const u64 g_low = static_cast<u64>(g[0]) | (static_cast<u64>(g[1]) << 62);
    DivstepMatrix m;
    eta = batch_divsteps<kBmi>(eta, f_low, g_low, m);
    m = {4 * m.u, 4 * m.v, 4 * m.q, 4 * m.r};
    switch (len) {
      case 5: update_fg<5>(f, g, m); break;
      case 4: update_fg<4>(f, g, m); break;
      case 3: update_fg<3>(f, g, m); break;
      case 2: update_fg<2>(f, g, m); break;
      default: update_fg<1>(f, g, m); break;
    }
    i64 g_bits = 0;
    for (std::size_t i = 0; i < len; ++i) g_bits |= g[i];
    const S62 d_next = update_de_row(d, e, m.u, m.v);
    if (g_bits == 0) {
      d = d_next;
      break;
    }
    e = update_de_row(d, e, m.q, m.r);
    d = d_next;
    // Drop the top limb once it is only sign in both f and g, folding it into the next.
    const i64 fn = f[len - 1], gn = g[len - 1];
    if (len > 1 && ((fn ^ (fn >> 63)) | (gn ^ (gn >> 63))) == 0) {
      f[len - 2] |= static_cast<i64>(static_cast<u64>(fn) << 62);
      g[len - 2] |= static_cast<i64>(static_cast<u64>(gn) << 62);
      --len;
    }
  }
  // f = +-1 (p is prime).
  return from_s62(normalize(d, f[len - 1]));
}

}  // namespace

namespace detail {

i64 divsteps_60(i64 eta, u64 f, u64 g, DivstepMatrix& m) noexcept {
#if defined(__x86_64__)
  if (g_fp_fast) return batch_divsteps<true>(eta, f, g, m);
#endif
  return batch_divsteps<false>(eta, f, g, m);
}

}  // namespace detail

Fp Fp::inverse() const noexcept {
  if (is_zero()) return zero();
#if defined(__x86_64__)
  if (detail::g_fp_fast) return from_montgomery(inverse_montgomery<true>(m_));
#endif
  return from_montgomery(inverse_montgomery<false>(m_));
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
