// Field operations over many independent elements at once.
//
// On processors with AVX-512 IFMA (52-bit multiply-add), eight elements go through each
// Montgomery product side by side, one per 64-bit lane, in radix 2^52; with AVX2, four per
// product in radix 2^29, up to three groups of four taking each step in turn; elsewhere, and
// while the portable kernels are selected (fp_set_fast_path(false),
// SIGNATURE_SERVICE_PORTABLE_FP=1), each element takes the scalar path. All give the values of
// the scalar functions exactly.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "bn254/fp.hpp"

namespace bn254 {

// Whether this processor and operating system can run the eight-lane kernels.
bool fp_batch_lanes_available() noexcept;
// The kernels fp_sqrt_many runs on now: "ifma", "avx2" or "scalar".
std::string_view fp_batch_kernels() noexcept;

// out[i] = in[i].sqrt() for every i (the same root, or nullopt where in[i] is not a square).
// in.size() == out.size().
void fp_sqrt_many(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept;

}  // namespace bn254
