// The fast aggregation against the literal step-by-step reference, byte for byte and text for
// text, on edge-case lists and on random lists drawn from a pool of valid and invalid elements.
#include <gtest/gtest.h>

#include "bls/key_cache.hpp"
#include "bls/messages.hpp"
#include "fixtures.hpp"
#include "reference_aggregate.hpp"

namespace {

using namespace bls;
using fixtures::negated;

// Turns a result into one string, the two hex forms or the error text, so a single EXPECT_EQ
// compares outcome, bytes and wording. The overloads let differently typed results of the two
// paths be compared.
std::string show(const result<std::pair<BlsPubkey, std::vector<std::uint8_t>>, MessageError>& r) {
  if (!r) return "error:" + r.error().message;
  return test_util::to_hex(r->first.bytes) + "/" + test_util::to_hex(r->second);
}
std::string show(const result<bls_reference::KeyOutputs, MessageError>& r) {
  if (!r) return "error:" + r.error().message;
  return test_util::to_hex(r->key.bytes) + "/" + test_util::to_hex(r->expanded);
}
std::string show(const result<bls_reference::SignatureOutputs, MessageError>& r) {
  if (!r) return "error:" + r.error().message;
  return test_util::to_hex(r->signature.bytes) + "/" + test_util::to_hex(r->expanded);
}

// The signature half of the repository's step on the fast path.
result<bls_reference::SignatureOutputs, MessageError> fast_signature_texts(std::span<const std::string> texts) {
  // All texts are decoded before any point is added, as in the reference, so both report a bad
  // text ahead of a bad point.
  std::vector<BlsSignature> signatures;
  for (const std::string& t : texts) {
    auto s = decode_bls_signature(t);
    if (!s) return s.error();
    signatures.push_back(*s);
  }
  const auto sum = aggregate_signatures(signatures);
  if (!sum) return sum.error();
  const auto expanded = expand_evm_signature(*sum);
  if (!expanded) return expanded.error();
  return bls_reference::SignatureOutputs{*sum, *expanded};
}

// The signing flow's path: each key text through a cache of verified keys (errors remembered
// too), shared by every case, then the aggregation of what it returns.
result<std::pair<BlsPubkey, std::vector<std::uint8_t>>, MessageError> cached_key_texts(
    std::span<const std::string> texts) {
  std::vector<PreparedKey> keys;
  for (const std::string& t : texts) {
    // Being static, the cache keeps what earlier lists and tests put in it, so an answer must not
    // depend on whether its text was seen before.
    static KeyCache cache;
    auto k = cache.get(t);
    if (k.error) return *k.error;
    keys.push_back(k.prepared);
  }
  auto r = aggregate_pubkeys_with_evm(std::span<const PreparedKey>(keys));
  if (!r) return r.error();
  return std::pair{r->first, std::vector<std::uint8_t>(r->second.bytes.begin(), r->second.bytes.end())};
}

template <class T>
std::vector<std::string> texts_of(const std::vector<T>& list) {
  std::vector<std::string> texts;
  for (const T& v : list) texts.push_back(v.to_base58());
  return texts;
}

// Compares the paths first on bytes, then on texts, where the reference string is the expected
// value for the direct run and both cached runs. A failed ASSERT leaves only this helper, so the
// caller goes on with its next list.
void expect_same_keys(const std::vector<BlsPubkey>& keys, const std::string& label) {
  const auto fast = aggregate_pubkey_points(keys);
  const auto literal = bls_reference::aggregate_pubkeys(keys);
  // Must hold before the branches below, since they read the value or the error of both results on
  // the strength of the fast one alone.
  ASSERT_EQ(fast.has_value(), literal.has_value()) << label;
  if (fast) {
    EXPECT_EQ(fast->bytes, literal->bytes) << label;
  } else {
    EXPECT_EQ(fast.error(), literal.error()) << label;
  }
  const auto texts = texts_of(keys);
  const auto expected = show(bls_reference::aggregate_key_texts(texts));
  EXPECT_EQ(show(aggregate_evm_pubkeys(texts)), expected) << label;
  // Cached: the first pass may decode, the second only remembers.
  EXPECT_EQ(show(cached_key_texts(texts)), expected) << label << " (cache)";
  EXPECT_EQ(show(cached_key_texts(texts)), expected) << label << " (cache, again)";
}

void expect_same_signatures(const std::vector<BlsSignature>& signatures, const std::string& label) {
  const auto fast = aggregate_signature_points(signatures);
  const auto literal = bls_reference::aggregate_signatures(signatures);
  ASSERT_EQ(fast.has_value(), literal.has_value()) << label;
  if (fast) {
    EXPECT_EQ(fast->bytes, literal->bytes) << label;
  } else {
    EXPECT_EQ(fast.error(), literal.error()) << label;
  }
  const auto texts = texts_of(signatures);
  EXPECT_EQ(show(fast_signature_texts(texts)), show(bls_reference::aggregate_signature_texts(texts))) << label;
}

struct KeyPool {
  explicit KeyPool(test_util::Rng& rng) {
    for (int i = 0; i < 4; ++i) {
      valid.push_back(fixtures::random_key(rng));
      valid.push_back(negated(valid.back()));
    }
    BlsPubkey non_canonical;  // x.c0 = 2^256 - 1
    // Bytes 32 to 63 hold x.c0, and bytes 0 to 31 hold x.c1 with the flags, so this pushes only c0
    // out of range and sets no flag.
    std::fill(non_canonical.bytes.begin() + 32, non_canonical.bytes.end(), 0xff);
    BlsPubkey both_flags = valid[0];
    // The rest of the key is valid, so the pair of flags is the only reason to refuse it.
    both_flags.bytes[0] |= 0xC0;
    BlsPubkey flag_with_x = fixtures::infinity_flag_form<BlsPubkey>();
    flag_with_x.bytes[63] = 1;
    // The entries fail at different stages: no_point_key has no root and stops at decompression,
    // whereas non_subgroup_key decompresses and fails only the order test.
    invalid = {BlsPubkey{},
               fixtures::infinity_flag_form<BlsPubkey>(),
               flag_with_x,
               fixtures::non_subgroup_key(rng),
               fixtures::no_point_key(rng),
               non_canonical,
               both_flags};
  }
  // Four pairs, each key at an even index with its negation right after it; KeyEdgeCases relies on
  // this when it takes entries 2 and 3 as B and -B.
  std::vector<BlsPubkey> valid;
  std::vector<BlsPubkey> invalid;
};

TEST(Reference, KeyEdgeCases) {
  test_util::Rng rng(61);
  const KeyPool pool(rng);
  const BlsPubkey& A = pool.valid[0];
  const BlsPubkey& B = pool.valid[2];
  const BlsPubkey negB = pool.valid[3];
  // The lists differ in where the running sum meets the identity. A, A, -A, -A runs through 2A and
  // A and meets it at the last step, while A, -A, -A meets it with a key still to add, which must
  // fail.
  std::vector<std::pair<std::string, std::vector<BlsPubkey>>> lists = {
      {"empty", {}},
      {"B -B", {B, negB}},
      {"B -B A", {B, negB, A}},
      {"A B -B", {A, B, negB}},
      {"A A", {A, A}},
      {"A A -A -A", {A, A, negated(A), negated(A)}},
      {"A -A -A", {A, negated(A), negated(A)}},
      {"A B -B -A", {A, B, negB, negated(A)}},
  };
  for (std::size_t i = 0; i < pool.invalid.size(); ++i) {
    const BlsPubkey& bad = pool.invalid[i];
    const std::string n = "invalid#" + std::to_string(i);
    // A lone key takes the separate validation, as no addition would test it. The other three
    // lists make the bad key the left operand, the right operand and both.
    lists.push_back({n + " alone", {bad}});
    lists.push_back({n + " first", {bad, A}});
    lists.push_back({n + " last", {A, B, bad}});
    lists.push_back({n + " twice", {bad, bad}});
  }
  for (const BlsPubkey& k : pool.valid) lists.push_back({"valid alone", {k}});
  for (const auto& [label, keys] : lists) expect_same_keys(keys, label);
}

TEST(Reference, RandomKeyLists) {
  test_util::Rng rng(62);
  const KeyPool pool(rng);
  int succeeded = 0;
  for (int i = 0; i < 60; ++i) {
    // One to six keys; the empty list is left to the edge cases.
    std::vector<BlsPubkey> keys(1 + rng.u64() % 6);
    for (BlsPubkey& k : keys) {
      // Mostly valid keys and their negations (so sums reach the identity), some invalid ones.
      k = rng.u64() % 8 == 0 ? pool.invalid[rng.u64() % pool.invalid.size()] : pool.valid[rng.u64() % pool.valid.size()];
    }
    expect_same_keys(keys, "random list #" + std::to_string(i));
    succeeded += aggregate_pubkey_points(keys).has_value() ? 1 : 0;
  }
  // Keeps the test from passing on shared errors alone. With one key in eight drawn from the
  // invalid ones, even a list of six is all valid with probability (7/8)^6, about 0.45, so well
  // over 15 of the 60 lists should aggregate.
  EXPECT_GT(succeeded, 15);
}

TEST(Reference, SignatureLists) {
  test_util::Rng rng(63);
  std::vector<BlsSignature> valid;
  for (int i = 0; i < 4; ++i) {
    valid.push_back(fixtures::random_signature(rng));
    valid.push_back(negated(valid.back()));
  }
  BlsSignature flag_with_x = fixtures::infinity_flag_form<BlsSignature>();
  flag_with_x.bytes[31] = 9;
  BlsSignature non_canonical;
  // 0x3f leaves both flag bits clear, and an x starting 0x3f3f is above p, which starts 0x3064, so
  // the range of x is what gets tested.
  non_canonical.bytes.fill(0x3f);
  // Not all of these are errors: the all-zero signature decompresses to the identity and adds as a
  // neutral element, unlike an all-zero key.
  const std::vector<BlsSignature> special = {BlsSignature{}, fixtures::infinity_flag_form<BlsSignature>(), flag_with_x,
                                             fixtures::no_point_signature(rng), non_canonical};
  expect_same_signatures({}, "empty");
  for (const BlsSignature& s : special) {
    expect_same_signatures({s}, "special alone");
    // Places the element between valid ones, so it is first a right operand and its sum must then
    // carry on.
    expect_same_signatures({valid[0], s, valid[2]}, "special inside");
  }
  for (int i = 0; i < 60; ++i) {
    std::vector<BlsSignature> list(1 + rng.u64() % 6);
    for (BlsSignature& s : list) {
      s = rng.u64() % 8 == 0 ? special[rng.u64() % special.size()] : valid[rng.u64() % valid.size()];
    }
    expect_same_signatures(list, "random list #" + std::to_string(i));
  }
}

// Arbitrary bytes: most fail somewhere, a few decode (x below p, a root exists); both paths
// must agree on each, and nothing may crash.
TEST(Reference, ArbitraryBytes) {
  test_util::Rng rng(65);
  for (int i = 0; i < 200; ++i) {
    std::vector<BlsPubkey> keys(1 + rng.u64() % 3);
    for (BlsPubkey& k : keys) {
      k.bytes = rng.bytes<64>();
      // 0x9F keeps the sign flag in bit 7 and clears bits 6 and 5, so the top byte of x.c1 is at
      // most 0x1F, below the 0x30 that p starts with. Byte 32 carries no flags, so there all three
      // top bits are cleared.
      if (rng.u64() % 2) k.bytes[0] &= 0x9F;  // clear the infinity flag and x's top bits: x.c1 < p
      if (rng.u64() % 2) k.bytes[32] &= 0x1F;  // x.c0 < p
    }
    expect_same_keys(keys, "arbitrary keys #" + std::to_string(i));
    std::vector<BlsSignature> signatures(1 + rng.u64() % 3);
    for (BlsSignature& s : signatures) {
      s.bytes = rng.bytes<32>();
      if (rng.u64() % 2) s.bytes[0] &= 0x9F;
    }
    expect_same_signatures(signatures, "arbitrary signatures #" + std::to_string(i));
    const G2Point a{rng.bytes<128>()}, b{rng.bytes<128>()};
    // Two empty optionals compare equal, so a refusal by both counts as agreement.
    EXPECT_EQ(G2Point::checked_add(a, b), bls_reference::g2_checked_add(a, b));
  }
}

// Texts that are not keys at all: the first bad text decides, with the decoder's text.
TEST(Reference, BadTexts) {
  test_util::Rng rng(64);
  const std::string good = fixtures::random_key(rng).to_base58();
  // The character 0 is outside the Base58 alphabet, and so are the two bytes of the UTF-8 letter.
  // The other bad texts miss on length: 44 ones decode to 44 zero bytes, and 80 characters carry
  // at most about 58 bytes of the 64 needed.
  const std::vector<std::vector<std::string>> lists = {
      {good, "0"},
      {"", good},
      {good, good + "\xc3\xa9", "0"},
      {good, std::string(100, 'z')},
      {std::string(44, '1')},
      {good, good.substr(0, 80)},
  };
  for (const auto& texts : lists) {
    EXPECT_EQ(show(aggregate_evm_pubkeys(texts)), show(bls_reference::aggregate_key_texts(texts)));
    // The second pass meets texts already looked up in the first, so a remembered error must read
    // the same as a fresh one.
    for (int pass = 0; pass < 2; ++pass)
      EXPECT_EQ(show(cached_key_texts(texts)), show(bls_reference::aggregate_key_texts(texts))) << "cache pass " << pass;
    // For the signature decoders even the good key is a bad text, since it decodes to 64 bytes and
    // not 32.
    EXPECT_EQ(show(fast_signature_texts(texts)), show(bls_reference::aggregate_signature_texts(texts)));
  }
}

}  // namespace
