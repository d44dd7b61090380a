#include "bn254/fp_batch_lanes.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace bn254::batch {
namespace {

using u64 = std::uint64_t;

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

}  // namespace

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

}  // namespace bn254::batch

#endif  // __x86_64__
