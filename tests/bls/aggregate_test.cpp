// Aggregation and the EVM forms through the service functions: every listed edge case, the
// message texts, and the oracle's aggregates.
#include <gtest/gtest.h>

#include "bls/base58.hpp"
#include "bls/messages.hpp"
#include "fixtures.hpp"

namespace {

using namespace bls;
using fixtures::negated;

// Puts success and failure into one string so that a case table needs a single expected column.
// The two cannot be confused: 'r' and 'o' are not hex digits, so no hex text starts with "error:".
std::string outcome(const result<BlsPubkey, MessageError>& r) {
  return r ? test_util::to_hex(r->bytes) : "error:" + r.error().message;
}
std::string outcome(const result<BlsSignature, MessageError>& r) {
  return r ? test_util::to_hex(r->bytes) : "error:" + r.error().message;
}

const std::string kInvalidPublicKey = "error:Failed to aggregate pubkeys: InvalidPublicKey";
const std::string kInvalidSignature = "error:Failed to aggregate signatures: InvalidSignature";

// GoogleTest builds a new fixture object for every TEST_F, so each test starts with the same keys
// and signatures, whatever ran before it.
class Aggregation : public ::testing::Test {
 protected:
  // Must stay the first member: initializers run in declaration order and the ones below draw from
  // it. A new drawing member placed between them changes the values of those after it.
  test_util::Rng rng{51};
  BlsPubkey A = fixtures::random_key(rng);
  BlsPubkey B = fixtures::random_key(rng);
  BlsPubkey N = fixtures::non_subgroup_key(rng);
  BlsPubkey X = fixtures::no_point_key(rng);
  // 64 zero bytes. They are refused as an input key, though the same bytes are the expected output
  // when a sum ends at the identity.
  BlsPubkey Z{};
  BlsPubkey F = fixtures::infinity_flag_form<BlsPubkey>();
  BlsSignature S = fixtures::random_signature(rng);
  BlsSignature T = fixtures::random_signature(rng);

  static std::string hex(const BlsPubkey& k) { return test_util::to_hex(k.bytes); }
  // The reference sum, taken one mixed addition at a time from the identity. The decoded point is
  // dereferenced unchecked, so pass only keys that decode: A, B and their negations, never X.
  static std::string sum_hex(std::initializer_list<BlsPubkey> keys) {
    bn254::G2 sum = bn254::G2::identity();
    for (const BlsPubkey& k : keys) sum = sum.add_mixed(*bn254::g2_decode_compressed(k.bytes));
    return test_util::to_hex(bn254::g2_encode_compressed(sum.to_affine()));
  }
};

// Runs each list through aggregate_pubkeys and aggregate_pubkeys_with_evm and holds both to the
// same expected text, errors included.
TEST_F(Aggregation, KeyListRules) {
  struct Case {
    const char* name;
    std::vector<BlsPubkey> keys;
    std::string expected;
  };
  // 128 hex digits, which is 64 bytes.
  const std::string zeros64(128, '0');
  // Order matters although addition commutes. B, -B, A is at the identity after two keys and is
  // refused at the third; A, B, -B goes from A to A + B and back to A, and passes. The bad keys
  // stand alone, first and later in a list because a check on just one of these positions would
  // let the others through.
  const Case cases[] = {
      {"empty", {}, kInvalidPublicKey},
      {"one key is itself", {A}, hex(A)},
      {"two keys", {A, B}, sum_hex({A, B})},
      {"B, -B reach the identity", {B, negated(B)}, zeros64},
      {"B, -B, A: identity cannot be an operand", {B, negated(B), A}, kInvalidPublicKey},
      {"A, B, -B", {A, B, negated(B)}, hex(A)},
      {"A, A doubles", {A, A}, sum_hex({A, A})},
      {"zero key alone", {Z}, kInvalidPublicKey},
      {"zero key in a list", {A, Z}, kInvalidPublicKey},
      {"zero key first", {Z, A}, kInvalidPublicKey},
      {"infinity flag alone is not a key", {F}, kInvalidPublicKey},
      {"infinity flag in a list", {A, F}, kInvalidPublicKey},
      {"no twist point alone", {X}, kInvalidPublicKey},
      {"no twist point in a list", {A, X}, kInvalidPublicKey},
      {"outside the subgroup alone", {N}, kInvalidPublicKey},
      {"outside the subgroup in a list", {A, N}, kInvalidPublicKey},
      {"outside the subgroup first", {N, A}, kInvalidPublicKey},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(aggregate_pubkeys(c.keys)), c.expected) << c.name;
    // The combined path returns the same key, and the decompressed aggregate as its EVM form.
    const auto both = aggregate_pubkeys_with_evm(c.keys);
    // rfind with position 0 only tests for a prefix, so a nonzero result, npos included, means the
    // case expects a key. This is an ASSERT because the branches below read the value or the
    // error.
    ASSERT_EQ(both.has_value(), c.expected.rfind("error:", 0) != 0) << c.name;
    if (both) {
      EXPECT_EQ(hex(both->first), c.expected) << c.name;
      // The point is recomputed from the returned key, so the two halves of the pair cannot drift
      // apart, not even for B, -B, where the key is all zeros.
      EXPECT_EQ(both->second, G2Point::try_from(both->first.to_compressed()).value()) << c.name;
    } else {
      EXPECT_EQ("error:" + both.error().message, c.expected) << c.name;
    }
  }
}

// Prepared keys: the sum is remembered per thread with the keys it was taken over. A sequence
// that repeats, changes, reorders, extends and breaks the list gives, at every step, what a
// fresh sum gives.
TEST_F(Aggregation, RememberedKeySumFollowsEveryChangeOfTheList) {
  // Local rather than a fixture member, so the draws behind the fixture's own values stay as they
  // are.
  const BlsPubkey C = fixtures::random_key(rng);
  const BlsPubkey negB = negated(B);
  struct Step {
    const char* name;
    std::vector<BlsPubkey> keys;
  };
  // The order of the steps is the test, since each one meets what the earlier ones left behind on
  // this thread. A, N, C fails and A, B, C must then still give its sum; C, B, A has the keys of a
  // known list in another order; C, B, A, A has the list before it as a prefix; C, B must come out
  // the same before and after the failing N, B.
  const Step steps[] = {
      {"A B C", {A, B, C}},     {"A B C again", {A, B, C}}, {"one key changed", {A, N, C}},
      {"A B C once more", {A, B, C}}, {"one key replaced", {A, B, A}}, {"reordered", {C, B, A}},
      {"extended", {C, B, A, A}}, {"sum reaches the identity", {B, negB, A}}, {"shortened", {C, B}},
      {"first key outside the subgroup", {N, B}}, {"C B again", {C, B}},
  };
  for (const Step& step : steps) {
    // Lives for one step only, and a later step's vector may get the same memory for other keys. A
    // remembered sum therefore has to be tied to the contents of the keys, not to their address.
    std::vector<PreparedKey> prepared;
    for (const BlsPubkey& k : step.keys) prepared.push_back(prepare_key(k));
    const auto fresh = aggregate_prepared_keys(prepared);
    // The explicit span selects the overload for prepared keys.
    const auto got = aggregate_pubkeys_with_evm(std::span<const PreparedKey>(prepared));
    ASSERT_EQ(got.has_value(), fresh.has_value()) << step.name;
    if (got) {
      EXPECT_EQ(got->first.bytes, fresh->key.bytes) << step.name;
      EXPECT_EQ(got->second, fresh->point) << step.name;
    } else {
      EXPECT_EQ("error:" + got.error().message, kInvalidPublicKey) << step.name;
    }
  }
}

// Signatures follow other rules than keys: the identity is accepted as an input and in the middle
// of a sum, so of these cases only an empty list and an undecodable signature fail.
TEST_F(Aggregation, SignatureListRules) {
  struct Case {
    const char* name;
    std::vector<BlsSignature> signatures;
    std::string expected;
  };
  // Hides the fixture's sum_hex, which adds keys in G2; this one adds signatures in G1. It too
  // needs input that decodes.
  const auto sum_hex = [](std::initializer_list<BlsSignature> list) {
    bn254::G1 sum = bn254::G1::identity();
    for (const BlsSignature& s : list) sum = sum.add_mixed(*bn254::g1_decode_compressed(s.bytes));
    return test_util::to_hex(bn254::g1_encode_compressed(sum.to_affine()));
  };
  const std::string zeros32(64, '0');
  const BlsSignature flag = fixtures::infinity_flag_form<BlsSignature>();
  // The infinity flag alone comes back as 32 zero bytes, so even a single signature is not echoed
  // byte for byte: both spellings of the identity end in one form.
  const Case cases[] = {
      {"empty", {}, kInvalidSignature},
      {"one signature is itself", {S}, test_util::to_hex(S.bytes)},
      {"S, T", {S, T}, sum_hex({S, T})},
      {"S, S doubles", {S, S}, sum_hex({S, S})},
      {"S, -S", {S, negated(S)}, zeros32},
      {"S, -S, T: the identity is a valid operand", {S, negated(S), T}, test_util::to_hex(T.bytes)},
      {"zero signature leaves the sum unchanged", {S, BlsSignature{}, T}, sum_hex({S, T})},
      {"zero signature alone", {BlsSignature{}}, zeros32},
      {"infinity flag alone", {flag}, zeros32},
      {"infinity flag in a list", {flag, S}, test_util::to_hex(S.bytes)},
      {"no G1 point", {S, fixtures::no_point_signature(rng)}, kInvalidSignature},
  };
  for (const Case& c : cases) {
    const auto r = aggregate_signatures(c.signatures);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    if (r) {
      // The expanded signature compresses back to the aggregate.
      const auto expanded = expand_evm_signature(*r);
      ASSERT_TRUE(expanded.has_value());
      EXPECT_EQ(bn254::alt_bn128_g1_compress(*expanded).value(), r->bytes) << c.name;
    }
  }
  // The identity has no affine coordinates, so its expanded form is fixed by convention: 64 zero
  // bytes instead of an error.
  const auto zero_expanded = expand_evm_signature(BlsSignature{});
  EXPECT_EQ(*zero_expanded, std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(expand_evm_signature(fixtures::no_point_signature(rng)).error().message,
            "Failed to convert to G1Point: G1PointDecompressionError");
}

// prepare_signatures (the decompressions batched) and the sum of the prepared signatures against
// one signature at a time and a running Jacobian sum, on both field paths: pairs that double or
// cancel in the first round of the pairwise sum or in a later one, identities, undecodable forms
// anywhere in the list, and lengths around the batched square roots' groups of four and twelve
// and the decoding's chunks of 96.
TEST_F(Aggregation, BatchedDecodingAndSumAgreeWithOneAtATime) {
  // A third point, needed to delay the doubling to round three. In S, T, U, T, S, T, U, T the
  // first round gives S+T, U+T, S+T, U+T, the second gives S+U+2T twice, and only the third adds
  // equal points. With S and T alone, S, T, S, T already doubles in round two.
  const BlsSignature U = fixtures::random_signature(rng);
  const BlsSignature zero{};
  const BlsSignature flag = fixtures::infinity_flag_form<BlsSignature>();
  const BlsSignature no_point = fixtures::no_point_signature(rng);
  BlsSignature both_flags = S;
  both_flags.bytes[0] |= bn254::kGreaterRootFlag | bn254::kInfinityFlag;
  // p itself, no flags set.
  const BlsSignature x_is_p{test_util::hex_array<32>("30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47")};
  // Every call draws new signatures from the fixture's rng, so two calls with the same n give
  // different lists.
  const auto distinct = [&](std::size_t n) {
    std::vector<BlsSignature> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(fixtures::random_signature(rng));
    return v;
  };
  // Inserts before index at, so the list grows by one. With 12 signatures and at = 12 the bad one
  // is last of 13; at = 6 falls in the second group of four (4 to 7); at = 95 and 96 are the two
  // sides of the first chunk's end.
  const auto with = [](std::vector<BlsSignature> v, std::size_t at, const BlsSignature& s) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), s);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<BlsSignature> signatures;
  };
  // Drawn once and kept, because the negations below must belong to these same points; a second
  // distinct(13) would not cancel.
  const std::vector<BlsSignature> d13 = distinct(13);
  std::vector<BlsSignature> d13_negated = d13;
  for (const BlsSignature& s : d13) d13_negated.push_back(negated(s));
  // No expected column: the loop below works out each answer by decoding one signature at a time.
  // The lengths sit on or just past a boundary: 13 is 12 + 1, 25 is 2 * 12 + 1, 100 is 96 + 4 and
  // 192 is exactly two chunks.
  const Case cases[] = {
      {"one", {S}},
      {"two", {S, T}},
      {"a pair that doubles", {S, S}},
      {"a pair that cancels", {S, negated(S)}},
      {"cancelled pair, then a point", {S, negated(S), T}},
      {"three equal", {S, S, S}},
      {"doubling in the second round", {S, T, S, T}},
      {"cancelling in the second round", {S, T, negated(S), negated(T)}},
      {"doubling in the third round", {S, T, U, T, S, T, U, T}},
      {"identities among points", {zero, S, flag, T, zero}},
      {"identities only", {zero, flag}},
      {"a list and its negation sum to the identity", d13_negated},
      {"3 distinct", distinct(3)},
      {"4 distinct", distinct(4)},
      {"5 distinct", distinct(5)},
      {"12 distinct", distinct(12)},
      {"13 distinct", distinct(13)},
      {"25 distinct", distinct(25)},
      {"100 distinct", distinct(100)},
      {"192 distinct", distinct(192)},
      {"no point, first", with(distinct(12), 0, no_point)},
      {"no point, in the second group", with(distinct(12), 6, no_point)},
      {"no point, last of 13", with(distinct(12), 12, no_point)},
      {"no point, first of the second chunk", with(distinct(100), 96, no_point)},
      {"no point, last of the first chunk", with(distinct(100), 95, no_point)},
      {"both flags", with(distinct(4), 2, both_flags)},
      {"x not below p", with(distinct(4), 1, x_is_p)},
  };
  // The switch is global to the field code, so the setting found is saved here and put back after
  // the cases.
  for (const bool fast : {true, false}) {
    const bool before = bn254::fp_fast_path_active();
    bn254::fp_set_fast_path(fast);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (fast ? ", fast path" : ", portable path"));
      // Sized once, before any address is taken: growing the vector later would leave the
      // collected pointers dangling.
      std::vector<PreparedSignature> prepared(c.signatures.size());
      std::vector<PreparedSignature*> pointers;
      for (std::size_t i = 0; i < c.signatures.size(); ++i) {
        prepared[i].signature = c.signatures[i];
        pointers.push_back(&prepared[i]);
      }
      prepare_signatures(pointers);
      // Empty means that some signature did not decode. Once reset it stays empty, since later
      // points are added only while it holds a value; one bad element fails the whole list
      // wherever it stands. An identity is a decoded point and does not reset it.
      std::optional<bn254::G1> sum = bn254::G1::identity();
      for (std::size_t i = 0; i < c.signatures.size(); ++i) {
        const PreparedSignature one = prepare_signature(c.signatures[i]);
        // Compares optionals, so the batch must also fail on exactly the elements that fail alone,
        // and a bad one must not disturb its neighbours in the group.
        EXPECT_EQ(prepared[i].point, one.point) << "element " << i;
        if (!one.point) sum.reset();
        else if (sum) sum = sum->add_mixed(*one.point);
      }
      const std::string expected =
          sum ? test_util::to_hex(bn254::g1_encode_compressed(sum->to_affine())) : kInvalidSignature;
      EXPECT_EQ(outcome(aggregate_signatures(std::span<const PreparedSignature>(prepared))), expected);
    }
    // Reached only because the loop above uses EXPECT. A failing ASSERT there would return from
    // the test and leave the changed path on for the tests that follow.
    bn254::fp_set_fast_path(before);
  }
}

TEST_F(Aggregation, DecodingTexts) {
  // One byte off the right lengths: a signature has 32 bytes and a key 64.
  const std::string sig33 = base58_encode(std::vector<std::uint8_t>(33, 5));
  const std::string key63 = base58_encode(std::vector<std::uint8_t>(63, 5));
  const std::string key65 = base58_encode(std::vector<std::uint8_t>(65, 5));
  // A bad character is reported ahead of the length: "0" is also too short, yet the text names the
  // character. Decoding checks characters and length, not the point, so 64 ones decode to 64 zero
  // bytes here and are refused only when aggregated.
  const std::pair<std::string, std::string> key_cases[] = {
      {"0", "error:provided string contained invalid character '0' at byte 0"},
      {"", "error:Failed to decode BLS pubkey: could not convert slice to array"},
      {key63, "error:Failed to decode BLS pubkey: could not convert slice to array"},
      {key65, "error:Failed to decode BLS pubkey: could not convert slice to array"},
      {A.to_base58() + "\xc3\xa9", "error:provided string contained non-ascii character starting at byte " +
                                       std::to_string(A.to_base58().size())},
      {A.to_base58(), hex(A)},
      {std::string(64, '1'), std::string(128, '0')},
  };
  for (const auto& [text, expected] : key_cases) EXPECT_EQ(outcome(decode_bls_pubkey(text)), expected) << text;

  // The same order of checks as for keys, but a wrong length has its own wording.
  const std::pair<std::string, std::string> sig_cases[] = {
      {"I", "error:provided string contained invalid character 'I' at byte 0"},
      {"", "error:Failed to decode BLS signature: InvalidLength"},
      {sig33, "error:Failed to decode BLS signature: InvalidLength"},
      {S.to_base58(), test_util::to_hex(S.bytes)},
  };
  for (const auto& [text, expected] : sig_cases) EXPECT_EQ(outcome(decode_bls_signature(text)), expected) << text;
}

TEST_F(Aggregation, EvmPubkeysFromTexts) {
  const std::vector<std::string> texts = {A.to_base58(), B.to_base58()};
  const auto r = aggregate_evm_pubkeys(texts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(hex(r->first), sum_hex({A, B}));
  // Uncompressed G2: two coordinates of two 32-byte field elements each.
  EXPECT_EQ(r->second.size(), 128u);
  const auto point = G2Point::try_from(r->first.to_compressed())->bytes;
  EXPECT_EQ(std::vector<std::uint8_t>(point.begin(), point.end()), r->second);
  // First failure, unchanged, in list order.
  const std::vector<std::string> bad = {A.to_base58(), "0abc", "", N.to_base58()};
  // Three entries of the list are bad: a character at index 1, the length at index 2 and the
  // subgroup at index 3. The first is reported, without the "Failed to aggregate" prefix, as it
  // comes from decoding.
  EXPECT_EQ(aggregate_evm_pubkeys(bad).error().message, "provided string contained invalid character '0' at byte 0");
  // N is well-formed base58 of 64 bytes, so it passes decoding and fails in the aggregation, which
  // adds the prefix.
  const std::vector<std::string> outside = {A.to_base58(), N.to_base58()};
  EXPECT_EQ(aggregate_evm_pubkeys(outside).error().message, "Failed to aggregate pubkeys: InvalidPublicKey");
  EXPECT_EQ(aggregate_evm_pubkeys({}).error().message, "Failed to aggregate pubkeys: InvalidPublicKey");
  // 64 zero bytes are no public key, alone or not.
  const std::vector<std::string> zero = {std::string(64, '1')};
  EXPECT_EQ(aggregate_evm_pubkeys(zero).error().message, "Failed to aggregate pubkeys: InvalidPublicKey");
}

TEST(AggregationVectors, OracleAggregates) {
  const auto doc = test_util::load_json(std::string(TEST_VECTORS_DIR) + "/bn254_vectors.json");
  for (const auto& v : doc.as_object().at("key_aggregates").as_array()) {
    std::vector<std::string> texts;
    for (const auto& k : v.as_object().at("keys").as_array()) {
      // The vectors hold hex while the function under test takes base58 texts, so each key is
      // converted first.
      texts.push_back(base58_encode(test_util::from_hex(std::string(k.as_string()))));
    }
    const auto r = aggregate_evm_pubkeys(texts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(test_util::to_hex(r->first.bytes), test_util::str(v, "aggregate"));
    EXPECT_EQ(test_util::to_hex(r->second), test_util::str(v, "expanded"));
  }
  for (const auto& v : doc.as_object().at("signature_aggregates").as_array()) {
    std::vector<BlsSignature> signatures;
    for (const auto& s : v.as_object().at("signatures").as_array()) {
      // Dereferenced unchecked: the vector file must hold only signatures of 32 bytes.
      signatures.push_back(*decode_bls_signature(base58_encode(test_util::from_hex(std::string(s.as_string())))));
    }
    const auto r = aggregate_signatures(signatures);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(test_util::to_hex(r->bytes), test_util::str(v, "aggregate"));
    EXPECT_EQ(test_util::to_hex(*expand_evm_signature(*r)), test_util::str(v, "expanded"));
  }
}

}  // namespace
