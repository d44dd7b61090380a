// Batched square roots against Fp::sqrt, element by element: on the lane kernels the processor
// has (AVX-512 IFMA or AVX2), and on the scalar path.
#include <gtest/gtest.h>

#include <vector>

#include "bn254/fp_batch.hpp"
#include "test_util.hpp"

namespace {

using bn254::Fp;
namespace detail = bn254::detail;

Fp from_limbs(const bn254::Limbs& v) { return Fp::from_canonical(v); }

// Squares and non-squares mixed, plus values whose representations stress the radix-2^52 and
// radix-2^29 conversions and the lazy reduction: 0, 1, p - 1, (p - 1)/2, a single high bit,
// all-ones limbs reduced, and Montgomery representations right under p.
std::vector<Fp> inputs(std::size_t n, std::uint64_t seed) {
  test_util::Rng rng(seed);
  std::vector<Fp> out;
  bn254::Limbs p_minus_1{}, half{};
  detail::limbs_sub(p_minus_1, detail::kP, bn254::Limbs{1, 0, 0, 0});
  half = {(p_minus_1[0] >> 1) | (p_minus_1[1] << 63), (p_minus_1[1] >> 1) | (p_minus_1[2] << 63),
          (p_minus_1[2] >> 1) | (p_minus_1[3] << 63), p_minus_1[3] >> 1};
  const Fp edges[] = {Fp::zero(), Fp::one(), from_limbs(p_minus_1), from_limbs(half),
                      from_limbs({0, 0, 0, std::uint64_t{1} << 61}), from_limbs({~0ull, ~0ull, ~0ull, 0}),
                      Fp::from_montgomery(p_minus_1), Fp::from_montgomery(half)};
  for (std::size_t i = 0; out.size() < n; ++i) {
    if (i % 5 == 0 && i / 5 < std::size(edges)) {
      out.push_back(edges[i / 5]);
      continue;
    }
    const Fp a = rng.fp();
    out.push_back(i % 2 ? a.square() : a);  // about a quarter of the whole are non-squares
  }
  return out;
}

void expect_same_as_scalar(const std::vector<Fp>& in) {
  std::vector<std::optional<Fp>> out(in.size());
  bn254::fp_sqrt_many(in, out);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto want = in[i].sqrt();
    ASSERT_EQ(out[i].has_value(), want.has_value()) << "element " << i << " of " << in.size();
    if (want) {
      EXPECT_EQ(out[i]->montgomery(), want->montgomery()) << "element " << i << " of " << in.size();
    }
  }
}

TEST(FpBatch, SquareRootsAreThoseOfTheScalarCodeForEveryCountAndPath) {
  // Counts around the eight-lane groups and the passes of up to three groups of four; the last
  // group is padded, a last single element goes alone.
  const std::size_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 17, 25, 100};
  for (const bool fast : {true, false}) {
    const bool before = bn254::fp_fast_path_active();
    bn254::fp_set_fast_path(fast);
    for (std::size_t n : counts) {
      SCOPED_TRACE(::testing::Message() << "count " << n << (fast ? ", fast path" : ", portable path")
                                        << ", kernels " << bn254::fp_batch_kernels());
      expect_same_as_scalar(inputs(n, 1000 + n));
    }
    bn254::fp_set_fast_path(before);
  }
}

TEST(FpBatch, ManyRandomElements) {
  expect_same_as_scalar(inputs(4000, 7));
}

}  // namespace
