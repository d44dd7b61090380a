#include "bn254/fp_batch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bn254 {

namespace {

void sqrt_scalar(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i].sqrt();
}

#if defined(__x86_64__)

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

// ---- four lanes per register, radix 2^29 (AVX2) ----
//
// An element is ten 29-bit limbs; limb k of four elements sits in one 256-bit register, one
// element per 64-bit lane. VPMULUDQ multiplies the low 32 bits of each lane into 64, so factors
// must be normalised: limbs below 2^29 (doubled ones below 2^30).
//
// Products reduce modulo P = c p, c = -p^-1 mod 2^29, so that P = -1 mod 2^29: each round's
// Montgomery digit m is then the low limb t itself, and (t + m P_0) / 2^29 = t / 2^29 + m, which
// takes both products off the serial chain from one round to the next. With R'' = 2^290 > P the
// element a is held as some value below 2^287 congruent to a R'' mod p (P < 2^283, so for
// factors below 2^288 the result (xy + MP)/R'' is below 2^286 + P, below 2^287, and below 2^285
// once both factors are below 2^287). Entering shifts the scalar form a R left by 34 (below
// 2^288); leaving is one Montgomery product modulo p itself with R mod p, below 2p.
//
// A column of the running sum collects at most twenty products below 2^59 and a carry below
// 2^36: below 2^64.

constexpr int kLimbs29 = 10;
constexpr u64 kMask29 = (u64{1} << 29) - 1;

using Wide = std::array<u64, 5>;  // 320 bits

constexpr std::array<u64, kLimbs29> to_radix29(const Wide& w) noexcept {
  std::array<u64, kLimbs29> out{};
  for (unsigned k = 0; k < kLimbs29; ++k) {
    const unsigned bit = 29 * k, word = bit / 64, off = bit % 64;
    u64 x = w[word] >> off;
    if (off > 64 - 29 && word + 1 < 5) x |= w[word + 1] << (64 - off);
    out[k] = x & kMask29;
  }
  return out;
}

// v << shift, 0 < shift < 64.
constexpr Wide shifted(const Limbs& v, unsigned shift) noexcept {
  Wide w{};
  w[0] = v[0] << shift;
  for (int i = 1; i < 4; ++i) w[i] = (v[i] << shift) | (v[i - 1] >> (64 - shift));
  w[4] = v[3] >> (64 - shift);
  return w;
}

// Ten limbs (each below 2^29) of a value below 2^256.
constexpr Limbs from_radix29(const std::array<u64, kLimbs29>& r) noexcept {
  Limbs out{};
  for (unsigned k = 0; k < kLimbs29; ++k) {
    const unsigned bit = 29 * k, word = bit / 64, off = bit % 64;
    if (word < 4) out[word] |= r[k] << off;
    if (off > 64 - 29 && word + 1 < 4) out[word + 1] |= r[k] >> (64 - off);
  }
  return out;
}

constexpr u64 kC29 = detail::kPInv & kMask29;  // -p^-1 mod 2^29

constexpr Wide times_c(const Limbs& v) noexcept {
  Wide w{};
  detail::u128 acc = 0;
  for (int i = 0; i < 4; ++i) {
    acc += static_cast<detail::u128>(v[i]) * kC29;
    w[i] = detail::lo(acc);
    acc >>= 64;
  }
  w[4] = detail::lo(acc);
  return w;
}

constexpr std::array<u64, kLimbs29> kPP29 = to_radix29(times_c(detail::kP));  // P
static_assert(kPP29[0] == kMask29, "P = -1 mod 2^29");
constexpr Wide widened(const Limbs& v) noexcept { return {v[0], v[1], v[2], v[3], 0}; }
constexpr std::array<u64, kLimbs29> kP29 = to_radix29(widened(detail::kP));
static_assert(kP29[9] == 0, "p fits nine limbs");
constexpr std::array<u64, kLimbs29> kLeave29 = to_radix29(widened(detail::kR));

// Constants broadcast to four lanes, as memory operands of the products.
struct alignas(32) Broadcast4 {
  u64 lane[4];
};
struct Constants4 {
  Broadcast4 pp[kLimbs29];  // P, with P_1 + 1 for P_1 (the round's m carried along, below)
  Broadcast4 p[kLimbs29];   // p
  Broadcast4 leave[kLimbs29];
};
constexpr Broadcast4 broadcast(u64 v) noexcept { return {{v, v, v, v}}; }
constexpr Constants4 make_constants4() noexcept {
  Constants4 c{};
  for (std::size_t k = 0; k < kLimbs29; ++k) {
    c.pp[k] = broadcast(kPP29[k] + (k == 1 ? 1 : 0));
    c.p[k] = broadcast(kP29[k]);
    c.leave[k] = broadcast(kLeave29[k]);
  }
  return c;
}
constexpr Constants4 kConstants4 = make_constants4();

struct Lanes4 {
  __m256i v[kLimbs29];
};

// Groups of four per pass: each step of the chain goes through them in turn.
constexpr std::size_t kGroups4 = 3;

__attribute__((target("avx2"), always_inline)) inline __m256i load4(const Broadcast4& b) noexcept {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(b.lane));
}

// Keeps each sum a single addition into its column: left free, the compiler regroups a
// column's additions into trees of products held in spilled registers.
#define BN254_AVX2_KEEP(v) __asm__("" : "+x"(v))

enum class Mont4 { Square, Multiply, Leave };

// The running columns of a product (operand scanning: round i works on columns i..i+9).
struct Columns4 {
  __m256i c[2 * kLimbs29];
};

// Row i of x^2: x_i^2 into column 2i, and the cross products x_i x_j, j > i, once each against
// the doubled limb.
__attribute__((target("avx2"), always_inline)) inline void add_square_row(Columns4& t, const Lanes4* xs,
                                                                         int i) noexcept {
  const __m256i xi = xs->v[i];
  const __m256i twice = _mm256_add_epi64(xi, xi);
  t.c[2 * i] = _mm256_add_epi64(t.c[2 * i], _mm256_mul_epu32(xi, xi));
  BN254_AVX2_KEEP(t.c[2 * i]);
#pragma GCC unroll 16
  for (int j = i + 1; j < kLimbs29; ++j) {
    t.c[i + j] = _mm256_add_epi64(t.c[i + j], _mm256_mul_epu32(twice, xs->v[j]));
    BN254_AVX2_KEEP(t.c[i + j]);
  }
}

// Row i of x y.
__attribute__((target("avx2"), always_inline)) inline void add_product_row(Columns4& t, const Lanes4* xs, __m256i yi,
                                                                          int i) noexcept {
#pragma GCC unroll 16
  for (int j = 0; j < kLimbs29; ++j) {
    t.c[i + j] = _mm256_add_epi64(t.c[i + j], _mm256_mul_epu32(xs->v[j], yi));
    BN254_AVX2_KEEP(t.c[i + j]);
  }
}

// Round i of the reduction modulo P: m = t_i mod 2^29 times P into columns i..i+9, and column
// i, now a multiple of 2^29, carried into column i + 1, which takes t_i / 2^29 + m + m P_1 =
// t_i / 2^29 + m (P_1 + 1).
__attribute__((target("avx2"), always_inline)) inline void reduce_round(Columns4& t, const Broadcast4* mod, int i,
                                                                       __m256i mask) noexcept {
  const __m256i m = _mm256_and_si256(t.c[i], mask);
  t.c[i + 1] = _mm256_add_epi64(t.c[i + 1], _mm256_srli_epi64(t.c[i], 29));
#pragma GCC unroll 16
  for (int j = 1; j < kLimbs29; ++j) {
    t.c[i + j] = _mm256_add_epi64(t.c[i + j], _mm256_mul_epu32(m, load4(mod[j])));
    BN254_AVX2_KEEP(t.c[i + j]);
  }
}

// Round i of the reduction modulo p (nine limbs): m = t_i (-p^-1) mod 2^29.
__attribute__((target("avx2"), always_inline)) inline void reduce_round_p(Columns4& t, const Broadcast4* mod, int i,
                                                                         __m256i mask) noexcept {
  const __m256i pinv = _mm256_set1_epi64x(static_cast<long long>(kC29));  // -p^-1 mod 2^29
  const __m256i m = _mm256_and_si256(_mm256_mul_epu32(t.c[i], pinv), mask);
#pragma GCC unroll 16
  for (int j = 0; j < kLimbs29 - 1; ++j) {
    t.c[i + j] = _mm256_add_epi64(t.c[i + j], _mm256_mul_epu32(m, load4(mod[j])));
    BN254_AVX2_KEEP(t.c[i + j]);
  }
  t.c[i + 1] = _mm256_add_epi64(t.c[i + 1], _mm256_srli_epi64(t.c[i], 29));
}

// x = x y / R'' (Square: x^2 / R''), modulo P; Leave: x y / R'' modulo p with y = R mod p.
// Operand scanning: round i adds row i of the product and m_i times the modulus into the window
// of columns, then carries its lowest column, now a multiple of 2^29, into the next one.
template <Mont4 kOp>
__attribute__((target("avx2"), always_inline)) inline void mont4(Lanes4& x, const Lanes4& y) noexcept {
  constexpr int n = kLimbs29;
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask29));
  Columns4 t;
#pragma GCC unroll 32
  for (int k = 0; k < 2 * n; ++k) t.c[k] = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (int i = 0; i < n; ++i) {
    // The factor's and the modulus's limbs are read from memory in each round (operands of the
    // products), which leaves the registers to the columns.
    const Lanes4* xs = &x;
    const Broadcast4* mod = kOp == Mont4::Leave ? kConstants4.p : kConstants4.pp;
    __asm__("" : "+r"(xs), "+r"(mod));
    if constexpr (kOp == Mont4::Square) {
      // Rows r <= i/2 alone reach column i, so past the first round the reduction, the serial
      // part, goes ahead of the round's row and the row's products fill in behind it.
      if (i == 0) add_square_row(t, xs, 0);
      reduce_round(t, mod, i, mask);
      if (i > 0) add_square_row(t, xs, i);
    } else {
      add_product_row(t, xs, y.v[i], i);
      if constexpr (kOp == Mont4::Leave) reduce_round_p(t, mod, i, mask);
      else reduce_round(t, mod, i, mask);
    }
  }
  // Columns n..2n-1 are the result; carries bring the limbs back to 29 bits, the top one takes
  // the rest (below 2^29: the value is below 2^290).
#pragma GCC unroll 16
  for (int k = n; k < 2 * n - 1; ++k) {
    t.c[k + 1] = _mm256_add_epi64(t.c[k + 1], _mm256_srli_epi64(t.c[k], 29));
    x.v[k - n] = _mm256_and_si256(t.c[k], mask);
  }
  x.v[n - 1] = t.c[2 * n - 1];
}

#undef BN254_AVX2_KEEP

// a^e along the same chain as Fp::pow_chain for `groups` groups of four elements, the groups
// taking each step in turn (independent products side by side).
__attribute__((target("avx2"))) void pow_chain4(Lanes4* acc, std::size_t groups,
                                                const detail::AdditionChain& chain) noexcept {
  constexpr std::size_t kOdd = std::size_t{1} << (detail::AdditionChain::kWindow - 1);
  std::array<std::array<Lanes4, kGroups4>, kOdd> odd;  // odd[k][g] = a^(2k+1)
  std::array<Lanes4, kGroups4> a2;
  for (std::size_t g = 0; g < groups; ++g) {
    odd[0][g] = a2[g] = acc[g];
    mont4<Mont4::Square>(a2[g], a2[g]);
  }
  for (std::size_t k = 1; k < kOdd; ++k) {
    for (std::size_t g = 0; g < groups; ++g) {
      odd[k][g] = odd[k - 1][g];
      mont4<Mont4::Multiply>(odd[k][g], a2[g]);
    }
  }
  for (std::size_t g = 0; g < groups; ++g) acc[g] = odd[static_cast<std::size_t>(chain.first)][g];
  for (std::size_t s = 0; s < chain.count; ++s) {
    const detail::ChainStep& step = chain.steps[s];
    for (unsigned k = 0; k < step.squarings; ++k)
      for (std::size_t g = 0; g < groups; ++g) mont4<Mont4::Square>(acc[g], acc[g]);
    if (step.odd_index < 0) continue;
    const auto& factor = odd[static_cast<std::size_t>(step.odd_index)];
    for (std::size_t g = 0; g < groups; ++g) mont4<Mont4::Multiply>(acc[g], factor[g]);
  }
}

// Candidate roots a^((p+1)/4) of 4 * groups elements, groups <= kGroups4 (scalar Montgomery
// form in and out).
__attribute__((target("avx2"))) void sqrt_candidates4(const Fp* in, Fp* out, std::size_t groups) noexcept {
  alignas(32) u64 limbs[kLimbs29][4];
  Lanes4 x[kGroups4];
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const auto r = to_radix29(shifted(in[4 * g + lane].montgomery(), 34));
      for (std::size_t k = 0; k < kLimbs29; ++k) limbs[k][lane] = r[k];
    }
    for (std::size_t k = 0; k < kLimbs29; ++k) {
      x[g].v[k] = _mm256_load_si256(reinterpret_cast<const __m256i*>(limbs[k]));
    }
  }
  pow_chain4(x, groups, detail::kSqrtChain);
  Lanes4 leave;
  for (std::size_t k = 0; k < kLimbs29; ++k) leave.v[k] = load4(kConstants4.leave[k]);
  for (std::size_t g = 0; g < groups; ++g) {
    mont4<Mont4::Leave>(x[g], leave);
    for (std::size_t k = 0; k < kLimbs29; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(limbs[k]), x[g].v[k]);
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::array<u64, kLimbs29> r{};
      for (std::size_t k = 0; k < kLimbs29; ++k) r[k] = limbs[k][lane];
      out[4 * g + lane] = Fp::from_montgomery(detail::reduce_once(from_radix29(r)));
    }
  }
}

#endif  // __x86_64__

bool detect_lanes() noexcept {
#if defined(__x86_64__)
  // CPUID's flags; __builtin_cpu_supports also requires the OS to save the 512-bit state.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
#else
  return false;
#endif
}

bool detect_avx2() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");  // also requires the OS to save the 256-bit state
#else
  return false;
#endif
}

bool avx2_available() noexcept {
  static const bool available = detect_avx2();
  return available;
}

#if defined(__x86_64__)

// out[i] = in[i].sqrt() given the candidate roots: a candidate is a root when it squares back.
void settle(std::span<const Fp> in, const Fp* roots, std::span<std::optional<Fp>> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = roots[i].square() == in[i] ? std::optional<Fp>(roots[i]) : std::nullopt;
  }
}

void sqrt_ifma(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
  std::array<Fp, 8> group;
  std::array<Fp, 8> roots;
  for (std::size_t at = 0; at < in.size(); at += 8) {
    const std::size_t n = std::min<std::size_t>(8, in.size() - at);
    for (std::size_t lane = 0; lane < 8; ++lane) group[lane] = lane < n ? in[at + lane] : Fp::one();
    sqrt_candidates8(group.data(), roots.data());
    settle(in.subspan(at, n), roots.data(), out.subspan(at, n));
  }
}

// Passes of up to kGroups4 groups of four, the last one padded; a last single element takes the
// scalar path (a group costs about two scalar roots).
void sqrt_avx2(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
  std::array<Fp, 4 * kGroups4> group;
  std::array<Fp, 4 * kGroups4> roots;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t n = std::min<std::size_t>(4 * kGroups4, in.size() - at);
    if (n == 1) {
      sqrt_scalar(in.subspan(at, 1), out.subspan(at, 1));
      break;
    }
    const std::size_t groups = (n + 3) / 4;
    for (std::size_t lane = 0; lane < 4 * groups; ++lane) group[lane] = lane < n ? in[at + lane] : Fp::one();
    sqrt_candidates4(group.data(), roots.data(), groups);
    settle(in.subspan(at, n), roots.data(), out.subspan(at, n));
    at += n;
  }
}

#endif  // __x86_64__

}  // namespace

bool fp_batch_lanes_available() noexcept {
  static const bool available = detect_lanes();
  return available;
}

std::string_view fp_batch_kernels() noexcept {
  if (!fp_fast_path_active()) return "scalar";
  if (fp_batch_lanes_available()) return "ifma";
  if (avx2_available()) return "avx2";
  return "scalar";
}

void fp_sqrt_many(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
#if defined(__x86_64__)
  if (in.size() >= 2 && fp_fast_path_active()) {
    if (fp_batch_lanes_available()) return sqrt_ifma(in, out);
    if (avx2_available()) return sqrt_avx2(in, out);
  }
#endif
  sqrt_scalar(in, out);
}

}  // namespace bn254
