// The five byte-level operations: flag rules, identity encodings, error kinds, and the EVM
// precompile vectors.
#include <gtest/gtest.h>

#include "bn254/encoding.hpp"
#include "test_util.hpp"

namespace {

using namespace bn254;
using test_util::from_hex;
using test_util::to_hex;

// Feeds byte strings to the encoding operations and compares what comes back with hex text or an
// error string. The table test goes through run, which turns each outcome into one string, so that
// successes and failures can sit in the same list. The later tests call the operations directly:
// first with random bytes of varying length, then with random compressed points, then with vectors
// read from JSON files. Each test builds its own inputs and seeds its own generator, so the tests
// share only constants and can run in any order.
enum class Op { G1Decompress, G1Compress, G2Decompress, G2Compress, Add };

// Runs one operation; returns the output as hex or "error:<kind>".
std::string run(Op op, const std::vector<std::uint8_t>& in) {
  // Generic because the operations return results of different sizes, and addition also has a
  // different error type.
  auto show = [](const auto& r) -> std::string {
    if (r) return to_hex(*r);
    // The branch is chosen at compile time, so to_string is only instantiated for the compression
    // error type. A failed addition collapses to one string, and the table therefore cannot tell
    // its causes apart.
    if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, Bn254CompressionError>) {
      return "error:" + std::string(to_string(r.error()));
    } else {
      return "error:addition";
    }
  };
  switch (op) {
    case Op::G1Decompress: return show(alt_bn128_g1_decompress(in));
    case Op::G1Compress: return show(alt_bn128_g1_compress(in));
    case Op::G2Decompress: return show(alt_bn128_g2_decompress(in));
    case Op::G2Compress: return show(alt_bn128_g2_compress(in));
    case Op::Add: return show(alt_bn128_addition(in));
  }
  // Reached only if op holds none of the listed values; without it, control would run off the end
  // of a function that must return a string.
  return "?";
}

// n counts bytes, not hex digits: zeros(31) is 62 digits, so zeros(31) + "01" is a full 32-byte
// big-endian one.
std::string zeros(std::size_t n) { return std::string(2 * n, '0'); }

// The field prime, and so the smallest value that is not canonical. Its top byte is 0x30, which
// leaves bits 0x80 (greater root) and 0x40 (infinity) free to act as flags.
const std::string kP = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47";
const std::string kPMinus2 = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
// Equal to -1 in the field, so as a y coordinate it is the greater of itself and its negation,
// while kOne is the lesser.
const std::string kPMinus1 = "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd46";
const std::string kOne = zeros(31) + "01";
const std::string kTwo = zeros(31) + "02";
const std::string kThree = zeros(31) + "03";
// EIP-197 G2 generator: x.c1, x.c0, y.c1, y.c0.
const std::string kG2x =
    "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
    "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed";
// y.c1 starts with 0x09, below half of p (about 0x18), so this is the lesser root and the
// generator compresses to kG2x with no flag set.
const std::string kG2y =
    "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
    "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";

// Both strings are hex, except that expected may instead be an "error:<kind>" string exactly as
// run builds it.
struct Case {
  const char* name;
  Op op;
  std::string in;
  std::string expected;
};

TEST(Encoding, FlagIdentityAndErrorRules) {
  const std::string g1 = kOne + kTwo;        // (1, 2)
  const std::string g1_neg = kOne + kPMinus2;  // (1, p - 2) = -(1, 2)
  // Flags are merged by hand into the first byte. "70" is 0x30 | 0x40, the infinity flag over p's
  // own top byte; "99" is 0x19 | 0x80, the greater-root flag over the first byte of kG2x.
  const Case cases[] = {
      // Lengths.
      {"g1 decompress 31 bytes", Op::G1Decompress, zeros(31), "error:WrongLength"},
      {"g1 decompress 33 bytes", Op::G1Decompress, zeros(33), "error:WrongLength"},
      {"g1 compress 65 bytes", Op::G1Compress, zeros(65), "error:WrongLength"},
      {"g2 decompress 63 bytes", Op::G2Decompress, zeros(63), "error:WrongLength"},
      {"g2 compress 129 bytes", Op::G2Compress, zeros(129), "error:WrongLength"},
      {"g2 compress empty", Op::G2Compress, "", "error:WrongLength"},
      // All-zero identities.
      {"g1 decompress zeros", Op::G1Decompress, zeros(32), zeros(64)},
      {"g1 compress zeros", Op::G1Compress, zeros(64), zeros(32)},
      {"g2 decompress zeros", Op::G2Decompress, zeros(64), zeros(128)},
      {"g2 compress zeros", Op::G2Compress, zeros(128), zeros(64)},
      // Infinity flag: x ignored but must be canonical; both flags invalid.
      {"g1 infinity flag", Op::G1Decompress, "40" + zeros(31), zeros(64)},
      {"g1 infinity flag, x = 1", Op::G1Decompress, "40" + zeros(30) + "01", zeros(64)},
      {"g1 infinity flag, x = p", Op::G1Decompress, "70" + kP.substr(2), "error:G1DecodeFailed"},
      {"g1 both flags", Op::G1Decompress, "c0" + zeros(31), "error:G1DecodeFailed"},
      {"g2 infinity flag", Op::G2Decompress, "40" + zeros(63), zeros(128)},
      {"g2 infinity flag, x.c0 = p", Op::G2Decompress, "40" + zeros(31) + kP, "error:G2DecodeFailed"},
      {"g2 both flags", Op::G2Decompress, "c0" + zeros(63), "error:G2DecodeFailed"},
      // Non-canonical x, and x with no point.
      {"g1 x = p", Op::G1Decompress, kP, "error:G1DecodeFailed"},
      {"g1 x = 0 greater root (3 has no root)", Op::G1Decompress, "80" + zeros(31), "error:G1DecodeFailed"},
      {"g2 x.c1 = p", Op::G2Decompress, kP + zeros(32), "error:G2DecodeFailed"},
      {"g2 x.c0 = p", Op::G2Decompress, zeros(31) + "01" + kP, "error:G2DecodeFailed"},
      // G1 generator and its negation, both directions.
      {"g1 compress (1, 2)", Op::G1Compress, g1, kOne},
      {"g1 compress (1, p-2)", Op::G1Compress, g1_neg, "80" + kOne.substr(2)},
      {"g1 decompress lesser", Op::G1Decompress, kOne, g1},
      {"g1 decompress greater", Op::G1Decompress, "80" + kOne.substr(2), g1_neg},
      // Flags read from y of an uncompressed input.
      {"g1 compress y infinity flag", Op::G1Compress, kPMinus1 + "40ffffff" + zeros(28), "40" + zeros(31)},
      {"g1 compress y greater flag ignored", Op::G1Compress, kOne + "80" + kTwo.substr(2), kOne},
      {"g1 compress y both flags", Op::G1Compress, kOne + "c0" + kTwo.substr(2), "error:G1EncodeFailed"},
      {"g1 compress x = p", Op::G1Compress, kP + kTwo, "error:G1EncodeFailed"},
      {"g1 compress y = p", Op::G1Compress, kOne + kP, "error:G1EncodeFailed"},
      // Not on the curve: compression only carries y's sign; decompression then finds (1, 2).
      {"g1 compress off curve (1, 3)", Op::G1Compress, kOne + kThree, kOne},
      // G2 generator and the (c1, c0) order of y; compression does not check the curve.
      {"g2 compress generator", Op::G2Compress, kG2x + kG2y, kG2x},
      {"g2 decompress generator", Op::G2Decompress, kG2x, kG2x + kG2y},
      {"g2 y.c1 lesser, y.c0 greater", Op::G2Compress, kG2x + kOne + kPMinus1, kG2x},
      {"g2 y.c1 greater, y.c0 lesser", Op::G2Compress, kG2x + kPMinus1 + kOne, "99" + kG2x.substr(2)},
      {"g2 y.c1 = 0, y.c0 greater", Op::G2Compress, kG2x + zeros(32) + kPMinus1, "99" + kG2x.substr(2)},
      {"g2 y.c1 = 0, y.c0 lesser", Op::G2Compress, kG2x + zeros(32) + kOne, kG2x},
      {"g2 compress y infinity flag", Op::G2Compress, kG2x + "40" + kG2y.substr(2), "40" + zeros(63)},
      {"g2 compress y both flags", Op::G2Compress, kG2x + "c0" + zeros(63), "error:G2EncodeFailed"},
      {"g2 compress x.c0 = p", Op::G2Compress, zeros(32) + kP + kG2y, "error:G2EncodeFailed"},
      {"g2 compress y.c0 = p", Op::G2Compress, kG2x + zeros(32) + kP, "error:G2EncodeFailed"},
      // Addition.
      {"add P + (-P)", Op::Add, g1 + g1_neg, zeros(64)},
      {"add identity + P", Op::Add, zeros(64) + g1, g1},
      {"add P only (second padded)", Op::Add, g1, g1},
      {"add P + half an operand", Op::Add, g1 + kOne, "error:addition"},  // second = (1, 0): off the curve
      {"add empty", Op::Add, "", zeros(64)},
      {"add off curve", Op::Add, kOne + kThree + g1, "error:addition"},
      {"add 129 bytes", Op::Add, g1 + g1 + "00", "error:addition"},
      {"add x = p", Op::Add, kP + kTwo, "error:addition"},
      {"add y both flags", Op::Add, kOne + "c0" + kTwo.substr(2), "error:addition"},
      {"add y infinity flag operand", Op::Add, g1 + kOne + "40" + kTwo.substr(2), g1},
      {"add y infinity flag, y = p", Op::Add, g1 + kOne + "70" + kP.substr(2), "error:addition"},
      {"add y greater flag ignored", Op::Add, kOne + "80" + kTwo.substr(2), g1},
  };
  for (const Case& c : cases) {
    // A mismatch does not stop the loop, so one run reports each failing row by name.
    EXPECT_EQ(run(c.op, from_hex(c.in)), c.expected) << c.name;
  }
}

TEST(Encoding, LengthsAroundEveryOperation) {
  test_util::Rng rng(21);
  // The range covers the accepted lengths 32, 64 and 128 with wrong lengths on both sides of each.
  for (std::size_t n = 0; n <= 200; ++n) {
    std::vector<std::uint8_t> junk(n);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng.u64());
    // Only the exact length may get past the length check; nothing may crash.
    if (n != 32) {
      // error() is read without testing for success first, which relies on a wrong length always
      // failing. Length 32 is left out because random content may decode or not.
      EXPECT_EQ(alt_bn128_g1_decompress(junk).error(), Bn254CompressionError::WrongLength);
    }
    if (n != 64) {
      EXPECT_EQ(alt_bn128_g1_compress(junk).error(), Bn254CompressionError::WrongLength);
    }
    if (n != 64) {
      EXPECT_EQ(alt_bn128_g2_decompress(junk).error(), Bn254CompressionError::WrongLength);
    }
    if (n != 128) {
      EXPECT_EQ(alt_bn128_g2_compress(junk).error(), Bn254CompressionError::WrongLength);
    }
    // Addition has no minimum length, since short input is padded with zeros. Up to 128 bytes the
    // outcome depends on the content, so only longer input has a certain result.
    if (n > 128) {
      EXPECT_FALSE(alt_bn128_addition(junk).has_value());
    }
  }
}

// Random bytes of the right length: a decompressed point always recompresses to the input
// unless the infinity flag was set, and a failure is always the operation's own decode kind.
TEST(Encoding, RandomCompressedInputsRoundTripOrFailCleanly) {
  test_util::Rng rng(22);
  int g1_ok = 0, g2_ok = 0;
  for (int i = 0; i < 400; ++i) {
    auto c1 = rng.bytes<32>();
    c1[0] &= 0xBF;  // keep the infinity flag clear, leave the greater-root flag random
    // Keeps the top bit and the low five: 0xF5 becomes 0xB5 above and 0x95 here. The largest top
    // byte left for x is 0x1F, under p's 0x30.
    c1[0] = static_cast<std::uint8_t>((c1[0] & 0x80) | (c1[0] & 0x1F));  // x mostly below p
    if (auto u = alt_bn128_g1_decompress(c1)) {
      ++g1_ok;
      // Comparing whole arrays also checks the flag bit, which compression has to work out again
      // from y.
      EXPECT_EQ(*alt_bn128_g1_compress(*u), c1);
    } else {
      EXPECT_EQ(u.error(), Bn254CompressionError::G1DecodeFailed);
    }
    auto c2 = rng.bytes<64>();
    c2[0] = static_cast<std::uint8_t>((c2[0] & 0x80) | (c2[0] & 0x1F));
    // Byte 32 is the top of x.c0, which carries no flags, so it is only cut down to stay below p.
    c2[32] &= 0x1F;
    if (auto u = alt_bn128_g2_decompress(c2)) {
      ++g2_ok;
      EXPECT_EQ(*alt_bn128_g2_compress(*u), c2);
      // Asks for the curve only, not the subgroup: a random x that has a root almost surely gives
      // a point outside the subgroup, and decompression still accepts it.
      EXPECT_TRUE(g2_is_on_curve(*g2_decode_compressed(c2)));
    } else {
      EXPECT_EQ(u.error(), Bn254CompressionError::G2DecodeFailed);
    }
  }
  // About half of all x values have a point, so some 200 of 400 should succeed. These floors stop
  // the test from passing when nearly everything fails to decode.
  EXPECT_GT(g1_ok, 100);
  EXPECT_GT(g2_ok, 100);
}

TEST(EvmVectors, G1AdditionPrecompile) {
  const auto doc = test_util::load_json(std::string(TEST_DATA_DIR) + "/evm-bn256Add.json");
  int checked = 0;
  for (const auto& v : doc.as_array()) {
    const auto input = from_hex(test_util::str(v, "Input"));
    const auto result = alt_bn128_addition(input);
    // The EVM precompile ignores bytes past 128, whereas this function rejects them, so the
    // vector's Expected output is not compared here.
    if (input.size() > 128) {
      EXPECT_FALSE(result.has_value()) << test_util::str(v, "Name") << ": inputs over 128 bytes fail here";
    } else {
      ASSERT_TRUE(result.has_value()) << test_util::str(v, "Name");
      EXPECT_EQ(to_hex(*result), test_util::str(v, "Expected")) << test_util::str(v, "Name");
    }
    ++checked;
  }
  // Pins the size of the vector file, so an empty or shortened one cannot pass unnoticed.
  EXPECT_EQ(checked, 16);
}

TEST(EvmVectors, PairingFilePointsRoundTripAndAreInTheSubgroup) {
  const auto doc = test_util::load_json(std::string(TEST_DATA_DIR) + "/evm-bn256Pairing.json");
  int g2_points = 0;
  for (const auto& v : doc.as_array()) {
    const auto input = from_hex(test_util::str(v, "Input"));
    // One pairing input is a 64-byte G1 point followed by a 128-byte G2 point. A partial pair
    // would make the spans below reach past the end of input.
    ASSERT_EQ(input.size() % 192, 0u);
    for (std::size_t off = 0; off < input.size(); off += 192) {
      const std::span<const std::uint8_t> g1(input.data() + off, 64);
      const std::span<const std::uint8_t> g2(input.data() + off + 64, 128);
      const std::string name = test_util::str(v, "Name") + " @" + std::to_string(off);

      const auto c1 = alt_bn128_g1_compress(g1);
      ASSERT_TRUE(c1.has_value()) << name;
      EXPECT_EQ(to_hex(*alt_bn128_g1_decompress(*c1)), to_hex(g1)) << name;

      const auto c2 = alt_bn128_g2_compress(g2);
      ASSERT_TRUE(c2.has_value()) << name;
      // Compression does not check the curve, so it is this step and the comparison after it that
      // show the original y was a true root for x.
      const auto back = alt_bn128_g2_decompress(*c2);
      ASSERT_TRUE(back.has_value()) << name;
      EXPECT_EQ(to_hex(*back), to_hex(g2)) << name;
      // Decodes again to get a point object, because the subgroup checks take a point and not
      // bytes.
      const auto q = g2_decode_compressed(*c2);
      ASSERT_TRUE(q.has_value()) << name;
      EXPECT_TRUE(g2_is_in_subgroup(*q)) << name;
      // A second subgroup check on the same point, so that the two functions are held to the same
      // answer.
      EXPECT_TRUE(g2_is_in_subgroup_by_order(*q)) << name;
      ++g2_points;
    }
  }
  EXPECT_GT(g2_points, 20);
}

}  // namespace
