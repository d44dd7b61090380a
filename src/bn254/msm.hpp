// Multi-scalar multiplication sum_i k_i P_i for many affine points and 64-bit scalars:
// Pippenger's bucket method with signed c-bit digits. Each window's points go to the bucket of
// their digit; the buckets are summed in affine coordinates, pairwise in rounds, all the
// additions of a round sharing one field inversion (Montgomery's trick), so that an addition
// costs about 5 products and a square; the buckets of each window are then combined by
// running sums, and the windows by doublings. Points at infinity and zero scalars contribute
// nothing. Thread-safe; allocates its working arrays.
#pragma once

#include <cstdint>
#include <span>

#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace bn254 {

// points.size() == scalars.size(). Throws only std::bad_alloc.
G1 msm_u64(std::span<const G1Affine> points, std::span<const std::uint64_t> scalars);
G2 msm_u64(std::span<const G2Affine> points, std::span<const std::uint64_t> scalars);

}  // namespace bn254
