// Byte encodings of BN254 points (EIP-196 / EIP-197 layouts, big-endian) and the five byte-level
// operations on them. Compressed forms carry two flags in the top bits of byte 0:
//   0x80  y is the greater root (G1: y > p - y; G2: (c1, c0) lexicographic order against -y)
//   0x40  the identity; the remaining bits of x must still be a canonical field element
//   both  invalid
// All-zero bytes of the matching size are the identity, recognised before anything is parsed.
// Uncompressed forms read the same two flags from the first byte of y.
// Every function accepts any input and reports failure as a value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace bn254 {

inline constexpr std::uint8_t kGreaterRootFlag = 0x80;
inline constexpr std::uint8_t kInfinityFlag = 0x40;

enum class Bn254CompressionError { WrongLength, G1DecodeFailed, G2DecodeFailed, G1EncodeFailed, G2EncodeFailed };
std::string_view to_string(Bn254CompressionError e) noexcept;

// Any failure of alt_bn128_addition; carries no detail.
struct Bn254AdditionError {
  bool operator==(const Bn254AdditionError&) const noexcept = default;
};

// For result<T, E>::value() on an error: throws std::runtime_error naming the kind.
[[noreturn]] void throw_exception_from_error(const Bn254CompressionError& e, const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const Bn254AdditionError& e, const boost::source_location& loc);

template <std::size_t N>
using Bytes = std::array<std::uint8_t, N>;

// 32-byte compressed G1 -> 64-byte uncompressed G1. Errors: WrongLength, G1DecodeFailed.
boost::system::result<Bytes<64>, Bn254CompressionError> alt_bn128_g1_decompress(std::span<const std::uint8_t> in) noexcept;
// 64-byte uncompressed G1 -> 32-byte compressed; no curve check. Errors: WrongLength, G1EncodeFailed.
boost::system::result<Bytes<32>, Bn254CompressionError> alt_bn128_g1_compress(std::span<const std::uint8_t> in) noexcept;
// 64-byte compressed G2 -> 128-byte uncompressed; no subgroup check. Errors: WrongLength, G2DecodeFailed.
boost::system::result<Bytes<128>, Bn254CompressionError> alt_bn128_g2_decompress(std::span<const std::uint8_t> in) noexcept;
// 128-byte uncompressed G2 -> 64-byte compressed; no curve check. Errors: WrongLength, G2EncodeFailed.
boost::system::result<Bytes<64>, Bn254CompressionError> alt_bn128_g2_compress(std::span<const std::uint8_t> in) noexcept;
// Sum of two uncompressed G1 points given back to back in at most 128 bytes (zero-padded, so a
// missing operand is the identity). Both operands are fully validated.
boost::system::result<std::vector<std::uint8_t>, Bn254AdditionError> alt_bn128_addition(std::span<const std::uint8_t> in);

// Point-level forms of the same rules, for callers that keep points between steps.
// Decoding a compressed form applies the decompressor's rules (all-zero and the infinity flag give
// the identity; the flag picks the root; no subgroup test).
// True when every byte is zero: the encodings write the point at infinity so.
bool all_zero(std::span<const std::uint8_t> b) noexcept;

std::optional<G1Affine> g1_decode_compressed(std::span<const std::uint8_t, 32> in) noexcept;
// out[i] = g1_decode_compressed(*in[i]) for every i, the square roots taken together
// (fp_sqrt_many). in.size() == out.size().
void g1_decode_compressed_many(std::span<const Bytes<32>* const> in, std::span<std::optional<G1Affine>> out);
std::optional<G2Affine> g2_decode_compressed(std::span<const std::uint8_t, 64> in) noexcept;
// Uncompressed G1 with full validation (canonical, flags, on the curve), as the addition reads it.
std::optional<G1Affine> g1_decode_uncompressed_validated(std::span<const std::uint8_t, 64> in) noexcept;
// Encoders; the identity is written as all zero bytes.
Bytes<32> g1_encode_compressed(const G1Affine& p) noexcept;
Bytes<64> g1_encode_uncompressed(const G1Affine& p) noexcept;
Bytes<64> g2_encode_compressed(const G2Affine& q) noexcept;
Bytes<128> g2_encode_uncompressed(const G2Affine& q) noexcept;

}  // namespace bn254
