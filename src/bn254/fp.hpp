// Base field Fp of BN254, p = 36x^4 + 36x^3 + 24x^2 + 6x + 1 for the curve seed x = 0x44E992B44A6909F1.
// Elements are kept in Montgomery form a*R mod p, R = 2^256, on four 64-bit limbs (least
// significant first). Every Fp value is fully reduced (< p), so equality is limb equality.
// Not constant time: the service only handles public data (keys, signatures).
//
// Two sets of Montgomery kernels give identical values: the portable CIOS code below and, on
// x86-64 processors with BMI1, BMI2 and ADX, MULX/ADCX/ADOX assembly (fp_adx.hpp), chosen at start-up.
// SIGNATURE_SERVICE_PORTABLE_FP=1 in the environment at start-up forces the portable code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "bn254/fp_adx.hpp"
#include "bn254/fp_limbs.hpp"

namespace bn254 {

// The field kernels are a per-process choice (the processor's, and the environment's at
// start-up): made once by a static initialiser, so before main and before any thread starts.
// Nothing else in the process is global to the arithmetic.

// Whether this processor can run the MULX/ADX kernels (BMI1, BMI2 and ADX; false off x86-64).
bool fp_fast_path_available() noexcept;
// Whether field products run on the MULX/ADX kernels now.
bool fp_fast_path_active() noexcept;
// Selects the kernels (the fast ones only where available); for differential tests and fuzzing.
// Not thread safe: no other thread may do field arithmetic meanwhile.
void fp_set_fast_path(bool fast) noexcept;

namespace detail {

// Montgomery product a*b*R^-1 mod p (CIOS: Koc, Acar, Kaliski 1996) for a, b < 2p.
// Each of the four rounds adds a*b_i and m*p (m chosen to clear the low word) to the running
// value t and shifts it down one word. With factors below 2p the running value stays below 3p,
// so t plus both products stays below 2^320 and five words t0..t4 hold it; the result
// (ab + Mp)/R, M < R, is below 4p^2/R + p < 2p (p < R/4), and one conditional subtraction
// brings it below p. Accepting factors below 2p lets callers pass unreduced sums.
constexpr Limbs mont_mul_portable(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t bi = b[i];
    u128 c = static_cast<u128>(a[0]) * bi + t0;
    t0 = lo(c);
    c = static_cast<u128>(a[1]) * bi + t1 + hi(c);
    t1 = lo(c);
    c = static_cast<u128>(a[2]) * bi + t2 + hi(c);
    t2 = lo(c);
    c = static_cast<u128>(a[3]) * bi + t3 + hi(c);
    t3 = lo(c);
    const std::uint64_t t4 = hi(c);

    const std::uint64_t m = t0 * kPInv;
    c = static_cast<u128>(m) * kP[0] + t0;  // low word becomes zero
    c = static_cast<u128>(m) * kP[1] + t1 + hi(c);
    t0 = lo(c);
    c = static_cast<u128>(m) * kP[2] + t2 + hi(c);
    t1 = lo(c);
    c = static_cast<u128>(m) * kP[3] + t3 + hi(c);
    t2 = lo(c);
    t3 = t4 + hi(c);
  }
  Limbs t{t0, t1, t2, t3};
  Limbs r{};
  if (limbs_sub(r, t, kP) == 0) return r;
  return t;
}

#if defined(__x86_64__)
// The same rounds with the 128-bit products split: the low halves go in with one add-with-carry
// chain and the high halves (one word up) with a second, which compiles to about half the
// instructions of the 128-bit additions above.
inline Limbs mont_mul_x86(const Limbs& a, const Limbs& b) noexcept {
  unsigned long long t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, zero;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t bi = b[i];
    const u128 p0 = static_cast<u128>(a[0]) * bi, p1 = static_cast<u128>(a[1]) * bi;
    const u128 p2 = static_cast<u128>(a[2]) * bi, p3 = static_cast<u128>(a[3]) * bi;
    unsigned char c = _addcarry_u64(0, t0, lo(p0), &t0);
    c = _addcarry_u64(c, t1, lo(p1), &t1);
    c = _addcarry_u64(c, t2, lo(p2), &t2);
    c = _addcarry_u64(c, t3, lo(p3), &t3);
    t4 = c;
    c = _addcarry_u64(0, t1, hi(p0), &t1);
    c = _addcarry_u64(c, t2, hi(p1), &t2);
    c = _addcarry_u64(c, t3, hi(p2), &t3);
    _addcarry_u64(c, t4, hi(p3), &t4);  // no carry out: the sum is below 2^320

    const std::uint64_t m = t0 * kPInv;
    const u128 q0 = static_cast<u128>(m) * kP[0], q1 = static_cast<u128>(m) * kP[1];
    const u128 q2 = static_cast<u128>(m) * kP[2], q3 = static_cast<u128>(m) * kP[3];
    c = _addcarry_u64(0, t0, lo(q0), &zero);  // low word becomes zero
    c = _addcarry_u64(c, t1, lo(q1), &t1);
    c = _addcarry_u64(c, t2, lo(q2), &t2);
    c = _addcarry_u64(c, t3, lo(q3), &t3);
    _addcarry_u64(c, t4, 0, &t4);
    c = _addcarry_u64(0, t1, hi(q0), &t0);  // shifted down one word
    c = _addcarry_u64(c, t2, hi(q1), &t1);
    c = _addcarry_u64(c, t3, hi(q2), &t2);
    _addcarry_u64(c, t4, hi(q3), &t3);
  }
  Limbs t{t0, t1, t2, t3};
  Limbs r{};
  if (limbs_sub(r, t, kP) == 0) return r;
  return t;
}
#endif

// k a + c mod p for a < p, c <= p and k <= 15: the sum is below 16p < 2^259 and takes a fifth
// word; it is brought below p by subtracting 8p, 4p, 2p and p in turn where they fit. About a
// third of the instructions of the same value by modular doublings and additions.
constexpr Limbs mul_small_add(const Limbs& a, std::uint64_t k, const Limbs& c) noexcept {
  std::uint64_t t[5];
  u128 acc = 0;
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<u128>(a[i]) * k + c[i];
    t[i] = lo(acc);
    acc >>= 64;
  }
  t[4] = lo(acc);
  for (std::uint64_t shift = 3;; --shift) {
    // m = p << shift, five words.
    std::uint64_t m[5];
    m[0] = kP[0] << shift;
    for (int i = 1; i < 4; ++i) m[i] = shift == 0 ? kP[i] : (kP[i] << shift) | (kP[i - 1] >> (64 - shift));
    m[4] = shift == 0 ? 0 : kP[3] >> (64 - shift);
    std::uint64_t d[5];
    std::uint64_t borrow = 0;
    for (int i = 0; i < 5; ++i) {
      const u128 diff = static_cast<u128>(t[i]) - m[i] - borrow;
      d[i] = lo(diff);
      borrow = hi(diff) != 0 ? 1 : 0;
    }
    const std::uint64_t keep = 0 - borrow;  // all ones when t < m: keep t
    for (int i = 0; i < 5; ++i) t[i] = (t[i] & keep) | (d[i] & ~keep);
    if (shift == 0) break;
  }
  return {t[0], t[1], t[2], t[3]};
}

// The kernels used at run time. The MULX/ADCX/ADOX ones (fp_adx.hpp) are chosen once at
// start-up, by a static initialiser in fp.cpp, when CPUID reports BMI1, BMI2 and ADX and the
// environment variable SIGNATURE_SERVICE_PORTABLE_FP is not "1"; otherwise (and on other
// architectures, and in static initialisers that run before that one) the portable CIOS code
// above runs. Both give the same values; CI runs the whole suite once with the variable set.
// Changed afterwards only by fp_set_fast_path, for differential tests.
extern bool g_fp_fast;

// t - p when t >= p; t < 2p.
inline Limbs reduce_once(const Limbs& t) noexcept {
  Limbs r{};
  if (limbs_sub(r, t, kP) == 0) return r;
  return t;
}

constexpr Limbs mont_mul(const Limbs& a, const Limbs& b) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated()) {
    if (g_fp_fast) return reduce_once(adx::mont_mul(a, b));
    return mont_mul_x86(a, b);
  }
#endif
  return mont_mul_portable(a, b);
}

// a^2 R^-1 mod p for a < 2p.
constexpr Limbs mont_sqr(const Limbs& a) noexcept {
#if defined(__x86_64__)
  if (!std::is_constant_evaluated() && g_fp_fast) return reduce_once(adx::mont_sqr(a));
#endif
  return mont_mul(a, a);
}

// A fixed addition chain for a^e with e known at compile time: left-to-right sliding windows of
// width kWindow over the bits of e, using the odd powers a, a^3, ..., a^(2^kWindow - 1).
// Each step squares `squarings` times, then multiplies by the odd power at `odd_index` (if >= 0).
struct ChainStep {
  std::uint16_t squarings = 0;
  std::int16_t odd_index = -1;  // multiply by a^(2*odd_index + 1)
};
struct AdditionChain {
  static constexpr int kWindow = 5;
  static constexpr std::size_t kMaxSteps = 256;
  std::int16_t first = 0;  // the chain starts at a^(2*first + 1)
  std::array<ChainStep, kMaxSteps> steps{};
  std::size_t count = 0;
};

consteval AdditionChain make_chain(const Limbs& e) {
  AdditionChain chain{};
  const std::size_t len = limbs_bit_length(e);
  if (len == 0) throw "exponent must be non-zero";
  // Window ending at the lowest set bit within [i - kWindow + 1, i]; bit i is set.
  auto window = [&](int i, int& j) {
    j = i - AdditionChain::kWindow + 1;
    if (j < 0) j = 0;
    while (!limbs_bit(e, static_cast<std::size_t>(j))) ++j;
    int v = 0;
    for (int k = i; k >= j; --k) v = (v << 1) | static_cast<int>(limbs_bit(e, static_cast<std::size_t>(k)));
    return v;
  };
  int i = static_cast<int>(len) - 1;
  int j = 0;
  chain.first = static_cast<std::int16_t>(window(i, j) >> 1);
  i = j - 1;
  int pending = 0;
  while (i >= 0) {
    if (!limbs_bit(e, static_cast<std::size_t>(i))) {
      ++pending;
      --i;
      continue;
    }
    const int v = window(i, j);
    chain.steps[chain.count++] = {static_cast<std::uint16_t>(pending + i - j + 1), static_cast<std::int16_t>(v >> 1)};
    pending = 0;
    i = j - 1;
  }
  if (pending > 0) chain.steps[chain.count++] = {static_cast<std::uint16_t>(pending), -1};
  return chain;
}

// (p + 1) / 4: for p = 3 mod 4, a^((p+1)/4) is a square root of a whenever a is a square.
inline constexpr Limbs kSqrtExp = limbs_from_hex("c19139cb84c680a6e14116da060561765e05aa45a1c72a34f082305b61f3f52");
// (p - 3) / 4 = (p + 1)/4 - 1: a^((p-3)/4) is a square root of 1/a times the Legendre symbol of a.
inline constexpr Limbs kSqrtM1Exp = limbs_from_hex("c19139cb84c680a6e14116da060561765e05aa45a1c72a34f082305b61f3f51");
// p - 2: a^(p-2) = a^-1 (Fermat); tests compare the inverse with it.
inline constexpr Limbs kInvExp = limbs_from_hex("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45");
// (p - 1) / 2: the canonical values above it are the "greater" square roots (y > p - y).
inline constexpr Limbs kHalfP = limbs_from_hex("183227397098d014dc2822db40c0ac2ecbc0b548b438e5469e10460b6c3e7ea3");

inline constexpr AdditionChain kSqrtChain = make_chain(kSqrtExp);
inline constexpr AdditionChain kSqrtM1Chain = make_chain(kSqrtM1Exp);

// One batch of the inversion (fp.cpp): 60 divsteps with eta = -delta on the low words of f (odd)
// and g. Returns the final eta and sets M with 2^60 (f', g') = M (f, g). Runs the kernel of the
// selected path; declared here for tests.
struct DivstepMatrix {
  std::int64_t u = 0, v = 0, q = 0, r = 0;
};
std::int64_t divsteps_60(std::int64_t eta, std::uint64_t f, std::uint64_t g, DivstepMatrix& m) noexcept;

}  // namespace detail

class Fp {
 public:
  constexpr Fp() noexcept = default;

  static constexpr Fp zero() noexcept { return Fp{}; }
  static constexpr Fp one() noexcept { return from_montgomery(detail::kR); }
  static constexpr Fp from_u64(std::uint64_t v) noexcept { return from_canonical(Limbs{v, 0, 0, 0}); }
  // `v` must be below p (not checked; use from_canonical_checked for untrusted values).
  static constexpr Fp from_canonical(const Limbs& v) noexcept {
    return from_montgomery(detail::mont_mul(v, detail::kR2));
  }
  static constexpr std::optional<Fp> from_canonical_checked(const Limbs& v) noexcept {
    if (!detail::limbs_less(v, detail::kP)) return std::nullopt;
    return from_canonical(v);
  }
  // For constants written as hex in the source; the value must be below p.
  static consteval Fp from_hex(std::string_view hex) {
    const Limbs v = detail::limbs_from_hex(hex);
    if (!detail::limbs_less(v, detail::kP)) throw "constant not below p";
    return from_canonical(v);
  }
  // 32 big-endian bytes; nullopt unless the value is below p.
  static std::optional<Fp> from_be_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
  static constexpr Fp from_montgomery(const Limbs& m) noexcept {
    Fp r;
    r.m_ = m;
    return r;
  }

  constexpr Limbs to_canonical() const noexcept { return detail::mont_mul(m_, Limbs{1, 0, 0, 0}); }
  constexpr const Limbs& montgomery() const noexcept { return m_; }
  void to_be_bytes(std::span<std::uint8_t, 32> out) const noexcept;

  constexpr bool is_zero() const noexcept { return detail::limbs_is_zero(m_); }
  constexpr bool operator==(const Fp&) const noexcept = default;

  // Sums and differences reduce by masks, not branches: on varying inputs the branch is
  // mispredicted often enough to cost more (measured on the G2 subgroup test). The product's
  // final subtraction stays a branch, which measured faster there.
  [[gnu::always_inline]] constexpr Fp operator+(const Fp& b) const noexcept {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated() && detail::g_fp_fast) return from_montgomery(detail::adx::add_mod(m_, b.m_));
#endif
    Limbs s{}, d{};
    detail::limbs_add(s, m_, b.m_);  // both < p < 2^254: no carry out
    const std::uint64_t keep = 0 - detail::limbs_sub(d, s, detail::kP);  // all ones when s < p
    for (int i = 0; i < 4; ++i) d[i] = (s[i] & keep) | (d[i] & ~keep);
    return from_montgomery(d);
  }
  [[gnu::always_inline]] constexpr Fp operator-(const Fp& b) const noexcept {
#if defined(__x86_64__)
    if (!std::is_constant_evaluated() && detail::g_fp_fast) return from_montgomery(detail::adx::sub_mod(m_, b.m_));
#endif
    Limbs d{};
    const std::uint64_t mask = 0 - detail::limbs_sub(d, m_, b.m_);  // all ones on borrow
    const Limbs p_or_zero{detail::kP[0] & mask, detail::kP[1] & mask, detail::kP[2] & mask, detail::kP[3] & mask};
    detail::limbs_add(d, d, p_or_zero);
    return from_montgomery(d);
  }
  constexpr Fp operator-() const noexcept { return Fp{} - *this; }
  constexpr Fp operator*(const Fp& b) const noexcept { return from_montgomery(detail::mont_mul(m_, b.m_)); }
  constexpr Fp& operator+=(const Fp& b) noexcept { return *this = *this + b; }
  constexpr Fp& operator-=(const Fp& b) noexcept { return *this = *this - b; }
  constexpr Fp& operator*=(const Fp& b) noexcept { return *this = *this * b; }
  constexpr Fp dbl() const noexcept { return *this + *this; }
  // k a + c for a small k (see detail::mul_small_add); c may equal p.
  static constexpr Fp mul_small_add(const Fp& a, std::uint64_t k, const Limbs& c) noexcept {
    return from_montgomery(detail::mul_small_add(a.m_, k, c));
  }
  // p - a, below or equal to p (p for a = 0), as limbs for mul_small_add.
  constexpr Limbs negated_limbs() const noexcept {
    Limbs d{};
    detail::limbs_sub(d, detail::kP, m_);
    return d;
  }
  // a/2: a + p when a is odd (below 2^255, no carry out), then one bit down. The Montgomery
  // form halves with the value.
  constexpr Fp halve() const noexcept {
    Limbs t = m_;
    std::uint64_t top = 0;
    if (t[0] & 1) top = detail::limbs_add(t, t, detail::kP);
    for (int i = 0; i < 3; ++i) t[i] = (t[i] >> 1) | (t[i + 1] << 63);
    t[3] = (t[3] >> 1) | (top << 63);
    return from_montgomery(t);
  }
  // Shares the cross products on the fast path (10 word products instead of 16).
  constexpr Fp square() const noexcept { return from_montgomery(detail::mont_sqr(m_)); }
  // (a + b)(c + d) with the sums left unreduced, below 2p.
  static constexpr Fp mul_sums(const Fp& a, const Fp& b, const Fp& c, const Fp& d) noexcept {
    Limbs s{}, t{};
    detail::limbs_add(s, a.m_, b.m_);
    detail::limbs_add(t, c.m_, d.m_);
    return from_montgomery(detail::mont_mul(s, t));
  }
  // (a + b)(a - b) with both factors unreduced, a - b taken as a + p - b.
  static constexpr Fp mul_sum_diff(const Fp& a, const Fp& b) noexcept {
    Limbs s{}, d{};
    detail::limbs_add(s, a.m_, b.m_);
    detail::limbs_add(d, a.m_, detail::kP);
    detail::limbs_sub(d, d, b.m_);
    return from_montgomery(detail::mont_mul(s, d));
  }

  // a^e for a runtime exponent (square and multiply); for tests and rare uses.
  Fp pow(const Limbs& e) const noexcept;
  // a^e along a chain fixed at compile time.
  Fp pow_chain(const detail::AdditionChain& chain) const noexcept;
  // a^-1, zero maps to zero. Variable time (see fp.cpp): every value inverted here is public.
  Fp inverse() const noexcept;
  // Replaces every element of `v` by its inverse with one inversion and 3(n - 1) products
  // (Montgomery's trick); zeros stay zero. `scratch` holds n elements (the prefix products).
  static void batch_inverse(std::span<Fp> v, std::span<Fp> scratch) noexcept;
  // The square root a^((p+1)/4), verified by squaring; nullopt when a is not a square.
  std::optional<Fp> sqrt() const noexcept;
  // a^((p-3)/4): a * a^((p-3)/4) is a square root of a or of -a (Fp2 square roots build on it).
  Fp pow_p_minus_3_div_4() const noexcept { return pow_chain(detail::kSqrtM1Chain); }
  // True when the canonical value exceeds (p-1)/2, i.e. a > p - a as integers.
  bool is_upper_half() const noexcept { return detail::limbs_less(detail::kHalfP, to_canonical()); }

 private:
  Limbs m_{};
};

}  // namespace bn254
