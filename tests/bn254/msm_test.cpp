// Multi-scalar multiplication against the sum of single multiplications, on the inputs that take
// its other paths: equal points in one bucket (a doubling), a point and its negation (a
// cancellation), points at infinity, zero and largest scalars, small scalars (fewer windows), and
// sizes across window widths.
#include <gtest/gtest.h>

#include <vector>

#include "bn254/msm.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254;

template <class Jac>
Jac naive(std::span<const typename Jac::Affine> points, std::span<const std::uint64_t> scalars) {
  Jac sum = Jac::identity();
  for (std::size_t i = 0; i < points.size(); ++i) sum += Jac::from_affine(points[i]).mul(Scalar{{scalars[i], 0, 0, 0}});
  return sum;
}

// A multiple of the generator by a random 64-bit k: a quarter of the doublings of a full-size
// k, which keeps the test quick under the sanitizers.
template <class Jac>
typename Jac::Affine random_point(test_util::Rng& rng, const typename Jac::Affine& generator) {
  return Jac::from_affine(generator).mul(Scalar{{rng.u64(), 0, 0, 0}}).to_affine();
}

enum class Shape { Random, Repeated, WithNegations, WithGaps, TopBits, Ones, Indices };

struct Case {
  std::size_t n;
  Shape shape;
};

template <class Jac>
void check_cases(const typename Jac::Affine& generator) {
  const std::vector<Case> cases = {{0, Shape::Random},        {1, Shape::Random},         {2, Shape::Random},
                                   {3, Shape::TopBits},       {17, Shape::Random},        {40, Shape::Repeated},
                                   {40, Shape::WithNegations}, {64, Shape::WithGaps},      {300, Shape::Random},
                                   {300, Shape::Repeated},     {1000, Shape::Random},      {1, Shape::Ones},
                                   {200, Shape::Ones},         {1000, Shape::Indices}};
  test_util::Rng rng(11);
  for (const auto& c : cases) {
    std::vector<typename Jac::Affine> points;
    std::vector<std::uint64_t> scalars;
    for (std::size_t i = 0; i < c.n; ++i) {
      switch (c.shape) {
        case Shape::Random:
          points.push_back(random_point<Jac>(rng, generator));
          scalars.push_back(rng.u64());
          break;
        case Shape::Repeated:  // few points, few scalars: many equal pairs in a bucket
          points.push_back(i % 3 == 0 || points.empty() ? random_point<Jac>(rng, generator) : points[i / 3 * 3]);
          scalars.push_back(1 + rng.u64() % 4);
          break;
        case Shape::WithNegations:  // P with k, then -P with k: the whole sum is the identity
          if (i % 2 == 0) {
            points.push_back(random_point<Jac>(rng, generator));
            scalars.push_back(rng.u64());
          } else {
            points.push_back(-points.back());
            scalars.push_back(scalars.back());
          }
          break;
        case Shape::WithGaps:  // infinity points and zero scalars among the others
          points.push_back(i % 5 == 0 ? Jac::Affine::identity() : random_point<Jac>(rng, generator));
          scalars.push_back(i % 7 == 0 ? 0 : rng.u64());
          break;
        case Shape::Ones:  // one window of one bucket: the plain sum
          points.push_back(random_point<Jac>(rng, generator));
          scalars.push_back(1);
          break;
        case Shape::Indices:  // few windows for small scalars
          points.push_back(random_point<Jac>(rng, generator));
          scalars.push_back(i + 1);
          break;
        case Shape::TopBits:  // digits that carry into the 65th bit
          points.push_back(random_point<Jac>(rng, generator));
          scalars.push_back(i == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << 63) | (rng.u64() >> 1));
          break;
      }
    }
    const Jac got = msm_u64(points, scalars);
    const Jac want = naive<Jac>(points, scalars);
    EXPECT_EQ(got, want) << "n = " << c.n << ", shape " << static_cast<int>(c.shape);
    if (c.shape == Shape::WithNegations) {
      EXPECT_TRUE(got.is_identity());
    }
  }
}

TEST(Msm, G1MatchesSumOfMultiplications) { check_cases<G1>(g1_generator()); }
TEST(Msm, G2MatchesSumOfMultiplications) { check_cases<G2>(g2_generator()); }

}  // namespace
