#include "bls/types.hpp"

#include <algorithm>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"

namespace bls {

namespace {

// A compressed G2 form read with full validation: no all-zero shortcut (all zero bytes mean
// x = 0 with the lesser root, and x = 0 has no twist point), the infinity flag gives the identity,
// otherwise the point from x and the root flag, which must be in the order-r subgroup.
std::optional<bn254::G2Affine> read_compressed_validated(const std::array<std::uint8_t, 64>& c) noexcept {
  if (bn254::all_zero(c)) return std::nullopt;
  auto q = bn254::g2_decode_compressed(c);
  if (!q || !bn254::g2_is_in_subgroup(*q)) return std::nullopt;
  return q;
}

}  // namespace

result<G1CompressedPoint, BLSError> G1CompressedPoint::try_from(const G1Point& p) noexcept {
  const auto c = bn254::alt_bn128_g1_compress(p.bytes);
  if (!c) return BLSError::G1PointCompressionError;
  return G1CompressedPoint{*c};
}

result<G1Point, BLSError> G1Point::try_from(const G1CompressedPoint& c) noexcept {
  const auto u = bn254::alt_bn128_g1_decompress(c.bytes);
  if (!u) return BLSError::G1PointDecompressionError;
  return G1Point{*u};
}

std::optional<G1Point> G1Point::checked_add(const G1Point& a, const G1Point& b) {
  std::array<std::uint8_t, 128> both;
  std::copy(a.bytes.begin(), a.bytes.end(), both.begin());
  std::copy(b.bytes.begin(), b.bytes.end(), both.begin() + 64);
  const auto sum = bn254::alt_bn128_addition(both);
  if (!sum || sum->size() != 64) return std::nullopt;
  G1Point out;
  std::copy(sum->begin(), sum->end(), out.bytes.begin());
  return out;
}

result<G2CompressedPoint, BLSError> G2CompressedPoint::try_from(const G2Point& p) noexcept {
  const auto c = bn254::alt_bn128_g2_compress(p.bytes);
  if (!c) return BLSError::G2PointCompressionError;
  return G2CompressedPoint{*c};
}

result<G2Point, BLSError> G2Point::try_from(const G2CompressedPoint& c) noexcept {
  const auto u = bn254::alt_bn128_g2_decompress(c.bytes);
  if (!u) return BLSError::G2PointDecompressionError;
  return G2Point{*u};
}

std::optional<G2Point> G2Point::checked_add(const G2Point& a, const G2Point& b) {
  const auto ca = bn254::alt_bn128_g2_compress(a.bytes);
  const auto cb = bn254::alt_bn128_g2_compress(b.bytes);
  if (!ca || !cb) return std::nullopt;
  const auto pa = read_compressed_validated(*ca);
  const auto pb = read_compressed_validated(*cb);
  if (!pa || !pb) return std::nullopt;
  const bn254::G2Affine sum = bn254::G2::from_affine(*pa).add_mixed(*pb).to_affine();
  // The sum goes out in compressed form (the identity as the infinity flag) and back through
  // decompression, which writes the identity as 128 zero bytes.
  std::array<std::uint8_t, 64> compressed{};
  if (sum.infinity) compressed[0] = bn254::kInfinityFlag;
  else compressed = bn254::g2_encode_compressed(sum);
  const auto u = bn254::alt_bn128_g2_decompress(compressed);
  if (!u) return std::nullopt;
  return G2Point{*u};
}

result<BlsSignature, ParseBlsSignatureError> BlsSignature::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() != 32) return ParseBlsSignatureError::InvalidLength;
  BlsSignature s;
  std::copy(bytes.begin(), bytes.end(), s.bytes.begin());
  return s;
}

std::string BlsSignature::to_base58() const { return base58_encode(bytes); }
std::string BlsPubkey::to_base58() const { return base58_encode(bytes); }
std::string Pubkey::to_base58() const { return base58_encode(bytes); }

std::optional<Pubkey> Pubkey::from_base58(std::string_view text) {
  Pubkey k;
  const auto n = base58_decode_into(text, k.bytes);
  if (!n || *n != k.bytes.size()) return std::nullopt;
  return k;
}

std::ostream& operator<<(std::ostream& os, const BlsPubkey& k) { return os << k.to_base58(); }
std::ostream& operator<<(std::ostream& os, const Pubkey& k) { return os << k.to_base58(); }

}  // namespace bls
