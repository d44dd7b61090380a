// Value types of BLS material and account addresses: fixed-size byte arrays compared byte for
// byte. Signatures are G1 points (compressed, 32 bytes), public keys G2 points (compressed, 64
// bytes); the uncompressed G1Point / G2Point are the EVM layouts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "bls/errors.hpp"

namespace bls {

template <class T, class E>
using result = boost::system::result<T, E>;

struct G1Point;
struct G2Point;

struct G1CompressedPoint {
  std::array<std::uint8_t, 32> bytes{};
  // G1 compression; every failure is G1PointCompressionError.
  static result<G1CompressedPoint, BLSError> try_from(const G1Point& p) noexcept;
  bool operator==(const G1CompressedPoint&) const noexcept = default;
};

struct G1Point {
  std::array<std::uint8_t, 64> bytes{};  // x, y big-endian
  // G1 decompression; every failure is G1PointDecompressionError.
  static result<G1Point, BLSError> try_from(const G1CompressedPoint& c) noexcept;
  // a + b through the validating G1 addition; nothing when either operand is not a valid point.
  static std::optional<G1Point> checked_add(const G1Point& a, const G1Point& b);
  bool operator==(const G1Point&) const noexcept = default;
};

struct G2CompressedPoint {
  std::array<std::uint8_t, 64> bytes{};
  // G2 compression; every failure is G2PointCompressionError.
  static result<G2CompressedPoint, BLSError> try_from(const G2Point& p) noexcept;
  bool operator==(const G2CompressedPoint&) const noexcept = default;
};

struct G2Point {
  std::array<std::uint8_t, 128> bytes{};  // x.c1, x.c0, y.c1, y.c0 big-endian
  // G2 decompression (no subgroup test); every failure is G2PointDecompressionError.
  static result<G2Point, BLSError> try_from(const G2CompressedPoint& c) noexcept;
  // a + b formed through the compressed forms: each operand is compressed and re-derived from
  // its x and root flag with an on-curve and subgroup check, so an operand only contributes its
  // x and sign. An all-zero operand gives nothing (x = 0 has no twist point); a sum equal to the
  // identity is 128 zero bytes.
  static std::optional<G2Point> checked_add(const G2Point& a, const G2Point& b);
  bool operator==(const G2Point&) const noexcept = default;
};

struct BlsSignature {
  std::array<std::uint8_t, 32> bytes{};
  // InvalidLength unless exactly 32 bytes.
  static result<BlsSignature, ParseBlsSignatureError> from_bytes(std::span<const std::uint8_t> bytes) noexcept;
  G1CompressedPoint to_compressed() const noexcept { return {bytes}; }
  std::string to_base58() const;
  bool operator==(const BlsSignature&) const noexcept = default;
};

struct BlsPubkey {
  std::array<std::uint8_t, 64> bytes{};
  G2CompressedPoint to_compressed() const noexcept { return {bytes}; }
  // At most 88 characters.
  std::string to_base58() const;
  bool operator==(const BlsPubkey&) const noexcept = default;
};

// A 32-byte network account address (not a BLS key).
struct Pubkey {
  std::array<std::uint8_t, 32> bytes{};
  // At most 44 characters.
  std::string to_base58() const;
  // Only the Base58 text of exactly 32 bytes parses.
  static std::optional<Pubkey> from_base58(std::string_view text);
  bool operator==(const Pubkey&) const noexcept = default;
};

// Printing a key or an address writes its Base58 text and nothing else.
std::ostream& operator<<(std::ostream& os, const BlsPubkey& k);
std::ostream& operator<<(std::ostream& os, const Pubkey& k);

}  // namespace bls
