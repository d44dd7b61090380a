// The cache of verified keys: exact results, counted hits, and a bound that holds.
#include "bls/key_cache.hpp"

#include <gtest/gtest.h>

#include "bls/base58.hpp"
#include "fixtures.hpp"

namespace {

using namespace bls;

std::string show(const DecodedPubkey& d) {
  if (d.error) return "error:" + d.error->message;
  return test_util::to_hex(d.prepared.key.bytes) + (d.prepared.valid() ? "/valid" : "/invalid");
}

TEST(KeyCache, RemembersResultsAndErrorsExactly) {
  test_util::Rng rng(71);
  KeyCache cache(64);
  const std::vector<std::string> texts = {fixtures::random_key(rng).to_base58(),
                                          fixtures::non_subgroup_key(rng).to_base58(),
                                          BlsPubkey{}.to_base58(),
                                          "0OIl",
                                          "",
                                          std::string(300, 'z')};  // too long to remember
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& t : texts) EXPECT_EQ(show(cache.get(t)), show(decode_and_prepare_pubkey(t))) << t << " pass " << pass;
  }
  const auto st = cache.stats();
  EXPECT_EQ(st.entries, 5u);
  EXPECT_EQ(st.misses, 5u + 3u);  // each short text once, the long one every time
  EXPECT_EQ(st.hits, 2u * 5u);
}

TEST(KeyCache, ANewKeyEveryTimeCannotGrowIt) {
  test_util::Rng rng(72);
  KeyCache cache(32);
  std::vector<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 64> bytes = rng.bytes<64>();
    seen.push_back(base58_encode(bytes));
    cache.get(seen.back());
  }
  EXPECT_LE(cache.stats().entries, 32u);
  // The most recent key is still there; a long-evicted one is decoded again.
  const auto before = cache.stats();
  cache.get(seen.back());
  cache.get(seen.front());
  const auto after = cache.stats();
  EXPECT_EQ(after.hits - before.hits, 1u);
  EXPECT_EQ(after.misses - before.misses, 1u);
}

}  // namespace
