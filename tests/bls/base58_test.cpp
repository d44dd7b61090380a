// Base58: known answers, round trips, the decoder's error texts and bounded work on long input.
#include <gtest/gtest.h>

#include "../bn254/test_util.hpp"
#include "bls/base58.hpp"

namespace {

using bls::base58_decode;
using bls::base58_decode_into;
using bls::base58_encode;
using bls::Base58Error;

TEST(Base58, KnownAnswers) {
  // Pairs of hex and base58. Worked by hand, 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 of the
  // alphabet are '2' and 'g'. Leading zero bytes add nothing to the number, so each is written as
  // its own '1': ten zero bytes give ten ones.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
  };
  for (const auto& [hex, text] : cases) {
    const auto bytes = test_util::from_hex(hex);
    EXPECT_EQ(base58_encode(bytes), text) << hex;
    const auto decoded = base58_decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(test_util::to_hex(*decoded), hex) << text;
  }
}

TEST(Base58, RandomRoundTripsWithLeadingZeros) {
  // The fixed seed makes a failing round repeat on the next run.
  test_util::Rng rng(31);
  for (int i = 0; i < 500; ++i) {
    std::vector<std::uint8_t> bytes(rng.u64() % 100);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng.u64());
    // Anything from no zeros to all of them, so texts made only of '1' occur too.
    const std::size_t zeros = bytes.empty() ? 0 : rng.u64() % (bytes.size() + 1);
    std::fill(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(zeros), 0);

    const std::string text = base58_encode(bytes);
    // Counted from the data and not taken from zeros, because the random byte after the filled
    // part can itself be 0.
    const auto lead = static_cast<std::size_t>(std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; }) - bytes.begin());
    // find_first_not_of gives npos when the text is empty or all ones; min turns that into the
    // length. Three zero bytes give "111", npos becomes 3, and lead is 3.
    ASSERT_EQ(std::min(text.find_first_not_of('1'), text.size()), lead) << "one '1' per leading zero byte";
    const auto decoded = base58_decode(text);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(*decoded, bytes);

    // Into a buffer of exactly the size, one byte larger, and one byte smaller.
    std::vector<std::uint8_t> buf(bytes.size() + 1, 0xAA);
    // The return value is the number of bytes decoded, not the size of the buffer, which has one
    // to spare here.
    ASSERT_EQ(base58_decode_into(text, buf).value(), bytes.size());
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));
    ASSERT_EQ(base58_decode_into(text, std::span(buf).first(bytes.size())).value(), bytes.size());
    // With no bytes, size() - 1 would wrap around to a huge count.
    if (!bytes.empty()) {
      ASSERT_EQ(base58_decode_into(text, std::span(buf).first(bytes.size() - 1)).error().kind(),
                Base58Error::Kind::BufferTooSmall);
    }
  }
}

TEST(Base58, ErrorTexts) {
  // '0', 'O', 'I' and 'l' are not in the alphabet. The first offending byte is the one named:
  // "ab+0" reports '+' at 2, not '0' at 3. The last case passes its length because a plain literal
  // would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"0", "provided string contained invalid character '0' at byte 0"},
      {"abcO", "provided string contained invalid character 'O' at byte 3"},
      {"1I", "provided string contained invalid character 'I' at byte 1"},
      {"ab l", "provided string contained invalid character ' ' at byte 2"},
      {"l", "provided string contained invalid character 'l' at byte 0"},
      {"ab+0", "provided string contained invalid character '+' at byte 2"},
      {"abc\xc3\xa9", "provided string contained non-ascii character starting at byte 3"},
      {"\xff", "provided string contained non-ascii character starting at byte 0"},
      {std::string("a\0b", 3), "provided string contained invalid character '" + std::string(1, '\0') + "' at byte 1"},
  };
  for (const auto& [text, message] : cases) {
    const auto r = base58_decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(Base58, CharacterErrorsWinOverSizeAndLongInputIsBounded) {
  std::array<std::uint8_t, 32> out{};
  // Far too long for the buffer, with a bad character at the very end.
  std::string text(100000, 'z');
  // The text now has 100001 characters, with the bad one at index 100000.
  text += '0';
  const auto r = base58_decode_into(text, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "provided string contained invalid character '0' at byte 100000");
  // Without it: too small, found after a few digits rather than after the whole text.
  text.pop_back();
  EXPECT_EQ(base58_decode_into(text, out).error().kind(), Base58Error::Kind::BufferTooSmall);
  // Ones carry no digits, so here the leading zero bytes alone overrun the buffer: 33 do not fit
  // in 32, while 32 fill it exactly.
  EXPECT_EQ(base58_decode_into(std::string(33, '1'), out).error().kind(), Base58Error::Kind::BufferTooSmall);
  EXPECT_EQ(base58_decode_into(std::string(32, '1'), out).value(), 32u);
}

}  // namespace
