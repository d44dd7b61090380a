// The signers' cross-check on sets of up to 16 answers, each honest or bad in one of the ways a
// signer can be (another message, a stolen signature or key, an offset, the identity), with the
// weights and the reference drawn from the input. The set's true classes are known from how it
// was made: the check keeps exactly the class of more than half when there is one, and agrees
// on nothing otherwise. Good answers are never dropped, bad ones always are.
#include <map>
#include <random>
#include <vector>

#include "bls/cross_check.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace bn254;

constexpr std::size_t kMaxAnswers = 16;
constexpr std::size_t kMessages = 4;

G1 g1_times(const G1& p, std::uint64_t k) { return p.mul(Scalar{{k, 0, 0, 0}}); }

// Signer i has the secret x_i = i + 2; message j the point H_j = (j + 1) P; sig[i][j] = x_i H_j.
struct Pool {
  std::vector<G2Affine> keys;
  std::vector<std::array<G1Affine, kMessages>> sigs;
  G1Affine d;
  Pool() {
    const G1 p = g1_times(G1::from_affine(g1_generator()), 0x9e3779b97f4a7c15ULL);
    d = g1_times(G1::from_affine(g1_generator()), 0x2545f4914f6cdd1dULL).to_affine();
    for (std::uint64_t i = 0; i <= kMaxAnswers; ++i) {
      keys.push_back(G2::from_affine(g2_generator()).mul(Scalar{{i + 2, 0, 0, 0}}).to_affine());
      std::array<G1Affine, kMessages> row;
      for (std::uint64_t j = 0; j < kMessages; ++j) row[j] = g1_times(p, (i + 2) * (j + 1)).to_affine();
      sigs.push_back(row);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Pool pool;
  fuzz::Input in(data, size);
  const std::size_t n = in.byte() % (kMaxAnswers + 1);
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = seed << 8 | in.byte();

  std::vector<G1Affine> signatures;
  std::vector<G2Affine> keys;
  // The class of each answer: Q_i = s_i / x_i named by how it was made. Made-up classes of
  // different answers never coincide (the ratios x_{i+1}/x_i are distinct non-integers).
  std::vector<int> label;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t kind = in.byte() % 8;
    G1Affine s = pool.sigs[i][0];
    G2Affine k = pool.keys[i];
    int l = 0;
    switch (kind) {
      case 0: case 1: case 2: break;                                     // honest (most often)
      case 3: { const int j = 1 + in.byte() % (kMessages - 1); s = pool.sigs[i][j]; l = j; break; }  // another message
      case 4: s = pool.sigs[i + 1][0]; l = 100 + static_cast<int>(i); break;            // the next signer's signature
      case 5: k = pool.keys[i + 1]; l = 200 + static_cast<int>(i); break;               // the next signer's key
      case 6: s = (G1::from_affine(s) + G1::from_affine(i % 2 ? -pool.d : pool.d)).to_affine(); l = 300 + static_cast<int>(i); break;
      case 7: s = G1Affine::identity(); l = 400; break;                                 // every identity answer: Q = O
    }
    signatures.push_back(s);
    keys.push_back(k);
    label.push_back(l);
  }

  std::mt19937_64 gen(seed);
  const auto result = bls::cross_check(signatures, keys, [&gen](std::span<std::uint64_t> out) {
    for (auto& w : out) w = gen();
  });

  std::map<int, std::size_t> count;
  for (int l : label) ++count[l];
  int majority = -1;
  for (const auto& [l, c] : count)
    if (2 * c > n) majority = l;
  FUZZ_CHECK(result.keep.size() == n);
  FUZZ_CHECK(result.agreed == (n <= 1 || majority != -1));
  for (std::size_t i = 0; i < n; ++i) FUZZ_CHECK(result.keep[i] == (n <= 1 || label[i] == majority));
  return 0;
}
