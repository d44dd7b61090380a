// Differential vectors written by tests/vectors/generate.mjs with an independent implementation.
#include <gtest/gtest.h>

#include "bn254/encoding.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254;
using test_util::from_hex;
using test_util::str;
using test_util::to_hex;

// Replays recorded inputs through the byte-level functions and the point arithmetic and compares
// the results with the recorded answers. Most comparisons are made on hex text, so to_hex must
// write digits in the same case as the fixture. The tests read separate lists of one JSON
// document, which is parsed on first use and then shared unchanged.
const boost::json::value& vectors() {
  static const boost::json::value doc = test_util::load_json(std::string(TEST_VECTORS_DIR) + "/bn254_vectors.json");
  return doc;
}
const boost::json::array& list(const char* key) { return vectors().as_object().at(key).as_array(); }

G1Affine g1_point(const std::string& hex) { return *g1_decode_uncompressed_validated(test_util::hex_array<64>(hex)); }
// Only the field encoding is checked here. Points outside the subgroup must pass, because the
// subgroup test feeds them in on purpose.
G2Affine g2_point(const std::string& hex) {
  const auto b = test_util::hex_array<128>(hex);
  const auto x = Fp2::from_be_bytes(std::span(b).first<64>());
  const auto y = Fp2::from_be_bytes(std::span(b).last<64>());
  if (!x || !y) throw std::runtime_error("bad G2 vector");
  return G2Affine::from_xy(*x, *y);
}

TEST(Vectors, G1PointsCompressAndDecompress) {
  for (const auto& v : list("g1_points")) {
    const auto u = from_hex(str(v, "uncompressed"));
    const auto c = from_hex(str(v, "compressed"));
    EXPECT_EQ(to_hex(*alt_bn128_g1_compress(u)), str(v, "compressed"));
    EXPECT_EQ(to_hex(*alt_bn128_g1_decompress(c)), str(v, "uncompressed"));
    const Scalar k = Scalar::from_be_bytes(test_util::hex_array<32>(str(v, "k")));
    // Recomputes the point as k times the generator, which ties the encodings to the group
    // arithmetic and not only to each other.
    EXPECT_EQ(to_hex(g1_encode_uncompressed(G1::from_affine(g1_generator()).mul(k).to_affine())), str(v, "uncompressed"));
  }
  for (const auto& v : list("g1_no_point")) {
    // These x values have no point on the curve, so decompression has to fail with this very
    // error.
    EXPECT_EQ(alt_bn128_g1_decompress(from_hex(str(v, "compressed"))).error(), Bn254CompressionError::G1DecodeFailed);
  }
}

TEST(Vectors, G2PointsCompressAndDecompress) {
  for (const auto& v : list("g2_points")) {
    const auto u = from_hex(str(v, "uncompressed"));
    const auto c = from_hex(str(v, "compressed"));
    EXPECT_EQ(to_hex(*alt_bn128_g2_compress(u)), str(v, "compressed"));
    EXPECT_EQ(to_hex(*alt_bn128_g2_decompress(c)), str(v, "uncompressed"));
    const Scalar k = Scalar::from_be_bytes(test_util::hex_array<32>(str(v, "k")));
    EXPECT_EQ(to_hex(g2_encode_uncompressed(G2::from_affine(g2_generator()).mul(k).to_affine())), str(v, "uncompressed"));
    // Every listed point is a multiple of the generator, so the subgroup check must accept it.
    EXPECT_TRUE(g2_is_in_subgroup(g2_point(str(v, "uncompressed"))));
  }
  for (const auto& v : list("g2_no_point")) {
    EXPECT_EQ(alt_bn128_g2_decompress(from_hex(str(v, "compressed"))).error(), Bn254CompressionError::G2DecodeFailed);
  }
}

TEST(Vectors, TwistPointsAndSubgroupVerdicts) {
  int outside = 0;
  for (const auto& v : list("g2_twist_points")) {
    const auto u = from_hex(str(v, "uncompressed"));
    const auto c = from_hex(str(v, "compressed"));
    EXPECT_EQ(to_hex(*alt_bn128_g2_compress(u)), str(v, "compressed"));
    EXPECT_EQ(to_hex(*alt_bn128_g2_decompress(c)), str(v, "uncompressed")) << "decompression makes no subgroup check";
    const bool in = v.as_object().at("in_subgroup").as_bool();
    const G2Affine q = g2_point(str(v, "uncompressed"));
    EXPECT_EQ(g2_is_in_subgroup(q), in);
    // The check by order is a second route to the same verdict, so a mistake in the faster test
    // cannot hide behind a matching one here.
    EXPECT_EQ(g2_is_in_subgroup_by_order(q), in);
    outside += in ? 0 : 1;
  }
  // Ensures that the list holds at least five points outside the subgroup; with members alone, a
  // check that always said yes would pass.
  EXPECT_GT(outside, 4);
}

TEST(Vectors, Sums) {
  for (const auto& v : list("g1_sums")) {
    // The addition takes both points as one 128-byte input, so the two hex strings are joined
    // before decoding. This works only if the second has no 0x prefix, as from_hex strips just the
    // leading one.
    const auto in = from_hex(str(v, "a") + str(v, "b"));
    const auto sum = alt_bn128_addition(in);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(to_hex(*sum), str(v, "sum"));
  }
  for (const auto& v : list("g2_sums")) {
    const G2 a = G2::from_affine(g2_point(str(v, "a")));
    const G2Affine b = g2_point(str(v, "b"));
    EXPECT_EQ(to_hex(g2_encode_uncompressed((a + G2::from_affine(b)).to_affine())), str(v, "sum"));
    // The same sum is taken through the general and the mixed addition, which keeps its second
    // operand affine; both must encode to the recorded point.
    EXPECT_EQ(to_hex(g2_encode_uncompressed(a.add_mixed(b).to_affine())), str(v, "sum"));
  }
}

TEST(Vectors, ScalarMultiples) {
  for (const auto& v : list("g1_multiples")) {
    // The scalar is read as 32 big-endian bytes, and hex_array throws on any other length, so the
    // fixture must keep leading zeros.
    const Scalar k = Scalar::from_be_bytes(test_util::hex_array<32>(str(v, "k")));
    const G1 p = G1::from_affine(g1_point(str(v, "point")));
    EXPECT_EQ(to_hex(g1_encode_uncompressed(g1_mul(p, k).to_affine())), str(v, "product"));
  }
  for (const auto& v : list("g2_multiples")) {
    const Scalar k = Scalar::from_be_bytes(test_util::hex_array<32>(str(v, "k")));
    const G2 q = G2::from_affine(g2_point(str(v, "point")));
    EXPECT_EQ(to_hex(g2_encode_uncompressed(g2_mul(q, k).to_affine())), str(v, "product"));
  }
}

}  // namespace
