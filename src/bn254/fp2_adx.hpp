// Fp2 kernels for x86-64 processors with BMI2 (MULX) and ADX (ADCX/ADOX), written as whole
// assembly functions in fp2_adx.cpp: register allocation stays the same at every optimisation
// level and under every sanitizer. The caller checks for BMI2 and ADX first (see fp.hpp).
//
// An Fp2 element is 8 words: c0 then c1, each the 4 Montgomery limbs, least significant first.
// Outputs may alias inputs. Every output coefficient is fully reduced (below p).
#pragma once

#include <cstdint>

#if defined(__x86_64__)

extern "C" {

// out = a b in Fp2 = Fp[u]/(u^2 + 1); a's coefficients < 2p, b's < p.
// Karatsuba on double-width products: T0 = a0 b0, T1 = a1 b1, T2 = (a0 + a1)(b0 + b1) (3 products
// of 4x4 words); c0 = T0 - T1 (+ p 2^256 when negative), c1 = T2 - T0 - T1; one Montgomery
// reduction per coefficient.
void bn254_fp2_mul_adx(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b) noexcept;

// out = a^2; a's coefficients < p. c0 = (a0 + a1)(a0 + p - a1), c1 = 2 a0 a1, each one 4x4
// product and one reduction.
void bn254_fp2_sqr_adx(std::uint64_t* out, const std::uint64_t* a) noexcept;

}  // extern "C"

#endif
