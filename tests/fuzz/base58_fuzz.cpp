// Base58: the input read as text decodes, if at all, to the one byte string whose encoding it
// is, and the bounded decoder agrees with the general one; read as bytes, it round-trips.
#include <array>
#include <vector>

#include "bls/base58.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = bls::base58_decode(text);
  std::array<std::uint8_t, 64> buf{};
  auto into = bls::base58_decode_into(text, buf);
  if (decoded) {
    FUZZ_CHECK(bls::base58_encode(*decoded) == text);
    if (decoded->size() <= buf.size()) {
      FUZZ_CHECK(into && *into == decoded->size());
      FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), buf.begin()));
    } else {
      FUZZ_CHECK(!into && into.error().kind() == bls::Base58Error::Kind::BufferTooSmall);
    }
  } else {
    FUZZ_CHECK(!into && into.error() == decoded.error());
    auto e = decoded.error();
    FUZZ_CHECK(e.kind() != bls::Base58Error::Kind::BufferTooSmall);
    FUZZ_CHECK(e.index() < text.size());
    if (e.kind() == bls::Base58Error::Kind::InvalidCharacter) FUZZ_CHECK(text[e.index()] == e.character());
    FUZZ_CHECK(!e.message().empty());
  }

  std::vector<std::uint8_t> bytes(data, data + size);
  auto encoded = bls::base58_encode(bytes);
  auto back = bls::base58_decode(encoded);
  FUZZ_CHECK(back && *back == bytes);
  return 0;
}
