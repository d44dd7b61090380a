#include "korvax/merkle_root.hpp"

#include "bls/base58.hpp"
#include "bls/key_cache.hpp"
#include "rpc/http_client.hpp"
#include "rpc/sender.hpp"

namespace korvax {

namespace {

using boost::system::in_place_error;

// Base58 text of exactly 32 bytes into `out`; otherwise the decoder's message for a bad
// character, or `wrong_length`. Decoding into the fixed buffer bounds the work for any text
// a node may send.
std::optional<std::string> decode_hash(std::string_view text, Hash32& out, std::string_view wrong_length) {
  auto n = bls::base58_decode_into(text, out);
  if (!n) {
    if (n.error().kind() == bls::Base58Error::Kind::BufferTooSmall) return std::string(wrong_length);
    return n.error().message();
  }
  if (*n != out.size()) return std::string(wrong_length);
  return std::nullopt;
}

}  // namespace

std::string merkle_root_request_body(std::uint64_t epoch) {
  return R"({"jsonrpc":"2.0","id":1,"method":"getBlsMerkleRootSignatures","params":[")" +
         std::to_string(epoch) + R"("]})";
}

boost::asio::awaitable<boost::system::result<GetBlsMerkleRootSignaturesResponse, std::string>>
request_merkle_root_signatures(std::string url, std::uint64_t epoch) {
  using Result = boost::system::result<GetBlsMerkleRootSignaturesResponse, std::string>;
  rpc::HttpClientOptions options;
  options.timeout = kMerkleRootTimeout;
  options.body_limit = rpc::kNetworkReplyLimit;
  rpc::HttpClient http(options);
  auto reply = co_await http.post(std::string_view(url), merkle_root_request_body(epoch));
  if (!reply) {
    if (reply.error().before_head()) co_return Result(in_place_error, "RPC request failed: " + reply.error().to_string());
    co_return Result(in_place_error, "Failed to parse response: " + reply.error().to_string());
  }
  auto document = rpc::json::parse(reply->body);
  if (!document) {
    co_return Result(in_place_error, "Failed to parse response: " +
                                         rpc::HttpError::decode(url, document.error().message, reply->status).to_string());
  }
  if (rpc::json::to_compact_string(document->value()).find("Quorum not reached") != std::string::npos)
    co_return Result(in_place_error, "Quorum not reached for epoch");
  auto envelope = rpc::json::read<GenericRpcResponse<GetBlsMerkleRootSignaturesResponse>>(document->value());
  if (!envelope) co_return Result(in_place_error, "Failed to deserialize response: " + envelope.error().to_string());
  if (envelope->result.value.epoch != epoch)
    co_return Result(in_place_error, "BLS merkle root signatures' epoch differs from requested epoch");
  co_return std::move(envelope->result.value);
}

boost::system::result<MerkleRootSigners, bls::MessageError> decode_signers(
    const GetBlsMerkleRootSignaturesResponse& value) {
  MerkleRootSigners out;
  // The signers' keys are the ones the signing flow verifies: mostly known already.
  out.keys.reserve(value.bls_pubkeys.size());
  for (const auto& text : value.bls_pubkeys) {
    auto k = bls::key_cache().get(text);
    if (k.error) return {in_place_error, std::move(*k.error)};
    out.keys.push_back(k.prepared);
  }
  out.signatures.reserve(value.bls_signatures.size());
  for (const auto& text : value.bls_signatures) {
    auto s = bls::decode_and_prepare_signature(text);
    if (s.error) return {in_place_error, std::move(*s.error)};
    out.signatures.push_back(s.prepared);
  }
  return out;
}

std::optional<std::string> decode_proof_and_root(const std::vector<std::string>& proof_hashes,
                                                 std::string_view root, std::vector<Hash32>& proof_out,
                                                 Hash32& root_out) {
  proof_out.reserve(proof_hashes.size());
  for (const auto& text : proof_hashes) {
    Hash32 h;
    if (auto e = decode_hash(text, h, "Invalid proof hash length")) return e;
    proof_out.push_back(h);
  }
  return decode_hash(root, root_out, "Invalid merkle root length");
}

}  // namespace korvax
