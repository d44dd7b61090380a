#include "korvax/merkle_root.hpp"

#include "bls/base58.hpp"
#include "http/client.hpp"
#include "rpc/request.hpp"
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

// This exchange bypasses RpcClient::send, so it reports itself to the call observer, with the
// same method label and outcomes as the calls made through it.
class CallReport {
 public:
  explicit CallReport(rpc::CallObserver* observer) : observer_(observer), started_(std::chrono::steady_clock::now()) {}
  void operator()(rpc::CallOutcome outcome) const {
    if (observer_ != nullptr) {
      observer_->on_call(rpc::RpcRequest(rpc::RpcRequest::GetBlsMerkleRootSignatures).wire_name(), outcome,
                 std::chrono::steady_clock::now() - started_);
    }
  }

 private:
  rpc::CallObserver* observer_;
  std::chrono::steady_clock::time_point started_;
};

// The outcome of a reply that was read but not used: a JSON-RPC error (an "error" member, or
// the quorum text), else a status other than 2xx, else a body that is not the expected record.
rpc::CallOutcome unused_reply_outcome(const boost::json::value* document, bool quorum, unsigned status) {
  if (quorum || (document != nullptr && document->is_object() && document->as_object().contains("error")))
    return rpc::CallOutcome::RpcError;
  if (status < 200 || status > 299) return rpc::CallOutcome::HttpError;
  return rpc::CallOutcome::BodyError;
}

}  // namespace

std::string merkle_root_request_body(std::uint64_t epoch) {
  return R"({"jsonrpc":"2.0","id":1,"method":"getBlsMerkleRootSignatures","params":[")" +
         std::to_string(epoch) + R"("]})";
}

boost::asio::awaitable<boost::system::result<GetBlsMerkleRootSignaturesResponse, std::string>>
request_merkle_root_signatures(std::string url, std::uint64_t epoch, TransportContext context) {
  using Result = boost::system::result<GetBlsMerkleRootSignaturesResponse, std::string>;
  http_client::HttpClientOptions options;
  options.timeout = kMerkleRootTimeout;
  options.body_limit = rpc::kNetworkReplyLimit;
  options.transport = context.http;
  http_client::HttpClient http(options);
  const CallReport report(context.calls.get());
  auto reply = co_await http.post(std::string_view(url), merkle_root_request_body(epoch));
  if (!reply) {
    report(rpc::classify(rpc::ClientError(rpc::ErrorKind(reply.error()))));
    if (reply.error().before_head()) co_return Result(in_place_error, "RPC request failed: " + reply.error().to_string());
    co_return Result(in_place_error, "Failed to parse response: " + reply.error().to_string());
  }
  auto document = rpc::json::parse(reply->body);
  if (!document) {
    report(unused_reply_outcome(nullptr, false, reply->status));
    co_return Result(in_place_error, "Failed to parse response: " +
                                         rpc::HttpError::decode(url, document.error().message, reply->status).to_string());
  }
  if (rpc::json::to_compact_string(document->value()).find("Quorum not reached") != std::string::npos) {
    report(unused_reply_outcome(&document->value(), true, reply->status));
    co_return Result(in_place_error, "Quorum not reached for epoch");
  }
  auto envelope = rpc::json::read<GenericRpcResponse<GetBlsMerkleRootSignaturesResponse>>(document->value());
  if (!envelope) {
    report(unused_reply_outcome(&document->value(), false, reply->status));
    co_return Result(in_place_error, "Failed to deserialize response: " + envelope.error().to_string());
  }
  if (envelope->result.value.epoch != epoch) {
    report(unused_reply_outcome(&document->value(), false, reply->status));
    co_return Result(in_place_error, "BLS merkle root signatures' epoch differs from requested epoch");
  }
  report(rpc::CallOutcome::Ok);
  co_return std::move(envelope->result.value);
}

boost::system::result<MerkleRootSigners, bls::MessageError> decode_signers(
    const GetBlsMerkleRootSignaturesResponse& value, bls::KeyCache& keys) {
  MerkleRootSigners out;
  // The signers' keys are the ones the signing flow verifies: mostly known already.
  out.keys.reserve(value.bls_pubkeys.size());
  for (const auto& text : value.bls_pubkeys) {
    auto k = keys.get(text);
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
