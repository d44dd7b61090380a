// The signers' cross-check: which answers are kept, on the answer sets that matter (one bad
// answer, the bad answer drawn as the reference, pairs that cancel in a plain sum, stolen parts,
// splits around one half), and how many checks a bad answer costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bls/cross_check.hpp"
#include "fixtures.hpp"

namespace {

using namespace bn254;

// How an answer is made from its signer's secret x and the message point H.
enum class Kind {
  Honest,        // x H
  OtherMessage,  // x H' for another message point H'
  ThirdMessage,  // x H''
  OffsetPlus,    // x H + D
  OffsetMinus,   // x H - D
  StolenSig,     // the next signer's signature, own key
  StolenKey,     // own signature, the next signer's key
  Identity,      // the point at infinity as signature
  Duplicate,     // the previous answer again (same key, same signature)
};

struct Answers {
  std::vector<G1Affine> signatures;
  std::vector<G2Affine> keys;
  std::vector<bool> honest;  // x H with its own key (a duplicate is what it repeats)
};

G1Affine g1_times(const G1Affine& p, std::uint64_t k) { return G1::from_affine(p).mul(Scalar{{k, 0, 0, 0}}).to_affine(); }

Answers make_answers(const std::vector<Kind>& kinds, std::uint64_t seed) {
  test_util::Rng rng(seed);
  auto point = [&] { return G1::from_affine(g1_generator()).mul(fixtures::random_scalar(rng)).to_affine(); };
  const G1Affine h = point(), h2 = point(), h3 = point(), d = point();
  std::vector<std::uint64_t> x(kinds.size() + 1);
  for (auto& v : x) v = rng.u64() | 1;
  auto key = [&](std::size_t i) { return G2::from_affine(g2_generator()).mul(Scalar{{x[i], 0, 0, 0}}).to_affine(); };
  Answers a;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    G1Affine s = g1_times(h, x[i]);
    G2Affine k = key(i);
    bool honest = kinds[i] == Kind::Honest;
    switch (kinds[i]) {
      case Kind::Honest: break;
      case Kind::OtherMessage: s = g1_times(h2, x[i]); break;
      case Kind::ThirdMessage: s = g1_times(h3, x[i]); break;
      case Kind::OffsetPlus: s = (G1::from_affine(s) + G1::from_affine(d)).to_affine(); break;
      case Kind::OffsetMinus: s = (G1::from_affine(s) + G1::from_affine(-d)).to_affine(); break;
      case Kind::StolenSig: s = g1_times(h, x[i + 1]); break;
      case Kind::StolenKey: k = key(i + 1); break;
      case Kind::Identity: s = G1Affine::identity(); break;
      case Kind::Duplicate:
        s = a.signatures.back();
        k = a.keys.back();
        honest = a.honest.back();
        break;
    }
    a.signatures.push_back(s);
    a.keys.push_back(k);
    a.honest.push_back(honest);
  }
  return a;
}

// Words from a seeded generator; the reference draw (the call for one word after the rho's)
// is `pick` when given.
bls::RandomWords scripted(std::uint64_t seed, std::optional<std::uint64_t> pick) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  auto calls = std::make_shared<int>(0);
  return [gen, calls, pick](std::span<std::uint64_t> out) {
    const bool reference = ++*calls == 2;
    for (auto& w : out) w = reference && pick ? *pick : (*gen)();
  };
}

TEST(CrossCheck, KeepsTheClassOfMoreThanHalf) {
  using enum Kind;
  const std::vector<Kind> eight(8, Honest);
  auto with = [](std::vector<Kind> v, std::initializer_list<std::pair<std::size_t, Kind>> at) {
    for (auto [i, k] : at) v[i] = k;
    return v;
  };
  const std::vector<Kind> sixteen(16, Honest);
  struct Case {
    const char* name;
    std::vector<Kind> kinds;
    std::optional<std::uint64_t> pick;  // the reference, when the test sets it
    bool agreed;
  };
  const std::vector<Case> cases = {
      {"all honest", eight, std::nullopt, true},
      {"one other message", with(sixteen, {{5, OtherMessage}}), 0, true},
      {"the reference is the bad answer", with(sixteen, {{5, OtherMessage}}), 5, true},
      {"first and last bad", with(sixteen, {{0, OtherMessage}, {15, StolenSig}}), 7, true},
      {"an offset pair", with(eight, {{2, OffsetPlus}, {3, OffsetMinus}}), std::nullopt, true},
      {"an offset pair, the reference in it", with(eight, {{2, OffsetPlus}, {6, OffsetMinus}}), 6, true},
      {"stolen signature and stolen key", with(eight, {{1, StolenSig}, {4, StolenKey}}), std::nullopt, true},
      {"identity signature", with(eight, {{3, Identity}}), std::nullopt, true},
      {"duplicates of good and bad", with(eight, {{1, Duplicate}, {4, OtherMessage}, {5, Duplicate}}), 4, true},
      {"60/40, the reference in the 40", with(std::vector<Kind>(10, Honest), {{1, OtherMessage}, {4, OtherMessage}, {6, OtherMessage}, {9, OtherMessage}}), 4, true},
      {"5/2/2", {Honest, OtherMessage, Honest, ThirdMessage, Honest, OtherMessage, ThirdMessage, Honest, Honest}, 1, true},
      {"50/50", with(eight, {{0, OtherMessage}, {2, OtherMessage}, {5, OtherMessage}, {7, OtherMessage}}), 2, false},
      {"4/3/2 (no class above half)", {Honest, OtherMessage, ThirdMessage, Honest, OtherMessage, Honest, ThirdMessage, OtherMessage, Honest}, 0, false},
      {"two answers that differ", {Honest, OtherMessage}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answers a = make_answers(c.kinds, 3);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const auto r = bls::cross_check(a.signatures, a.keys, scripted(seed, c.pick));
      ASSERT_EQ(r.keep.size(), c.kinds.size());
      EXPECT_EQ(r.agreed, c.agreed);
      for (std::size_t i = 0; i < c.kinds.size(); ++i) EXPECT_EQ(r.keep[i], c.agreed && a.honest[i]) << i;
    }
  }
}

TEST(CrossCheck, NothingToCompareWithPasses) {
  const Answers one = make_answers({Kind::OtherMessage}, 4);
  for (std::size_t n : {0u, 1u}) {
    const auto r = bls::cross_check(std::span(one.signatures).first(n), std::span(one.keys).first(n));
    EXPECT_TRUE(r.agreed);
    EXPECT_EQ(r.keep, std::vector<bool>(n, true));
    EXPECT_EQ(r.checks, 0u);
  }
}

// The randomness is what catches the offset pair: with every rho = 1 (and an honest
// reference) it passes, with the operating system's words it never does.
TEST(CrossCheck, OffsetPairNeedsRandomWeights) {
  const Answers a = make_answers({Kind::Honest, Kind::OffsetPlus, Kind::OffsetMinus, Kind::Honest, Kind::Honest}, 5);
  int calls = 0;
  const auto ones = [&calls](std::span<std::uint64_t> out) {
    const std::uint64_t word = ++calls == 1 ? 1 : 0;  // rho = 1, then the reference 0
    for (auto& w : out) w = word;
  };
  EXPECT_EQ(bls::cross_check(a.signatures, a.keys, ones).keep, std::vector<bool>(5, true));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bls::cross_check(a.signatures, a.keys).keep, (std::vector<bool>{true, false, false, true, true}));
  }
}

// Honest answers cost one check; one bad answer among n a constant number more (two values with
// small weights and the candidate's confirmation), whichever it is; several a bisection, about
// 2 log2 n checks each.
TEST(CrossCheck, ChecksStayFewForFewBadAnswers) {
  std::vector<Kind> kinds(64, Kind::Honest);
  const Answers honest = make_answers(kinds, 6);
  EXPECT_EQ(bls::cross_check(honest.signatures, honest.keys).checks, 1u);
  for (std::size_t bad : {0u, 37u, 63u}) {
    std::vector<Kind> one = kinds;
    one[bad] = Kind::OtherMessage;
    const Answers a = make_answers(one, 6);
    const auto r = bls::cross_check(a.signatures, a.keys, scripted(9, bad == 0 ? 1 : 0));
    EXPECT_FALSE(r.keep[bad]) << bad;
    EXPECT_EQ(std::count(r.keep.begin(), r.keep.end(), false), 1) << bad;
    EXPECT_EQ(r.checks, 4u) << bad;
  }
  kinds[5] = kinds[40] = Kind::OtherMessage;
  const Answers two = make_answers(kinds, 6);
  const auto r = bls::cross_check(two.signatures, two.keys, scripted(9, 0));
  EXPECT_FALSE(r.keep[5]);
  EXPECT_FALSE(r.keep[40]);
  EXPECT_EQ(std::count(r.keep.begin(), r.keep.end(), false), 2);
  EXPECT_LE(r.checks, 1u + 2u + 2u * 6u);  // the root, the search that finds no single answer, two paths down
}

}  // namespace
