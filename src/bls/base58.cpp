#include "bls/base58.hpp"

#include <array>
#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace bls {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 128> make_digit_map() {
  std::array<std::int8_t, 128> map{};
  map.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) map[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return map;
}
constexpr std::array<std::int8_t, 128> kDigit = make_digit_map();

// Five Base58 digits fit one 32-bit word: 58^5 = 656356768 < 2^32.
constexpr std::uint32_t kPow58[6] = {1, 58, 58 * 58, 58 * 58 * 58, 58u * 58 * 58 * 58, 58u * 58 * 58 * 58 * 58};
constexpr std::uint64_t kBase58x5 = kPow58[5];

}  // namespace

std::string Base58Error::message() const {
  switch (kind_) {
    case Kind::InvalidCharacter:
      return "provided string contained invalid character '" + std::string(1, character_) + "' at byte " + std::to_string(index_);
    case Kind::NonAsciiCharacter:
      return "provided string contained non-ascii character starting at byte " + std::to_string(index_);
    case Kind::BufferTooSmall:
      return "buffer provided to decode base58 encoded string into was too small";
  }
  return "base58 error";
}

void throw_exception_from_error(const Base58Error& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.message()), loc);
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  const std::span<const std::uint8_t> rest = bytes.subspan(zeros);

  // The value of `rest` in base 58^5, least significant word first. Bytes enter 4 at a time
  // (the first group takes the remainder), so each step multiplies by at most 2^32:
  // word * 2^32 + carry < 2^62 + 2^33 fits 64 bits.
  std::vector<std::uint32_t> words;
  words.reserve(rest.size() * 138 / 100 / 5 + 2);
  std::size_t pos = 0;
  std::size_t group = rest.size() % 4 == 0 ? 4 : rest.size() % 4;
  while (pos < rest.size()) {
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < group; ++k) carry = (carry << 8) | rest[pos + k];
    const unsigned shift = static_cast<unsigned>(8 * group);
    pos += group;
    group = 4;
    for (std::uint32_t& w : words) {
      const std::uint64_t t = (static_cast<std::uint64_t>(w) << shift) + carry;
      w = static_cast<std::uint32_t>(t % kBase58x5);
      carry = t / kBase58x5;
    }
    while (carry != 0) {
      words.push_back(static_cast<std::uint32_t>(carry % kBase58x5));
      carry /= kBase58x5;
    }
  }

  std::string out(zeros, '1');
  out.reserve(zeros + words.size() * 5);
  for (std::size_t i = words.size(); i-- > 0;) {
    char digits[5];
    std::uint32_t w = words[i];
    for (int d = 4; d >= 0; --d) {
      digits[d] = kAlphabet[w % 58];
      w /= 58;
    }
    int start = 0;
    if (i + 1 == words.size()) {
      while (start < 4 && digits[start] == '1') ++start;  // no leading zero digits in the top word
    }
    out.append(digits + start, digits + 5);
  }
  return out;
}

boost::system::result<std::size_t, Base58Error> base58_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return Base58Error::non_ascii_character(i);
    if (kDigit[c] < 0) return Base58Error::invalid_character(text[i], i);
  }
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  if (zeros > out.size()) return Base58Error::buffer_too_small();
  const std::size_t room = out.size() - zeros;  // bytes left for the value

  // The value in 32-bit words, least significant first; digits enter 5 at a time. More than
  // room/4 + 1 words cannot fit, so the loop stops early on oversized input.
  std::vector<std::uint32_t> words;
  const std::size_t max_words = room / 4 + 1;
  words.reserve(max_words);
  for (std::size_t pos = zeros; pos < text.size();) {
    const std::size_t n = std::min<std::size_t>(5, text.size() - pos);
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < n; ++k) carry = carry * 58 + static_cast<std::uint64_t>(kDigit[static_cast<unsigned char>(text[pos + k])]);
    pos += n;
    const std::uint64_t mul = kPow58[n];
    for (std::uint32_t& w : words) {
      const std::uint64_t t = w * mul + carry;
      w = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) {
      if (words.size() == max_words) return Base58Error::buffer_too_small();
      words.push_back(static_cast<std::uint32_t>(carry));
    }
  }

  std::size_t len = words.size() * 4;
  if (!words.empty()) {
    for (std::uint32_t top = words.back(); top != 0 && (top >> 24) == 0; top <<= 8) --len;
  }
  if (len > room) return Base58Error::buffer_too_small();
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(zeros), std::uint8_t{0});
  for (std::size_t i = 0; i < len; ++i) {
    out[zeros + len - 1 - i] = static_cast<std::uint8_t>(words[i / 4] >> (8 * (i % 4)));
  }
  return zeros + len;
}

boost::system::result<std::vector<std::uint8_t>, Base58Error> base58_decode(std::string_view text) {
  // Each digit carries less than one byte of information, so the text length bounds the result.
  std::vector<std::uint8_t> out(text.size());
  const auto n = base58_decode_into(text, out);
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

}  // namespace bls
