#include "bls/messages.hpp"

#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "bls/base58.hpp"

namespace bls {

namespace {

MessageError prefixed(std::string_view prefix, std::string_view name) {
  std::string text(prefix);
  text += name;
  return {std::move(text)};
}

// Decodes a text that must hold exactly N bytes. A character error wins over a length error, as
// the whole text is checked before any arithmetic.
template <std::size_t N>
result<std::array<std::uint8_t, N>, MessageError> decode_exact(std::string_view text, std::string_view prefix,
                                                               std::string_view length_error) {
  std::array<std::uint8_t, N> out{};
  const auto n = base58_decode_into(text, out);
  if (!n && n.error().kind() != Base58Error::Kind::BufferTooSmall) return MessageError{n.error().message()};
  if (!n || *n != N) return prefixed(prefix, length_error);
  return out;
}

MessageError signatures_failed(BlsError e) { return prefixed("Failed to aggregate signatures: ", to_string(e)); }
MessageError pubkeys_failed(BlsError e) { return prefixed("Failed to aggregate pubkeys: ", to_string(e)); }

}  // namespace

void throw_exception_from_error(const MessageError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(e.message), loc);
}

result<BlsPubkey, MessageError> decode_bls_pubkey(std::string_view text) {
  auto bytes = decode_exact<64>(text, "Failed to decode BLS pubkey: ", kSliceLengthErrorText);
  if (!bytes) return bytes.error();
  return BlsPubkey{*bytes};
}

result<BlsSignature, MessageError> decode_bls_signature(std::string_view text) {
  auto bytes = decode_exact<32>(text, "Failed to decode BLS signature: ", to_string(ParseBlsSignatureError::InvalidLength));
  if (!bytes) return bytes.error();
  return BlsSignature{*bytes};
}

result<BlsPubkey, MessageError> aggregate_pubkeys(std::span<const BlsPubkey> keys) {
  const auto r = BlsPubkeyExt::aggregate(keys);
  if (!r) return pubkeys_failed(r.error());
  return *r;
}

result<BlsSignature, MessageError> aggregate_signatures(std::span<const BlsSignature> signatures) {
  const auto r = BlsSignatureExt::aggregate(signatures);
  if (!r) return signatures_failed(r.error());
  return *r;
}

result<std::pair<BlsPubkey, G2Point>, MessageError> aggregate_pubkeys_with_evm(std::span<const BlsPubkey> keys) {
  // The expanded key is the decompression of the aggregate key; the aggregate is always a valid
  // compressed point, so the "Failed to convert to G2Point: " error cannot arise on this path.
  const auto r = aggregate_pubkey_points_with_point(keys);
  if (!r) return pubkeys_failed(r.error());
  return std::pair{r->key, r->point};
}

DecodedSignature decode_and_prepare_signature(std::string_view text) {
  auto s = decode_bls_signature(text);
  if (!s) return {std::move(s).error(), {}};
  return {std::nullopt, prepare_signature(*s)};
}

DecodedPubkey decode_and_prepare_pubkey(std::string_view text) {
  auto k = decode_bls_pubkey(text);
  if (!k) return {std::move(k).error(), {}};
  return {std::nullopt, prepare_key(*k)};
}

std::optional<MessageError> fault_of(const DecodedSignature& signature) {
  if (signature.error) return signature.error;
  if (!signature.prepared.point) return signatures_failed(BlsError::InvalidSignature);
  return std::nullopt;
}

std::optional<MessageError> fault_of(const DecodedPubkey& key) {
  if (key.error) return key.error;
  if (!key.prepared.valid()) return pubkeys_failed(BlsError::InvalidPublicKey);
  return std::nullopt;
}

result<BlsSignature, MessageError> aggregate_signatures(std::span<const PreparedSignature> signatures) {
  const auto r = aggregate_prepared_signatures(signatures);
  if (!r) return signatures_failed(r.error());
  return *r;
}

namespace {

// This thread's last successful key sum and the keys it was taken over, in order. The signer
// set rarely changes from one request to the next, and the sum (like its failures, which are not
// kept) depends only on the keys in order.
struct KeySumMemo {
  std::vector<BlsPubkey> keys;
  std::pair<BlsPubkey, G2Point> sum;
};
thread_local std::optional<KeySumMemo> t_key_sum;

bool same_keys(const std::vector<BlsPubkey>& memo, std::span<const PreparedKey> keys) {
  if (memo.size() != keys.size()) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].valid() || memo[i].bytes != keys[i].key.bytes) return false;
  }
  return true;
}

}  // namespace

result<std::pair<BlsPubkey, G2Point>, MessageError> aggregate_pubkeys_with_evm(std::span<const PreparedKey> keys) {
  if (t_key_sum && same_keys(t_key_sum->keys, keys)) return t_key_sum->sum;
  const auto r = aggregate_prepared_keys(keys);
  if (!r) return pubkeys_failed(r.error());
  KeySumMemo memo{{}, {r->key, r->point}};
  memo.keys.reserve(keys.size());
  for (const PreparedKey& k : keys) memo.keys.push_back(k.key);
  t_key_sum = std::move(memo);
  return t_key_sum->sum;
}

result<std::pair<BlsPubkey, std::vector<std::uint8_t>>, MessageError> aggregate_evm_pubkeys(std::span<const std::string> texts) {
  std::vector<BlsPubkey> keys;
  keys.reserve(texts.size());
  for (const std::string& t : texts) {
    auto k = decode_bls_pubkey(t);
    if (!k) return k.error();
    keys.push_back(*k);
  }
  auto r = aggregate_pubkeys_with_evm(keys);
  if (!r) return r.error();
  return std::pair{r->first, std::vector<std::uint8_t>(r->second.bytes.begin(), r->second.bytes.end())};
}

result<std::vector<std::uint8_t>, MessageError> expand_evm_signature(const BlsSignature& signature) {
  const auto p = G1Point::try_from(signature.to_compressed());
  if (!p) return prefixed("Failed to convert to G1Point: ", to_string(p.error()));
  return std::vector<std::uint8_t>(p->bytes.begin(), p->bytes.end());
}

}  // namespace bls
