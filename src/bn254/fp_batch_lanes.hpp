// The vector kernels behind fp_sqrt_many, one file each: eight lanes of radix 2^52 (AVX-512
// IFMA, fp_batch_ifma.cpp) and four lanes of radix 2^29 (AVX2, fp_batch_avx2.cpp). Internal to
// fp_batch.cpp, which checks the processor before calling them.
// Threading: pure functions, callable from any thread.
#pragma once

#include <cstddef>

#include "bn254/fp.hpp"

namespace bn254::batch {

#if defined(__x86_64__)
// Candidate roots a^((p+1)/4) of eight elements (scalar Montgomery form in and out). Requires
// AVX-512F and IFMA.
__attribute__((target("avx512f,avx512ifma"))) void sqrt_candidates8(const Fp* in, Fp* out) noexcept;

// Groups of four taken through each step in turn (a pass's registers stay within the 16 YMM).
inline constexpr std::size_t kGroups4 = 3;
// Candidate roots of 4 * groups elements, groups <= kGroups4 (scalar Montgomery form in and
// out). Requires AVX2.
__attribute__((target("avx2"))) void sqrt_candidates4(const Fp* in, Fp* out, std::size_t groups) noexcept;
#endif

}  // namespace bn254::batch
