/*
 * Decodes Base58 keys and signatures, folds each list into one aggregate by point addition, and
 * expands the result to its uncompressed bytes. The text functions decode the whole list before
 * aggregating, so a bad text is reported ahead of a bad point earlier in the list. The aggregators
 * in turn decompress every element before the first addition, then fold from left to right. Key
 * additions pass through a validating parser, signature additions through the library's checked
 * addition. Base58 errors keep their own text, while errors of later steps get a prefix that names
 * the step.
 */
#include "reference_aggregate.hpp"

#include <algorithm>
#include <stdexcept>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"

namespace bls_reference {

using bls::G1CompressedPoint;
using bls::G1Point;
using bls::G2CompressedPoint;

namespace {

// A compressed form parsed with validation: flags off the top of byte 0 (both set is invalid),
// canonical x, the infinity flag gives the identity, otherwise the root from x and the flag,
// on the twist and with r*Q = O. There is no all-zero rule here.
std::optional<bn254::G2Affine> parse_validated(const std::array<std::uint8_t, 64>& compressed) {
  // p is below 2^254, so the top two bits of byte 0 are free for flags: 0x80 asks for the greater
  // root, 0x40 marks infinity.
  const std::uint8_t flags = compressed[0] & 0xC0;
  if (flags == 0xC0) return std::nullopt;
  std::array<std::uint8_t, 64> x_bytes = compressed;
  x_bytes[0] &= 0x3F;
  const auto x = bn254::Fp2::from_be_bytes(x_bytes);
  if (!x) return std::nullopt;
  // This comes after x is parsed, so an infinity form with a non-canonical x is still refused,
  // while one with a canonical nonzero x gives the identity.
  if (flags == 0x40) return bn254::G2Affine::identity();
  const auto q = bn254::g2_from_x_try(*x, flags == 0x80);
  // A root shows only that the twist has a point with this x. The twist has cofactor 2p - r, so it
  // takes the order test to confine q to the subgroup.
  if (!q || !bn254::g2_is_on_curve(*q) || !bn254::g2_is_in_subgroup_by_order(*q)) return std::nullopt;
  return q;
}

MessageError prefixed(const std::string& prefix, std::string_view name) { return {prefix + std::string(name)}; }

}  // namespace

std::optional<G2Point> g2_checked_add(const G2Point& a, const G2Point& b) {
  // Compression keeps x and only the sign of y, so a damaged y with the right sign is replaced by
  // the true root when the operand is parsed again.
  const auto ca = bn254::alt_bn128_g2_compress(a.bytes);
  if (!ca) return std::nullopt;
  const auto cb = bn254::alt_bn128_g2_compress(b.bytes);
  if (!cb) return std::nullopt;
  const auto pa = parse_validated(*ca);
  if (!pa) return std::nullopt;
  const auto pb = parse_validated(*cb);
  if (!pb) return std::nullopt;
  const bn254::G2Affine sum = (bn254::G2::from_affine(*pa) + bn254::G2::from_affine(*pb)).to_affine();
  std::array<std::uint8_t, 64> compressed{};
  if (sum.infinity) {
    // The identity has no x to encode, so its form is the flag over zeros.
    compressed[0] = bn254::kInfinityFlag;
  } else {
    compressed = bn254::g2_encode_compressed(sum);
  }
  const auto u = bn254::alt_bn128_g2_decompress(compressed);
  if (!u) return std::nullopt;
  return G2Point{*u};
}

result<BlsSignature, BlsError> aggregate_signatures(std::span<const BlsSignature> signatures) {
  // Also guarantees that points[0] exists below.
  if (signatures.empty()) return BlsError::InvalidSignature;
  std::vector<G1Point> points;
  for (const BlsSignature& s : signatures) {
    const auto p = G1Point::try_from(s.to_compressed());
    if (!p) return BlsError::InvalidSignature;
    points.push_back(*p);
  }
  G1Point sum = points[0];
  for (std::size_t i = 1; i < points.size(); ++i) {
    const auto next = G1Point::checked_add(sum, points[i]);
    // Each operand came from decompression or an earlier sum, and G1 has cofactor 1, so no input
    // can lead here; it would mean a broken invariant.
    if (!next) throw std::logic_error("a sum of decompressed G1 points must exist");
    sum = *next;
  }
  const auto c = G1CompressedPoint::try_from(sum);
  if (!c) return BlsError::InvalidSignature;
  return BlsSignature{c->bytes};
}

result<BlsPubkey, BlsError> aggregate_pubkeys(std::span<const BlsPubkey> keys) {
  if (keys.empty()) return BlsError::InvalidPublicKey;
  if (keys.size() == 1) {
    // Key validation, which the fold alone leaves out for a lone key: the key must parse as an
    // operand of the fold does, and must not be the identity.
    const auto q = parse_validated(keys[0].bytes);
    if (!q || q->infinity) return BlsError::InvalidPublicKey;
  }
  std::vector<G2Point> points;
  for (const BlsPubkey& k : keys) {
    // Decompression does not test the order, so a key outside the subgroup gets past this line and
    // is refused by the addition, with the same error.
    const auto p = G2Point::try_from(k.to_compressed());
    if (!p) return BlsError::InvalidPublicKey;
    points.push_back(*p);
  }
  G2Point sum = points[0];
  for (std::size_t i = 1; i < points.size(); ++i) {
    // A sum that reaches the identity is held as 128 zero bytes, which the next addition refuses
    // as an operand. So B, -B, A fails, while A, B, -B gives A.
    const auto next = g2_checked_add(sum, points[i]);
    if (!next) return BlsError::InvalidPublicKey;
    sum = *next;
  }
  const auto c = G2CompressedPoint::try_from(sum);
  if (!c) return BlsError::SerializationFailed;
  return BlsPubkey{c->bytes};
}

result<BlsPubkey, MessageError> decode_bls_pubkey(const std::string& text) {
  const auto bytes = bls::base58_decode(text);
  if (!bytes) return MessageError{bytes.error().message()};
  // The copy below writes into a 64-byte array, so the length must be settled first. Whether the
  // bytes are a point is left to the aggregation.
  if (bytes->size() != 64) return prefixed("Failed to decode BLS pubkey: ", bls::kSliceLengthErrorText);
  BlsPubkey k;
  std::copy(bytes->begin(), bytes->end(), k.bytes.begin());
  return k;
}

result<BlsSignature, MessageError> decode_bls_signature(const std::string& text) {
  const auto bytes = bls::base58_decode(text);
  if (!bytes) return MessageError{bytes.error().message()};
  const auto s = BlsSignature::from_bytes(*bytes);
  if (!s) return prefixed("Failed to decode BLS signature: ", bls::to_string(s.error()));
  return *s;
}

namespace {

result<std::vector<BlsPubkey>, MessageError> decode_keys(std::span<const std::string> texts) {
  std::vector<BlsPubkey> keys;
  for (const std::string& t : texts) {
    const auto k = decode_bls_pubkey(t);
    if (!k) return k.error();
    keys.push_back(*k);
  }
  return keys;
}

result<BlsPubkey, MessageError> aggregate_pubkeys_message(std::span<const BlsPubkey> keys) {
  const auto r = bls_reference::aggregate_pubkeys(keys);
  if (!r) return prefixed("Failed to aggregate pubkeys: ", bls::to_string(r.error()));
  return *r;
}

}  // namespace

result<KeyOutputs, MessageError> aggregate_key_texts(std::span<const std::string> texts) {
  const auto keys = decode_keys(texts);
  if (!keys) return keys.error();
  const auto key = aggregate_pubkeys_message(*keys);
  if (!key) return key.error();
  // aggregate_evm_pubkeys: decode and aggregate again, then decompress the aggregate.
  const auto again = decode_keys(texts);
  if (!again) return again.error();
  const auto key_again = aggregate_pubkeys_message(*again);
  if (!key_again) return key_again.error();
  const auto point = G2Point::try_from(key_again->to_compressed());
  if (!point) return prefixed("Failed to convert to G2Point: ", bls::to_string(point.error()));
  // The key comes from the first pass and the 128 bytes from the second; both read the same texts,
  // so they describe one point.
  return KeyOutputs{*key, std::vector<std::uint8_t>(point->bytes.begin(), point->bytes.end())};
}

result<SignatureOutputs, MessageError> aggregate_signature_texts(std::span<const std::string> texts) {
  std::vector<BlsSignature> signatures;
  for (const std::string& t : texts) {
    const auto s = decode_bls_signature(t);
    if (!s) return s.error();
    signatures.push_back(*s);
  }
  // Qualified because the element type lives in bls, so argument-dependent lookup would also find
  // bls::aggregate_signatures.
  const auto sum = bls_reference::aggregate_signatures(signatures);
  if (!sum) return prefixed("Failed to aggregate signatures: ", bls::to_string(sum.error()));
  const auto point = G1Point::try_from(sum->to_compressed());
  if (!point) return prefixed("Failed to convert to G1Point: ", bls::to_string(point.error()));
  return SignatureOutputs{*sum, std::vector<std::uint8_t>(point->bytes.begin(), point->bytes.end())};
}

}  // namespace bls_reference
