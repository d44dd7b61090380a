// Point, key and address types: conversions, additions, text forms and error names.
#include <gtest/gtest.h>

#include <sstream>

#include "bls/base58.hpp"
#include "bls/types.hpp"
#include "fixtures.hpp"
#include "reference_aggregate.hpp"

namespace {

using namespace bls;

TEST(Types, TextForms) {
  // Base58 writes each leading zero byte as a 1, so an all-zero value has as many characters as
  // bytes.
  EXPECT_EQ(BlsPubkey{}.to_base58(), std::string(64, '1'));
  EXPECT_EQ(Pubkey{}.to_base58(), std::string(32, '1'));
  std::ostringstream os;
  os << BlsPubkey{} << '|' << Pubkey{};
  EXPECT_EQ(os.str(), std::string(64, '1') + "|" + std::string(32, '1'));

  test_util::Rng rng(41);
  for (int i = 0; i < 50; ++i) {
    const Pubkey k{rng.bytes<32>()};
    const std::string text = k.to_base58();
    // A Base58 character carries about 5.858 bits, so 256 bits need at most 44 characters, and the
    // 512 bits of a BLS key at most 88.
    EXPECT_LE(text.size(), 44u);
    const auto back = Pubkey::from_base58(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
    EXPECT_EQ(back->to_base58(), text);
    EXPECT_LE(BlsPubkey{rng.bytes<64>()}.to_base58().size(), 88u);
  }
}

TEST(Types, PubkeyParsingRejectsEverythingButThirtyTwoBytes) {
  // The greatest 32-byte value has a text of full length, so one more character on either end is
  // already too much.
  const std::string valid = Pubkey{test_util::hex_array<32>(std::string(64, 'f'))}.to_base58();  // 44 characters
  ASSERT_EQ(valid.size(), 44u);
  const std::string rejected[] = {
      "",
      valid + "1",                                   // 45 characters
      "1" + valid,                                   // 33 bytes
      valid.substr(0, 40),                           // 30 bytes
      base58_encode(std::vector<std::uint8_t>(33)),  // 33 zero bytes
      base58_encode(std::vector<std::uint8_t>(31, 7)),
      "0" + valid.substr(1),
      valid.substr(0, 43) + "O",
      valid.substr(0, 43) + "I",
      valid.substr(0, 43) + "l",
      valid.substr(0, 20) + "\xc3\xa9" + valid.substr(22),
  };
  for (const std::string& text : rejected) EXPECT_FALSE(Pubkey::from_base58(text).has_value()) << text;
  EXPECT_TRUE(Pubkey::from_base58(valid).has_value());
  // The other end of the range: 32 ones are a valid text, so a parser must not insist on 43 or 44
  // characters.
  EXPECT_TRUE(Pubkey::from_base58(std::string(32, '1')).has_value());
}

TEST(Types, Conversions) {
  test_util::Rng rng(42);
  // Identities.
  EXPECT_EQ(G1Point::try_from(G1CompressedPoint{}).value(), G1Point{});
  EXPECT_EQ(G1CompressedPoint::try_from(G1Point{}).value(), G1CompressedPoint{});
  // Conversion maps all zeros to all zeros in both directions, although G2 addition refuses the
  // same bytes as an operand.
  EXPECT_EQ(G2CompressedPoint::try_from(G2Point{}).value(), G2CompressedPoint{});
  EXPECT_EQ(G2Point::try_from(G2CompressedPoint{}).value(), G2Point{});
  // One BLSError member per direction, whatever the cause.
  EXPECT_EQ(G1Point::try_from(fixtures::no_point_signature(rng).to_compressed()).error(), BLSError::G1PointDecompressionError);
  EXPECT_EQ(G2Point::try_from(fixtures::no_point_key(rng).to_compressed()).error(), BLSError::G2PointDecompressionError);
  G1Point bad_g1;
  // Every coordinate becomes 2^256 - 1, which is above p, so these bytes encode no point.
  bad_g1.bytes.fill(0xff);
  EXPECT_EQ(G1CompressedPoint::try_from(bad_g1).error(), BLSError::G1PointCompressionError);
  G2Point bad_g2;
  bad_g2.bytes.fill(0xff);
  EXPECT_EQ(G2CompressedPoint::try_from(bad_g2).error(), BLSError::G2PointCompressionError);
  // Signature and key views take the same bytes.
  const BlsSignature s = fixtures::random_signature(rng);
  EXPECT_EQ(s.to_compressed().bytes, s.bytes);
  const BlsPubkey k = fixtures::random_key(rng);
  EXPECT_EQ(k.to_compressed().bytes, k.bytes);
  // The round trip drops y and recovers it from x, so the bytes match only if the sign flag
  // survives.
  EXPECT_EQ(G2CompressedPoint::try_from(G2Point::try_from(k.to_compressed()).value()).value().bytes, k.bytes);
  // Reading a signature from bytes.
  EXPECT_EQ(BlsSignature::from_bytes(s.bytes).value(), s);
  // Lengths 31 and 33 are the nearest misses on either side of 32.
  EXPECT_EQ(BlsSignature::from_bytes(std::vector<std::uint8_t>(31)).error(), ParseBlsSignatureError::InvalidLength);
  EXPECT_EQ(BlsSignature::from_bytes(std::vector<std::uint8_t>(33)).error(), ParseBlsSignatureError::InvalidLength);
}

G1Point g1_point(const BlsSignature& s) { return G1Point::try_from(s.to_compressed()).value(); }
// Decompression does not test the order, so this also builds points outside the subgroup, as
// G2CheckedAdd needs. A failed conversion throws from value().
G2Point g2_point(const BlsPubkey& k) { return G2Point::try_from(k.to_compressed()).value(); }

TEST(Types, G1CheckedAdd) {
  test_util::Rng rng(43);
  const BlsSignature a = fixtures::random_signature(rng);
  const BlsSignature b = fixtures::random_signature(rng);
  const G1Point pa = g1_point(a);
  // For G1 the all-zero bytes are the neutral element on either side, and also the form in which a
  // sum of opposites comes back.
  EXPECT_EQ(G1Point::checked_add(pa, G1Point{}), pa);
  EXPECT_EQ(G1Point::checked_add(G1Point{}, pa), pa);
  EXPECT_EQ(G1Point::checked_add(pa, g1_point(fixtures::negated(a))), G1Point{});
  // Built from the bn254 curve arithmetic directly, so the expected bytes do not pass through
  // checked_add.
  const auto expected = bn254::g1_encode_uncompressed(
      (bn254::G1::from_affine(*bn254::g1_decode_compressed(a.bytes)) +
       bn254::G1::from_affine(*bn254::g1_decode_compressed(b.bytes)))
          .to_affine());
  EXPECT_EQ(G1Point::checked_add(pa, g1_point(b))->bytes, expected);
  G1Point off_curve = pa;
  // Flips the lowest bit of y and keeps x. A given x allows only y and -y, so the point leaves the
  // curve.
  off_curve.bytes[63] ^= 1;
  EXPECT_FALSE(G1Point::checked_add(off_curve, pa).has_value());
  EXPECT_FALSE(G1Point::checked_add(pa, off_curve).has_value());
}

// The library's G2 addition against the reference (plain r*Q test), and the rules it must show.
TEST(Types, G2CheckedAdd) {
  test_util::Rng rng(44);
  const BlsPubkey a = fixtures::random_key(rng);
  const BlsPubkey b = fixtures::random_key(rng);
  const G2Point pa = g2_point(a), pb = g2_point(b);
  G2Point flag_identity;  // y's first byte carries the infinity flag
  flag_identity.bytes[64] = bn254::kInfinityFlag;
  G2Point same_x_other_y = pa;  // not on the twist; only x and y's sign are used
  // Changes the lowest bit of y and leaves its sign as it was, so compression loses the damage and
  // the true y returns from x.
  same_x_other_y.bytes[127] ^= 1;
  const G2Point outside = g2_point(fixtures::non_subgroup_key(rng));

  struct Case {
    const char* name;
    G2Point a, b;
    // No value means that the addition must be refused; both implementations are held to the same
    // entry.
    std::optional<G2Point> expected;
  };
  const auto sum_ab = bn254::g2_encode_uncompressed(
      (bn254::G2::from_affine(*bn254::g2_decode_compressed(a.bytes)) +
       bn254::G2::from_affine(*bn254::g2_decode_compressed(b.bytes)))
          .to_affine());
  // The identity has two forms that behave differently: all zeros are refused as an operand, while
  // the flag in byte 64 makes a neutral one. The sum a + (-a) comes back as zeros, so it cannot be
  // added to again. The case a + a needs the doubling branch, and its expected value comes from
  // dbl().
  const Case cases[] = {
      {"a + b", pa, pb, G2Point{sum_ab}},
      {"a + a", pa, pa, g2_point(fixtures::key_of(bn254::G2::from_affine(*bn254::g2_decode_compressed(a.bytes)).dbl().to_affine()))},
      {"a + (-a)", pa, g2_point(fixtures::negated(a)), G2Point{}},
      {"zeros + a", G2Point{}, pa, std::nullopt},
      {"a + zeros", pa, G2Point{}, std::nullopt},
      {"flag identity + a", flag_identity, pa, pa},
      {"a + flag identity", pa, flag_identity, pa},
      {"y only gives the sign", same_x_other_y, pb, G2Point{sum_ab}},
      {"outside subgroup", pa, outside, std::nullopt},
      {"outside subgroup first", outside, pa, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(G2Point::checked_add(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(bls_reference::g2_checked_add(c.a, c.b), c.expected) << c.name << " (reference)";
  }
}

TEST(Types, ErrorNamesInOrder) {
  const char* bls_error[] = {"SecretKeyError",           "AlkYD287LvzKogaz",         "AloRD925QjiSfsbb",
                             "AltBN128PairingError",     "HashToCurveError",         "BLSSigningError",
                             "BLSVerificationError",     "SerializationError",       "G1PointCompressionError",
                             "G1PointDecompressionError", "G2PointCompressionError", "G2PointDecompressionError"};
  // Casting 0 to 11 ties each name to its number, so inserting or moving an enumerator fails here
  // even if its name is right. BLSError and BlsError are separate types that differ only in case.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(to_string(static_cast<BLSError>(i)), bls_error[i]);
  const char* bls_error2[] = {"DeserializationFailed", "InvalidPublicKey", "InvalidSecretKey", "InvalidBump",
                              "InvalidSignature", "NoPublicKeys", "SecretKeyReconstructionFailed", "SerializationFailed",
                              "SigningFailed", "VerificationFailed", "Overflow"};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(to_string(static_cast<BlsError>(i)), bls_error2[i]);
  EXPECT_EQ(to_string(ParseBlsSignatureError::InvalidLength), "InvalidLength");
  EXPECT_EQ(to_string(ParseBlsSignatureError::Invalid), "Invalid");
  // All bits set means both flags are set, an invalid form, so the result holds an error and
  // value() must throw.
  EXPECT_THROW((void)G2Point::try_from(G2CompressedPoint{test_util::hex_array<64>(std::string(128, 'f'))}).value(),
               std::runtime_error);
}

}  // namespace
