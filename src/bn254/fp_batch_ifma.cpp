#include "bn254/fp_batch_lanes.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace bn254::batch {
namespace {

// ---- eight lanes, radix 2^52 ----
//
// An element is five 52-bit limbs v = sum v_k 2^(52k); limb k of eight elements sits in one
// 512-bit register, one element per 64-bit lane. Montgomery form with R' = 2^260: the element a
// is held as a R' mod p. Our scalar form is a R mod p with R = 2^256, so entering multiplies the
// scalar form by 2^4 (a shift, left unreduced), and leaving takes the Montgomery product with
// R mod p: (a R') (R) / R' = a R.
//
// Products are left unreduced: for factors below B = 16p the result (xy + Mp)/R' is below
// B^2/R' + p < 5p (p < 2^254, so 16p/R' < 1/4), which is below B again; it fits five limbs with
// the top one under 2^52. Leaving gives a value below 2p, reduced once.

using u64 = std::uint64_t;
constexpr u64 kMask52 = (u64{1} << 52) - 1;

// value << shift (shift < 8) as five 52-bit limbs; value << shift must be below 2^260.
constexpr std::array<u64, 5> to_radix52(const Limbs& v, unsigned shift) noexcept {
  std::array<u64, 5> w{};  // 320 bits
  w[0] = v[0] << shift;
  for (int i = 1; i < 4; ++i) w[i] = (v[i] << shift) | (shift ? v[i - 1] >> (64 - shift) : 0);
  w[4] = shift ? v[3] >> (64 - shift) : 0;
  std::array<u64, 5> out{};
  for (unsigned k = 0; k < 5; ++k) {
    const unsigned bit = 52 * k, word = bit / 64, off = bit % 64;
    u64 x = w[word] >> off;
    if (off > 12 && word + 1 < 5) x |= w[word + 1] << (64 - off);
    out[k] = x & kMask52;
  }
  return out;
}

// Five limbs (each below 2^52) of a value below 2^256.
constexpr Limbs from_radix52(const std::array<u64, 5>& r) noexcept {
  return {r[0] | (r[1] << 52), (r[1] >> 12) | (r[2] << 40), (r[2] >> 24) | (r[3] << 28),
          (r[3] >> 36) | (r[4] << 16)};
}

constexpr std::array<u64, 5> kP52 = to_radix52(detail::kP, 0);
// -p^-1 mod 2^52: the low bits of -p^-1 mod 2^64.
constexpr u64 kPInv52 = detail::kPInv & kMask52;
// R mod p, the factor that leaves the lane form for the scalar Montgomery form.
constexpr std::array<u64, 5> kLeave52 = to_radix52(detail::kR, 0);

struct Lanes {
  __m512i v[5];
};

// x >> 52 per lane (the zero-masking form: g++ 12 warns on the plain one's undefined source).
__attribute__((target("avx512f"))) inline __m512i shr52(__m512i x) noexcept {
  return _mm512_maskz_srli_epi64(0xFF, x, 52);
}

// Montgomery product in radix 2^52, operand scanning: five rounds, each adding x*y_i and m*p
// (m clearing the low limb) into six accumulators and shifting them down one limb. IFMA takes
// the low 52 bits of each factor, so factors must be normalised; each accumulator lane collects
// at most about twenty 52-bit terms, far below 2^64.
__attribute__((target("avx512f,avx512ifma"))) inline Lanes mont_mul8(const Lanes& x, const Lanes& y) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
  const __m512i pinv = _mm512_set1_epi64(static_cast<long long>(kPInv52));
  __m512i p[5];
  for (int j = 0; j < 5; ++j) p[j] = _mm512_set1_epi64(static_cast<long long>(kP52[static_cast<std::size_t>(j)]));
  __m512i t0 = zero, t1 = zero, t2 = zero, t3 = zero, t4 = zero, t5 = zero;
  for (int i = 0; i < 5; ++i) {
    const __m512i yi = y.v[i];
    t0 = _mm512_madd52lo_epu64(t0, x.v[0], yi);
    t1 = _mm512_madd52lo_epu64(t1, x.v[1], yi);
    t2 = _mm512_madd52lo_epu64(t2, x.v[2], yi);
    t3 = _mm512_madd52lo_epu64(t3, x.v[3], yi);
    t4 = _mm512_madd52lo_epu64(t4, x.v[4], yi);
    t1 = _mm512_madd52hi_epu64(t1, x.v[0], yi);
    t2 = _mm512_madd52hi_epu64(t2, x.v[1], yi);
    t3 = _mm512_madd52hi_epu64(t3, x.v[2], yi);
    t4 = _mm512_madd52hi_epu64(t4, x.v[3], yi);
    t5 = _mm512_madd52hi_epu64(t5, x.v[4], yi);
    const __m512i m = _mm512_madd52lo_epu64(zero, t0, pinv);
    t0 = _mm512_madd52lo_epu64(t0, m, p[0]);  // low 52 bits become zero
    t1 = _mm512_madd52lo_epu64(t1, m, p[1]);
    t2 = _mm512_madd52lo_epu64(t2, m, p[2]);
    t3 = _mm512_madd52lo_epu64(t3, m, p[3]);
    t4 = _mm512_madd52lo_epu64(t4, m, p[4]);
    t1 = _mm512_madd52hi_epu64(t1, m, p[0]);
    t2 = _mm512_madd52hi_epu64(t2, m, p[1]);
    t3 = _mm512_madd52hi_epu64(t3, m, p[2]);
    t4 = _mm512_madd52hi_epu64(t4, m, p[3]);
    t5 = _mm512_madd52hi_epu64(t5, m, p[4]);
    t0 = _mm512_add_epi64(t1, shr52(t0));
    t1 = t2;
    t2 = t3;
    t3 = t4;
    t4 = t5;
    t5 = zero;
  }
  // Carries: limbs back to 52 bits; the top one takes the rest (the value is below 2^260).
  Lanes r;
  r.v[0] = _mm512_and_si512(t0, mask);
  t1 = _mm512_add_epi64(t1, shr52(t0));
  r.v[1] = _mm512_and_si512(t1, mask);
  t2 = _mm512_add_epi64(t2, shr52(t1));
  r.v[2] = _mm512_and_si512(t2, mask);
  t3 = _mm512_add_epi64(t3, shr52(t2));
  r.v[3] = _mm512_and_si512(t3, mask);
  r.v[4] = _mm512_add_epi64(t4, shr52(t3));
  return r;
}

// a^e along the same chain as Fp::pow_chain, eight elements at once.
__attribute__((target("avx512f,avx512ifma"))) Lanes pow_chain8(const Lanes& a, const detail::AdditionChain& chain) noexcept {
  constexpr std::size_t kOdd = std::size_t{1} << (detail::AdditionChain::kWindow - 1);
  std::array<Lanes, kOdd> odd;  // odd[k] = a^(2k+1)
  odd[0] = a;
  const Lanes a2 = mont_mul8(a, a);
  for (std::size_t k = 1; k < kOdd; ++k) odd[k] = mont_mul8(odd[k - 1], a2);
  Lanes acc = odd[static_cast<std::size_t>(chain.first)];
  for (std::size_t s = 0; s < chain.count; ++s) {
    const detail::ChainStep& step = chain.steps[s];
    for (unsigned k = 0; k < step.squarings; ++k) acc = mont_mul8(acc, acc);
    if (step.odd_index >= 0) acc = mont_mul8(acc, odd[static_cast<std::size_t>(step.odd_index)]);
  }
  return acc;
}

}  // namespace

// Candidate roots a^((p+1)/4) of eight elements (scalar Montgomery form in and out).
__attribute__((target("avx512f,avx512ifma"))) void sqrt_candidates8(const Fp* in, Fp* out) noexcept {
  alignas(64) u64 limbs[5][8];
  for (std::size_t lane = 0; lane < 8; ++lane) {
    const auto r = to_radix52(in[lane].montgomery(), 4);
    for (std::size_t k = 0; k < 5; ++k) limbs[k][lane] = r[k];
  }
  Lanes a;
  for (int k = 0; k < 5; ++k) a.v[k] = _mm512_load_si512(limbs[k]);
  Lanes root = pow_chain8(a, detail::kSqrtChain);
  Lanes leave;
  for (int k = 0; k < 5; ++k) leave.v[k] = _mm512_set1_epi64(static_cast<long long>(kLeave52[static_cast<std::size_t>(k)]));
  root = mont_mul8(root, leave);
  for (int k = 0; k < 5; ++k) _mm512_store_si512(limbs[k], root.v[k]);
  for (std::size_t lane = 0; lane < 8; ++lane) {
    std::array<u64, 5> r{};
    for (std::size_t k = 0; k < 5; ++k) r[k] = limbs[k][lane];
    out[lane] = Fp::from_montgomery(detail::reduce_once(from_radix52(r)));
  }
}

}  // namespace bn254::batch

#endif  // __x86_64__
