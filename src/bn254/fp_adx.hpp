// Montgomery kernels for x86-64 processors with BMI2 (MULX) and ADX (ADCX/ADOX), as inline
// assembly: MULX multiplies without touching the flags, so the low halves of a row of products
// go in on the OF chain (ADOX) and the high halves on the CF chain (ADCX), both at once.
// The caller checks for BMI2 and ADX first (see fp.hpp); on other processors these fault.
//
// All of them rely on p < 2^254 (top limb below 2^62): factors below 2p keep every running value
// of the CIOS rounds below 4 words plus one, so no carry word beyond the fifth is needed.
// Each returns a value below 2p; the caller makes the one conditional subtraction of p.
#pragma once

#include <cstdint>

#include "bn254/fp_limbs.hpp"

#if defined(__x86_64__)

namespace bn254::detail::adx {

// The modulus and the Montgomery constants as separate words, so that every memory operand is a
// plain symbol (an array element would take an address register in unoptimised builds).
inline constexpr std::uint64_t kP0 = kP[0], kP1 = kP[1], kP2 = kP[2], kP3 = kP[3];
inline constexpr std::uint64_t kPInvLow = kPInv, kPInvHighWord = kPInvHigh;
inline constexpr std::uint64_t kZeroWord = 0;  // a memory zero for ADCX/ADOX carry sinks

// (l0..l3, t) += a * rdx where t is written (not added to); flags cleared first.
#define BN254_ADX_ROW(a0, a1, a2, a3, l0, l1, l2, l3, t) \
  "xorl %k[lo], %k[lo]\n\t"                          \
  "mulxq " a0 ", %[lo], %[hi]\n\t"                       \
  "adoxq %[lo], %[" l0 "]\n\t"                           \
  "adcxq %[hi], %[" l1 "]\n\t"                           \
  "mulxq " a1 ", %[lo], %[hi]\n\t"                       \
  "adoxq %[lo], %[" l1 "]\n\t"                           \
  "adcxq %[hi], %[" l2 "]\n\t"                           \
  "mulxq " a2 ", %[lo], %[hi]\n\t"                       \
  "adoxq %[lo], %[" l2 "]\n\t"                           \
  "adcxq %[hi], %[" l3 "]\n\t"                           \
  "mulxq " a3 ", %[lo], %[" t "]\n\t"                    \
  "adoxq %[lo], %[" l3 "]\n\t"                           \
  "adcxq %[kzero], %[" t "]\n\t"                          \
  "adoxq %[kzero], %[" t "]\n\t"

#define BN254_ADX_PCONST \
  [p0] "m"(kP0), [p1] "m"(kP1), [p2] "m"(kP2), [p3] "m"(kP3), [pinv] "m"(kPInvLow), [kzero] "m"(kZeroWord)

// The factors are passed by address ("r" operands, offsets in the text) so that unoptimised
// builds need one register per factor. Optimised builds also declare the limbs read as memory
// inputs, which keeps the compiler free to cache other memory across the block; unoptimised
// builds say "memory" instead (each memory operand would take an address register there) and
// give a placeholder immediate.
#if defined(__OPTIMIZE__)
#define BN254_ADX_IN(v) "m"(*reinterpret_cast<const std::uint64_t(*)[4]>((v).data()))
#define BN254_ADX_CLOBBERS "rdx", "cc"
#else
#define BN254_ADX_IN(v) "i"(0)
#define BN254_ADX_CLOBBERS "rdx", "cc", "memory"
#endif

// Half of a Montgomery reduction in base 2^128, on (l0..l3) with two fresh top words (t4, t5):
// m = (l0 + l1 2^64)(-p^-1) mod 2^128, (l0..l3, t4, t5) += m p, which clears l0 and l1. Two such
// steps replace four word steps and halve the serial imul-mulx-add chain. m0 goes straight to
// rdx (the multiplier of the next row); m1 is a named register.
//   m0 = lo(l0 q0), m1 = hi(l0 q0) + lo(l0 q1) + lo(l1 q0) mod 2^64.
#define BN254_ADX_REDUCE2(l0, l1, l2, l3, t4, t5, m1)    \
  "movq %[" l0 "], %%rdx\n\t"                       \
  "mulxq %[pinv], %%rdx, %[" m1 "]\n\t"                     \
  "movq %[" l0 "], %[lo]\n\t"                       \
  "imulq %[pinvh], %[lo]\n\t"                       \
  "movq %[" l1 "], %[hi]\n\t"                       \
  "imulq %[pinv], %[hi]\n\t"                        \
  "addq %[lo], %[" m1 "]\n\t"                           \
  "addq %[hi], %[" m1 "]\n\t"                           \
  "xorl %k[lo], %k[lo]\n\t"                     \
  "mulxq %[p0], %[lo], %[hi]\n\t"                   \
  "adoxq %[lo], %[" l0 "]\n\t"                      \
  "adcxq %[hi], %[" l1 "]\n\t"                      \
  "mulxq %[p1], %[lo], %[hi]\n\t"                   \
  "adoxq %[lo], %[" l1 "]\n\t"                      \
  "adcxq %[hi], %[" l2 "]\n\t"                      \
  "mulxq %[p2], %[lo], %[hi]\n\t"                   \
  "adoxq %[lo], %[" l2 "]\n\t"                      \
  "adcxq %[hi], %[" l3 "]\n\t"                      \
  "mulxq %[p3], %[lo], %[" t4 "]\n\t"               \
  "adoxq %[lo], %[" l3 "]\n\t"                      \
  "adcxq %[kzero], %[" t4 "]\n\t"                    \
  "adoxq %[kzero], %[" t4 "]\n\t"                    \
  "movq %[" m1 "], %%rdx\n\t"                           \
  "xorl %k[lo], %k[lo]\n\t"                     \
  "mulxq %[p0], %[lo], %[hi]\n\t"                   \
  "adoxq %[lo], %[" l1 "]\n\t"                      \
  "adcxq %[hi], %[" l2 "]\n\t"                      \
  "mulxq %[p1], %[lo], %[hi]\n\t"                   \
  "adoxq %[lo], %[" l2 "]\n\t"                      \
  "adcxq %[hi], %[" l3 "]\n\t"                      \
  "mulxq %[p2], %[lo], %[hi]\n\t"                   \
  "adoxq %[lo], %[" l3 "]\n\t"                      \
  "adcxq %[hi], %[" t4 "]\n\t"                      \
  "mulxq %[p3], %[lo], %[" t5 "]\n\t"               \
  "adoxq %[lo], %[" t4 "]\n\t"                      \
  "adcxq %[kzero], %[" t5 "]\n\t"                    \
  "adoxq %[kzero], %[" t5 "]\n\t"

// The same step when (t4, t5) already hold the running value's upper words (CIOS): the products
// are added into them instead of written.
#define BN254_ADX_REDUCE2_ACC(l0, l1, l2, l3, t4, t5) \
  "movq %[" l0 "], %%rdx\n\t"                        \
  "mulxq %[pinv], %%rdx, %[m1]\n\t"                  \
  "movq %[" l0 "], %[lo]\n\t"                        \
  "imulq %[pinvh], %[lo]\n\t"                        \
  "movq %[" l1 "], %[hi]\n\t"                        \
  "imulq %[pinv], %[hi]\n\t"                         \
  "addq %[lo], %[m1]\n\t"                            \
  "addq %[hi], %[m1]\n\t"                            \
  "xorl %k[lo], %k[lo]\n\t"                      \
  "mulxq %[p0], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l0 "]\n\t"                       \
  "adcxq %[hi], %[" l1 "]\n\t"                       \
  "mulxq %[p1], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l1 "]\n\t"                       \
  "adcxq %[hi], %[" l2 "]\n\t"                       \
  "mulxq %[p2], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l2 "]\n\t"                       \
  "adcxq %[hi], %[" l3 "]\n\t"                       \
  "mulxq %[p3], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l3 "]\n\t"                       \
  "adcxq %[hi], %[" t4 "]\n\t"                       \
  "adoxq %[kzero], %[" t4 "]\n\t"                     \
  "adcxq %[kzero], %[" t5 "]\n\t"                     \
  "adoxq %[kzero], %[" t5 "]\n\t"                     \
  "movq %[m1], %%rdx\n\t"                            \
  "xorl %k[lo], %k[lo]\n\t"                      \
  "mulxq %[p0], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l1 "]\n\t"                       \
  "adcxq %[hi], %[" l2 "]\n\t"                       \
  "mulxq %[p1], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l2 "]\n\t"                       \
  "adcxq %[hi], %[" l3 "]\n\t"                       \
  "mulxq %[p2], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" l3 "]\n\t"                       \
  "adcxq %[hi], %[" t4 "]\n\t"                       \
  "mulxq %[p3], %[lo], %[hi]\n\t"                    \
  "adoxq %[lo], %[" t4 "]\n\t"                       \
  "adcxq %[hi], %[" t5 "]\n\t"                       \
  "adoxq %[kzero], %[" t5 "]\n\t"

// a * b * 2^-256 mod p, below 2p, for a, b < 2p: CIOS (Koc, Acar, Kaliski 1996) in base 2^128,
// two rounds of two product rows and one two-word reduction step, rotating through six
// registers. Bound: before each shift the value is below 2^256 + 3p 2^128 < 2^384 (six words),
// after it below 3p + 1 < 2^256; the result (ab + Mp)/R < 4p^2/R + p < 2p. Two rounds instead of
// four word rounds shorten the serial chain through the reduction (38 products instead of 36).
inline Limbs mont_mul(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t t0, t1, t2, t3, t4, t5, m1, lo, hi;
  __asm__(
      // Row b0 without carries in, then row b1: (t0..t5) = a (b0 + b1 2^64).
      "movq 0(%[pb]), %%rdx\n\t"
      "mulxq 0(%[pa]), %[t0], %[t1]\n\t"
      "mulxq 8(%[pa]), %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq 16(%[pa]), %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq 24(%[pa]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq 8(%[pb]), %%rdx\n\t"
      BN254_ADX_ROW("0(%[pa])", "8(%[pa])", "16(%[pa])", "24(%[pa])", "t1", "t2", "t3", "t4", "t5")
      BN254_ADX_REDUCE2_ACC("t0", "t1", "t2", "t3", "t4", "t5")
      // Value in (t2..t5); rows b2 and b3 bring two fresh top words t0, t1.
      "movq 16(%[pb]), %%rdx\n\t"
      BN254_ADX_ROW("0(%[pa])", "8(%[pa])", "16(%[pa])", "24(%[pa])", "t2", "t3", "t4", "t5", "t0")
      "movq 24(%[pb]), %%rdx\n\t"
      BN254_ADX_ROW("0(%[pa])", "8(%[pa])", "16(%[pa])", "24(%[pa])", "t3", "t4", "t5", "t0", "t1")
      BN254_ADX_REDUCE2_ACC("t2", "t3", "t4", "t5", "t0", "t1")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [m1] "=&r"(m1), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [pa] "r"(a.data()), [pb] "r"(b.data()), BN254_ADX_IN(a), BN254_ADX_IN(b), BN254_ADX_PCONST,
        [pinvh] "m"(kPInvHighWord)
      : BN254_ADX_CLOBBERS);
  return {t4, t5, t0, t1};
}

// a^2 * 2^-256 mod p, below 2p, for a < 2p. The six cross products once, doubled on the CF chain
// while the squares go in on the OF chain (10 products instead of 16); then the low half T_lo is
// reduced in two base-2^128 steps: L = (T_lo + M p)/R <= p (T_lo < R, M < R), and the result
// L + T_hi < 2p as T_hi = floor(a^2 / R) < 4p^2/R < p. Squarings run in long serial chains (square
// roots), so latency is what counts here: the two-word steps shorten the chain by about a quarter.
inline Limbs mont_sqr(const Limbs& a) noexcept {
#if !defined(__OPTIMIZE__)
  // Unoptimised builds cannot give this block its registers and the parking places; the product
  // gives the same value.
  return mont_mul(a, a);
#else
  std::uint64_t w0, w1, w2, w3, w4, w5, w6, w7, lo, hi;
  std::uint64_t h[4];  // T_hi, parked while the registers serve the reduction
  __asm__(
      // Cross products a_i a_j, i < j, into w1..w6.
      "movq 0(%[pa]), %%rdx\n\t"
      "mulxq 8(%[pa]), %[w1], %[w2]\n\t"
      "mulxq 16(%[pa]), %[lo], %[w3]\n\t"
      "addq %[lo], %[w2]\n\t"
      "mulxq 24(%[pa]), %[lo], %[w4]\n\t"
      "adcq %[lo], %[w3]\n\t"
      "adcq $0, %[w4]\n\t"
      "movq 8(%[pa]), %%rdx\n\t"
      "xorl %k[lo], %k[lo]\n\t"
      "mulxq 16(%[pa]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[w3]\n\t"
      "adcxq %[hi], %[w4]\n\t"
      "mulxq 24(%[pa]), %[lo], %[w5]\n\t"
      "adoxq %[lo], %[w4]\n\t"
      "adcxq %[kzero], %[w5]\n\t"
      "adoxq %[kzero], %[w5]\n\t"
      "movq 16(%[pa]), %%rdx\n\t"
      "mulxq 24(%[pa]), %[lo], %[w6]\n\t"
      "addq %[lo], %[w5]\n\t"
      "adcq $0, %[w6]\n\t"
      // Double (CF chain) and add the squares a_i^2 (OF chain).
      "xorl %k[lo], %k[lo]\n\t"
      "movq 0(%[pa]), %%rdx\n\t"
      "mulxq %%rdx, %[w0], %[hi]\n\t"
      "adcxq %[w1], %[w1]\n\t"
      "adoxq %[hi], %[w1]\n\t"
      "movq 8(%[pa]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[w2], %[w2]\n\t"
      "adoxq %[lo], %[w2]\n\t"
      "adcxq %[w3], %[w3]\n\t"
      "adoxq %[hi], %[w3]\n\t"
      "movq 16(%[pa]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[w4], %[w4]\n\t"
      "adoxq %[lo], %[w4]\n\t"
      "adcxq %[w5], %[w5]\n\t"
      "adoxq %[hi], %[w5]\n\t"
      "movq 24(%[pa]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[w7]\n\t"
      "adcxq %[w6], %[w6]\n\t"
      "adoxq %[lo], %[w6]\n\t"
      "adcxq %[kzero], %[w7]\n\t"
      "adoxq %[kzero], %[w7]\n\t"
      "movq %[w4], %[h4]\n\t"
      "movq %[w5], %[h5]\n\t"
      "movq %[w6], %[h6]\n\t"
      "movq %[w7], %[h7]\n\t"
      // Reduce the low half: (w0..w3) -> (w2, w3, w4, w5) -> (w4, w5, w0, w1); w6, w7 hold m.
      BN254_ADX_REDUCE2("w0", "w1", "w2", "w3", "w4", "w5", "w7")
      BN254_ADX_REDUCE2("w2", "w3", "w4", "w5", "w0", "w1", "w7")
      // Add the high half.
      "addq %[h4], %[w4]\n\t"
      "adcq %[h5], %[w5]\n\t"
      "adcq %[h6], %[w0]\n\t"
      "adcq %[h7], %[w1]\n\t"
      : [w0] "=&r"(w0), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [w4] "=&r"(w4), [w5] "=&r"(w5),
        [w6] "=&r"(w6), [w7] "=&r"(w7), [lo] "=&r"(lo), [hi] "=&r"(hi), [h4] "=&m"(h[0]), [h5] "=&m"(h[1]),
        [h6] "=&m"(h[2]), [h7] "=&m"(h[3])
      : [pa] "r"(a.data()), BN254_ADX_IN(a), BN254_ADX_PCONST, [pinvh] "m"(kPInvHighWord)
      : BN254_ADX_CLOBBERS);
  return {w4, w5, w0, w1};
#endif
}

// a + b mod p for a, b < p (a + b < 2^255, so no carry out): the sum, then p subtracted unless
// that borrows. Plain x86-64 (ADD/ADC/SUB/SBB/CMOV) with no flag traffic through bytes.
inline Limbs add_mod(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], d0, d1, d2, d3;
  __asm__(
      "addq %[b0], %[s0]\n\t"
      "adcq %[b1], %[s1]\n\t"
      "adcq %[b2], %[s2]\n\t"
      "adcq %[b3], %[s3]\n\t"
      "movq %[s0], %[d0]\n\t"
      "subq %[p0], %[d0]\n\t"
      "movq %[s1], %[d1]\n\t"
      "sbbq %[p1], %[d1]\n\t"
      "movq %[s2], %[d2]\n\t"
      "sbbq %[p2], %[d2]\n\t"
      "movq %[s3], %[d3]\n\t"
      "sbbq %[p3], %[d3]\n\t"
      "cmovcq %[s0], %[d0]\n\t"
      "cmovcq %[s1], %[d1]\n\t"
      "cmovcq %[s2], %[d2]\n\t"
      "cmovcq %[s3], %[d3]\n\t"
      : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [d0] "=&r"(d0), [d1] "=&r"(d1),
        [d2] "=&r"(d2), [d3] "=&r"(d3)
      : [b0] "r"(b[0]), [b1] "r"(b[1]), [b2] "r"(b[2]), [b3] "r"(b[3]), [p0] "m"(kP0), [p1] "m"(kP1), [p2] "m"(kP2), [p3] "m"(kP3)
      : "cc");
  return {d0, d1, d2, d3};
}

// a - b mod p for a, b < p: the difference, plus p when it borrowed (p masked by the borrow).
inline Limbs sub_mod(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t d0 = a[0], d1 = a[1], d2 = a[2], d3 = a[3], t0, t1, t2, m;
  __asm__(
      "subq %[b0], %[d0]\n\t"
      "sbbq %[b1], %[d1]\n\t"
      "sbbq %[b2], %[d2]\n\t"
      "sbbq %[b3], %[d3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq %[p0], %[t0]\n\t"
      "andq %[m], %[t0]\n\t"
      "movq %[p1], %[t1]\n\t"
      "andq %[m], %[t1]\n\t"
      "movq %[p2], %[t2]\n\t"
      "andq %[m], %[t2]\n\t"
      "andq %[p3], %[m]\n\t"
      "addq %[t0], %[d0]\n\t"
      "adcq %[t1], %[d1]\n\t"
      "adcq %[t2], %[d2]\n\t"
      "adcq %[m], %[d3]\n\t"
      : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [m] "=&r"(m)
      : [b0] "r"(b[0]), [b1] "r"(b[1]), [b2] "r"(b[2]), [b3] "r"(b[3]), [p0] "m"(kP0), [p1] "m"(kP1), [p2] "m"(kP2), [p3] "m"(kP3)
      : "cc");
  return {d0, d1, d2, d3};
}

#undef BN254_ADX_REDUCE2
#undef BN254_ADX_REDUCE2_ACC
#undef BN254_ADX_ROW
#undef BN254_ADX_PCONST
#undef BN254_ADX_IN
#undef BN254_ADX_CLOBBERS

}  // namespace bn254::detail::adx

#endif
