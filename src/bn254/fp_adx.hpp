// Montgomery kernels for x86-64 processors with BMI2 (MULX) and ADX (ADCX/ADOX), as inline
// assembly: MULX multiplies without touching the flags, so the low halves of a row of products
// go in on the OF chain (ADOX) and the high halves on the CF chain (ADCX), both at once.
// The caller checks for BMI2 and ADX first (see fp.hpp); on other processors these fault.
//
// All four rely on p < 2^254 (top limb below 2^62): factors below 2p keep every running value
// of the CIOS rounds below 4 words plus one, so no carry word beyond the fifth is needed.
// Each returns a value below 2p; the caller makes the one conditional subtraction of p.
#pragma once

#include <cstdint>

#include "bn254/fp_limbs.hpp"

#if defined(__x86_64__)

namespace bn254::detail::adx {

// One CIOS round's reduction: m = l0 * (-1/p) mod 2^64, (l0..l3, t) += m p, after which l0 is
// zero and (l1, l2, l3, t) holds the value shifted down one word. rdx is scratch.
#define BN254_ADX_REDUCE(l0, l1, l2, l3, t)    \
  "movq %[" l0 "], %%rdx\n\t"                  \
  "imulq %[pinv], %%rdx\n\t"                   \
  "xorl %k[zero], %k[zero]\n\t"                \
  "mulxq %[p0], %[lo], %[hi]\n\t"              \
  "adoxq %[lo], %[" l0 "]\n\t"                 \
  "adcxq %[hi], %[" l1 "]\n\t"                 \
  "mulxq %[p1], %[lo], %[hi]\n\t"              \
  "adoxq %[lo], %[" l1 "]\n\t"                 \
  "adcxq %[hi], %[" l2 "]\n\t"                 \
  "mulxq %[p2], %[lo], %[hi]\n\t"              \
  "adoxq %[lo], %[" l2 "]\n\t"                 \
  "adcxq %[hi], %[" l3 "]\n\t"                 \
  "mulxq %[p3], %[lo], %[hi]\n\t"              \
  "adoxq %[lo], %[" l3 "]\n\t"                 \
  "adcxq %[hi], %[" t "]\n\t"                  \
  "adoxq %[zero], %[" t "]\n\t"

// (l0..l3, t) += a * rdx where t is written (not added to); flags cleared first.
#define BN254_ADX_ROW(a0, a1, a2, a3, l0, l1, l2, l3, t) \
  "xorl %k[zero], %k[zero]\n\t"                          \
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
  "adcxq %[zero], %[" t "]\n\t"                          \
  "adoxq %[zero], %[" t "]\n\t"

// (l0..l3, t) += a * rdx, t added to as well; flags cleared first.
#define BN254_ADX_ROW_ADD(a0, a1, a2, a3, l0, l1, l2, l3, t) \
  "xorl %k[zero], %k[zero]\n\t"                              \
  "mulxq " a0 ", %[lo], %[hi]\n\t"                           \
  "adoxq %[lo], %[" l0 "]\n\t"                               \
  "adcxq %[hi], %[" l1 "]\n\t"                               \
  "mulxq " a1 ", %[lo], %[hi]\n\t"                           \
  "adoxq %[lo], %[" l1 "]\n\t"                               \
  "adcxq %[hi], %[" l2 "]\n\t"                               \
  "mulxq " a2 ", %[lo], %[hi]\n\t"                           \
  "adoxq %[lo], %[" l2 "]\n\t"                               \
  "adcxq %[hi], %[" l3 "]\n\t"                               \
  "mulxq " a3 ", %[lo], %[hi]\n\t"                           \
  "adoxq %[lo], %[" l3 "]\n\t"                               \
  "adcxq %[hi], %[" t "]\n\t"                                \
  "adoxq %[zero], %[" t "]\n\t"

#define BN254_ADX_PCONST                                                                             \
  [p0] "m"(kP[0]), [p1] "m"(kP[1]), [p2] "m"(kP[2]), [p3] "m"(kP[3]), [pinv] "m"(kPInv)

// a * b * 2^-256 mod p, below 2p, for a, b < 2p: CIOS (Koc, Acar, Kaliski 1996), the rounds
// rotating through five registers. Bound: each round's value stays below 3p + 1 < 2^256 after
// the shift, and the result (ab + Mp)/R < 4p^2/R + p < 2p.
inline Limbs mont_mul(const Limbs& a, const Limbs& b) noexcept {
  std::uint64_t t0, t1, t2, t3, t4, lo, hi, zero;
  __asm__(
      // Row 0 without carries in: (t0..t4) = a * b0.
      "movq %[b0], %%rdx\n\t"
      "mulxq %[a0], %[t0], %[t1]\n\t"
      "mulxq %[a1], %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq %[a2], %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq %[a3], %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      BN254_ADX_REDUCE("t0", "t1", "t2", "t3", "t4")
      "movq %[b1], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t1", "t2", "t3", "t4", "t0")
      BN254_ADX_REDUCE("t1", "t2", "t3", "t4", "t0")
      "movq %[b2], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t2", "t3", "t4", "t0", "t1")
      BN254_ADX_REDUCE("t2", "t3", "t4", "t0", "t1")
      "movq %[b3], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t3", "t4", "t0", "t1", "t2")
      BN254_ADX_REDUCE("t3", "t4", "t0", "t1", "t2")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [lo] "=&r"(lo),
        [hi] "=&r"(hi), [zero] "=&r"(zero)
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), [b0] "m"(b[0]), [b1] "m"(b[1]),
        [b2] "m"(b[2]), [b3] "m"(b[3]), BN254_ADX_PCONST
      : "rdx", "cc");
  return {t4, t0, t1, t2};
}

// a^2 * 2^-256 mod p, below 2p, for a < 2p. The six cross products once, doubled on the CF chain
// while the squares go in on the OF chain (10 products instead of 16), then four reduction
// rounds on the low half: L = (T_lo + M p)/R <= p, and the result L + T_hi < 2p as
// T_hi = floor(a^2 / R) < 4p^2/R < p.
inline Limbs mont_sqr(const Limbs& a) noexcept {
  std::uint64_t w0, w1, w2, w3, w4, w5, w6, w7, lo, hi, zero;
  __asm__(
      // Cross products a_i a_j, i < j, into w1..w6.
      "movq %[a0], %%rdx\n\t"
      "mulxq %[a1], %[w1], %[w2]\n\t"
      "mulxq %[a2], %[lo], %[w3]\n\t"
      "addq %[lo], %[w2]\n\t"
      "mulxq %[a3], %[lo], %[w4]\n\t"
      "adcq %[lo], %[w3]\n\t"
      "adcq $0, %[w4]\n\t"
      "movq %[a1], %%rdx\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq %[a2], %[lo], %[hi]\n\t"
      "adoxq %[lo], %[w3]\n\t"
      "adcxq %[hi], %[w4]\n\t"
      "mulxq %[a3], %[lo], %[w5]\n\t"
      "adoxq %[lo], %[w4]\n\t"
      "adcxq %[zero], %[w5]\n\t"
      "adoxq %[zero], %[w5]\n\t"
      "movq %[a2], %%rdx\n\t"
      "mulxq %[a3], %[lo], %[w6]\n\t"
      "addq %[lo], %[w5]\n\t"
      "adcq $0, %[w6]\n\t"
      // Double (CF chain) and add the squares a_i^2 (OF chain).
      "xorl %k[zero], %k[zero]\n\t"
      "movq %[a0], %%rdx\n\t"
      "mulxq %%rdx, %[w0], %[hi]\n\t"
      "adcxq %[w1], %[w1]\n\t"
      "adoxq %[hi], %[w1]\n\t"
      "movq %[a1], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[w2], %[w2]\n\t"
      "adoxq %[lo], %[w2]\n\t"
      "adcxq %[w3], %[w3]\n\t"
      "adoxq %[hi], %[w3]\n\t"
      "movq %[a2], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "adcxq %[w4], %[w4]\n\t"
      "adoxq %[lo], %[w4]\n\t"
      "adcxq %[w5], %[w5]\n\t"
      "adoxq %[hi], %[w5]\n\t"
      "movq %[a3], %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[w7]\n\t"
      "adcxq %[w6], %[w6]\n\t"
      "adoxq %[lo], %[w6]\n\t"
      "adcxq %[zero], %[w7]\n\t"
      "adoxq %[zero], %[w7]\n\t"
      // Reduce the low half; the registers rotate back to w0..w3.
      BN254_ADX_REDUCE("w0", "w1", "w2", "w3", "w0")
      BN254_ADX_REDUCE("w1", "w2", "w3", "w0", "w1")
      BN254_ADX_REDUCE("w2", "w3", "w0", "w1", "w2")
      BN254_ADX_REDUCE("w3", "w0", "w1", "w2", "w3")
      // Add the high half.
      "addq %[w4], %[w0]\n\t"
      "adcq %[w5], %[w1]\n\t"
      "adcq %[w6], %[w2]\n\t"
      "adcq %[w7], %[w3]\n\t"
      : [w0] "=&r"(w0), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [w4] "=&r"(w4), [w5] "=&r"(w5),
        [w6] "=&r"(w6), [w7] "=&r"(w7), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero)
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), BN254_ADX_PCONST
      : "rdx", "cc");
  return {w0, w1, w2, w3};
}

// (a b + c d) 2^-256 mod p, below 2p, for a, b, c, d <= p: CIOS with both products added in each
// round before the word is reduced, so one reduction serves two products. Bound: each round's
// value stays below 3p + 1 < 2^256 after the shift (t + 2 p 2^64 + p 2^64 before it), and the
// result (ab + cd + Mp)/R < 2p^2/R + p < 2p. Fp2 products are two of these.
inline Limbs mont_mul_sum(const Limbs& a, const Limbs& b, const Limbs& c, const Limbs& d) noexcept {
  std::uint64_t t0, t1, t2, t3, t4, lo, hi, zero;
  __asm__(
      "movq %[b0], %%rdx\n\t"
      "mulxq %[a0], %[t0], %[t1]\n\t"
      "mulxq %[a1], %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq %[a2], %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq %[a3], %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq %[d0], %%rdx\n\t"
      BN254_ADX_ROW_ADD("%[c0]", "%[c1]", "%[c2]", "%[c3]", "t0", "t1", "t2", "t3", "t4")
      BN254_ADX_REDUCE("t0", "t1", "t2", "t3", "t4")
      "movq %[b1], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t1", "t2", "t3", "t4", "t0")
      "movq %[d1], %%rdx\n\t"
      BN254_ADX_ROW_ADD("%[c0]", "%[c1]", "%[c2]", "%[c3]", "t1", "t2", "t3", "t4", "t0")
      BN254_ADX_REDUCE("t1", "t2", "t3", "t4", "t0")
      "movq %[b2], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t2", "t3", "t4", "t0", "t1")
      "movq %[d2], %%rdx\n\t"
      BN254_ADX_ROW_ADD("%[c0]", "%[c1]", "%[c2]", "%[c3]", "t2", "t3", "t4", "t0", "t1")
      BN254_ADX_REDUCE("t2", "t3", "t4", "t0", "t1")
      "movq %[b3], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t3", "t4", "t0", "t1", "t2")
      "movq %[d3], %%rdx\n\t"
      BN254_ADX_ROW_ADD("%[c0]", "%[c1]", "%[c2]", "%[c3]", "t3", "t4", "t0", "t1", "t2")
      BN254_ADX_REDUCE("t3", "t4", "t0", "t1", "t2")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [lo] "=&r"(lo),
        [hi] "=&r"(hi), [zero] "=&r"(zero)
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), [b0] "m"(b[0]), [b1] "m"(b[1]),
        [b2] "m"(b[2]), [b3] "m"(b[3]), [c0] "m"(c[0]), [c1] "m"(c[1]), [c2] "m"(c[2]), [c3] "m"(c[3]),
        [d0] "m"(d[0]), [d1] "m"(d[1]), [d2] "m"(d[2]), [d3] "m"(d[3]), BN254_ADX_PCONST
      : "rdx", "cc");
  return {t4, t0, t1, t2};
}

// The full 512-bit product a * b, no reduction (for sums of products reduced once).
inline Wide mul_wide(const Limbs& a, const Limbs& b) noexcept {
  Wide w;
  std::uint64_t t0, t1, t2, t3, t4, lo, hi, zero;
  __asm__(
      "movq %[b0], %%rdx\n\t"
      "mulxq %[a0], %[t0], %[t1]\n\t"
      "mulxq %[a1], %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq %[a2], %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq %[a3], %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "movq %[t0], %[w0]\n\t"
      "movq %[b1], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t1", "t2", "t3", "t4", "t0")
      "movq %[t1], %[w1]\n\t"
      "movq %[b2], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t2", "t3", "t4", "t0", "t1")
      "movq %[t2], %[w2]\n\t"
      "movq %[b3], %%rdx\n\t"
      BN254_ADX_ROW("%[a0]", "%[a1]", "%[a2]", "%[a3]", "t3", "t4", "t0", "t1", "t2")
      "movq %[t3], %[w3]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [lo] "=&r"(lo),
        [hi] "=&r"(hi), [zero] "=&r"(zero), [w0] "=m"(w[0]), [w1] "=m"(w[1]), [w2] "=m"(w[2]), [w3] "=m"(w[3])
      : [a0] "m"(a[0]), [a1] "m"(a[1]), [a2] "m"(a[2]), [a3] "m"(a[3]), [b0] "m"(b[0]), [b1] "m"(b[1]),
        [b2] "m"(b[2]), [b3] "m"(b[3])
      : "rdx", "cc");
  w[4] = t4;
  w[5] = t0;
  w[6] = t1;
  w[7] = t2;
  return w;
}

// T * 2^-256 mod p, below 2p, for T < pR: the four reduction rounds on the low half give
// L = (T_lo + M p)/R <= p, and L + T_hi < 2p as T_hi < p.
inline Limbs redc(const Wide& t) noexcept {
  std::uint64_t w0 = t[0], w1 = t[1], w2 = t[2], w3 = t[3], lo, hi, zero;
  __asm__(
      BN254_ADX_REDUCE("w0", "w1", "w2", "w3", "w0")
      BN254_ADX_REDUCE("w1", "w2", "w3", "w0", "w1")
      BN254_ADX_REDUCE("w2", "w3", "w0", "w1", "w2")
      BN254_ADX_REDUCE("w3", "w0", "w1", "w2", "w3")
      "addq %[w4], %[w0]\n\t"
      "adcq %[w5], %[w1]\n\t"
      "adcq %[w6], %[w2]\n\t"
      "adcq %[w7], %[w3]\n\t"
      : [w0] "+&r"(w0), [w1] "+&r"(w1), [w2] "+&r"(w2), [w3] "+&r"(w3), [lo] "=&r"(lo), [hi] "=&r"(hi),
        [zero] "=&r"(zero)
      : [w4] "m"(t[4]), [w5] "m"(t[5]), [w6] "m"(t[6]), [w7] "m"(t[7]), BN254_ADX_PCONST
      : "rdx", "cc");
  return {w0, w1, w2, w3};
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
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3]), [p0] "m"(kP[0]), [p1] "m"(kP[1]),
        [p2] "m"(kP[2]), [p3] "m"(kP[3])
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
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3]), [p0] "m"(kP[0]), [p1] "m"(kP[1]),
        [p2] "m"(kP[2]), [p3] "m"(kP[3])
      : "cc");
  return {d0, d1, d2, d3};
}

#undef BN254_ADX_REDUCE
#undef BN254_ADX_ROW
#undef BN254_ADX_ROW_ADD
#undef BN254_ADX_PCONST

}  // namespace bn254::detail::adx

#endif
