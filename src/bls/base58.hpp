// Base58 with the Bitcoin alphabet, over raw bytes: no version byte, no checksum; each leading
// zero byte is written as one leading '1'. Decoding is the exact inverse (every valid text is the
// encoding of exactly one byte string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace bls {

class Base58Error {
 public:
  enum class Kind { InvalidCharacter, NonAsciiCharacter, BufferTooSmall };

  Base58Error() noexcept = default;  // result<T, E> needs it; not produced by the decoder

  static Base58Error invalid_character(char c, std::size_t index) noexcept { return {Kind::InvalidCharacter, c, index}; }
  static Base58Error non_ascii_character(std::size_t index) noexcept { return {Kind::NonAsciiCharacter, '\0', index}; }
  static Base58Error buffer_too_small() noexcept { return {Kind::BufferTooSmall, '\0', 0}; }

  Kind kind() const noexcept { return kind_; }
  char character() const noexcept { return character_; }
  // Zero-based byte offset of the offending character in the text.
  std::size_t index() const noexcept { return index_; }
  // "provided string contained invalid character '<c>' at byte <n>",
  // "provided string contained non-ascii character starting at byte <n>", or, for a decode into
  // a fixed buffer, "buffer provided to decode base58 encoded string into was too small".
  std::string message() const;

  bool operator==(const Base58Error&) const noexcept = default;

 private:
  Base58Error(Kind k, char c, std::size_t i) noexcept : kind_(k), character_(c), index_(i) {}
  Kind kind_ = Kind::InvalidCharacter;
  char character_ = '\0';
  std::size_t index_ = 0;
};

[[noreturn]] void throw_exception_from_error(const Base58Error& e, const boost::source_location& loc);

std::string base58_encode(std::span<const std::uint8_t> bytes);

// Decodes the whole text. Character errors are reported for the first offending byte, left to
// right. Time grows with the square of the text length: use base58_decode_into when the
// expected size is known.
boost::system::result<std::vector<std::uint8_t>, Base58Error> base58_decode(std::string_view text);

// Decodes into `out`, returning the decoded length. Every character is checked before any
// arithmetic, so a bad character is reported even when the value would not fit; a value longer
// than out.size() gives BufferTooSmall. Time is linear in the text length for a fixed out.size().
boost::system::result<std::size_t, Base58Error> base58_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace bls
