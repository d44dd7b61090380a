#include "korvax/repository.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bls/base58.hpp"
#include "bls/messages.hpp"
#include "korvax/join.hpp"
#include "korvax/merkle_root.hpp"
#include "log/log.hpp"
#include "rpc/http_client.hpp"
#include "rpc/json.hpp"

namespace korvax {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::korvax::repository";

template <class T>
KorvaxResult<T> fail(KorvaxError e) {
  return KorvaxResult<T>(boost::system::in_place_error, std::move(e));
}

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

NodeClients clients_for(const std::vector<std::string>& nodes) {
  NodeClients clients;
  clients.reserve(nodes.size() + 1);
  for (const auto& address : nodes) clients.emplace_back("http://" + address);
  return clients;
}

BlsSignatureRepository::BlsSignatureRepository(KorvaxRpcClient rpc_client, std::string rpc_url)
    : rpc_client_(std::move(rpc_client)), rpc_url_(std::move(rpc_url)) {}

asio::awaitable<KorvaxResult<ExecutionSignatures>>
BlsSignatureRepository::get_request_signatures_from_vantors_for_execution(
    std::vector<std::string> nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  const auto clients = clients_for(nodes);
  co_return co_await get_request_signatures_from_vantors_for_execution(clients, account, type);
}

asio::awaitable<KorvaxResult<ExecutionSignatures>>
BlsSignatureRepository::get_request_signatures_from_vantors_for_execution(
    const NodeClients& nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  const auto start = std::chrono::steady_clock::now();
  auto collected = co_await fetch_signatures_with_retry(nodes, account, type);
  if (!collected) co_return fail<ExecutionSignatures>(std::move(collected).error());
  auto aggregates = aggregate_prepared(collected->prepared_pubkeys, collected->prepared_signatures);
  if (!aggregates) co_return fail<ExecutionSignatures>(std::move(aggregates).error());
  LOG_INFO(kTarget, "Total time taken to retrieve {} signatures for execution: {}",
           api::to_string(type),
           logging::format_duration(std::chrono::steady_clock::now() - start));
  co_return ExecutionSignatures{std::move(*aggregates), collected->bump};
}

asio::awaitable<KorvaxResult<CollectedSignatures>> BlsSignatureRepository::fetch_signatures_with_retry(
    const NodeClients& clients, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  struct Answer {
    boost::system::result<SignCrossChainResponse, SignatureError> reply;
    bls::DecodedSignature signature;
    bls::DecodedPubkey pubkey;
  };
  // A node's call, then the decoding of its answer while other nodes are still answering.
  auto ask = [&](std::size_t i) -> asio::awaitable<Answer> {
    // (Not inside the braces: g++ 12 mishandles co_await in an initializer list.)
    auto reply = co_await clients[i].get_signature(account, type);
    Answer a{std::move(reply), {}, {}};
    if (a.reply) {
      a.signature = bls::decode_and_prepare_signature(a.reply->bls_signature);
      a.pubkey = bls::decode_and_prepare_pubkey(a.reply->bls_pubkey);
    }
    co_return a;
  };
  std::uint32_t failures = 0;
  std::string last_error;
  asio::steady_timer pause(co_await asio::this_coro::executor);

  for (;;) {
    auto answers = co_await join_all<Answer>(clients.size(), ask, [](std::size_t) {
      return Answer{boost::system::result<SignCrossChainResponse, SignatureError>(
                        boost::system::in_place_error,
                        SignatureError(rpc::ClientError(rpc::ErrorKind::custom("internal error")))),
                    {},
                    {}};
    });
    CollectedSignatures attempt;
    for (auto& answer : answers) {  // node-list order, whatever the arrival order
      if (!answer.reply) {
        last_error = answer.reply.error().to_string();
        continue;
      }
      attempt.signatures.push_back(std::move(answer.reply->bls_signature));
      attempt.pubkeys.push_back(std::move(answer.reply->bls_pubkey));
      attempt.bump = answer.reply->bump;
      attempt.prepared_signatures.push_back(std::move(answer.signature));
      attempt.prepared_pubkeys.push_back(std::move(answer.pubkey));
    }
    if (!attempt.signatures.empty()) co_return attempt;

    if (failures >= kMaxFailedAttempts) {
      LOG_ERROR(kTarget, "Maximum retry count reached for retrieving {} request signatures: {}",
                api::to_string(type), last_error);
      co_return fail<CollectedSignatures>(KorvaxError::max_retries_reached(type, last_error));
    }
    LOG_WARN(kTarget, "Failed to retrieve {} request signatures for account: {} (attempt {}): {}",
             api::to_string(type), account.to_base58(), failures + 1, last_error);
    ++failures;
    pause.expires_after(kRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

KorvaxResult<Aggregates> BlsSignatureRepository::aggregate_signatures_and_pubkeys(
    const std::vector<std::string>& pubkeys, const std::vector<std::string>& signatures) {
  std::vector<bls::DecodedSignature> sigs;
  sigs.reserve(signatures.size());
  for (const auto& text : signatures) sigs.push_back(bls::decode_and_prepare_signature(text));
  std::vector<bls::DecodedPubkey> keys;
  keys.reserve(pubkeys.size());
  for (const auto& text : pubkeys) keys.push_back(bls::decode_and_prepare_pubkey(text));
  return aggregate_prepared(keys, sigs);
}

KorvaxResult<Aggregates> BlsSignatureRepository::aggregate_prepared(
    const std::vector<bls::DecodedPubkey>& pubkeys, const std::vector<bls::DecodedSignature>& signatures) {
  auto failed = [](bls::MessageError e) { return fail<Aggregates>(KorvaxError::aggregation_failed(std::move(e))); };
  std::vector<bls::PreparedSignature> sigs;
  sigs.reserve(signatures.size());
  for (const auto& s : signatures) {
    if (s.error) return failed(*s.error);
    sigs.push_back(s.prepared);
  }
  auto signature = bls::aggregate_signatures(std::span<const bls::PreparedSignature>(sigs));
  if (!signature) return failed(std::move(signature).error());

  std::vector<bls::PreparedKey> keys;
  keys.reserve(pubkeys.size());
  for (const auto& k : pubkeys) {
    if (k.error) return failed(*k.error);
    keys.push_back(k.prepared);
  }
  // One pass gives both the aggregate key and its EVM form: the same keys are not summed twice.
  auto key = bls::aggregate_pubkeys_with_evm(std::span<const bls::PreparedKey>(keys));
  if (!key) return failed(std::move(key).error());

  auto expanded_signature = bls::expand_evm_signature(*signature);
  if (!expanded_signature) return failed(std::move(expanded_signature).error());
  return Aggregates{*signature, key->first,
                    std::vector<std::uint8_t>(key->second.bytes.begin(), key->second.bytes.end()),
                    std::move(*expanded_signature)};
}

asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> BlsSignatureRepository::get_bls_merkle_proof(
    std::vector<std::string> nodes, bls::BlsPubkey aggregate_pubkey) const {
  const auto clients = clients_for(nodes);
  co_return co_await get_bls_merkle_proof(clients, aggregate_pubkey);
}

asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> BlsSignatureRepository::get_bls_merkle_proof(
    const NodeClients& nodes, bls::BlsPubkey aggregate_pubkey) const {
  using Answer = RpcResult<api::BlsMerkleProofResponse>;
  const std::size_t n = nodes.size() + 1;  // the configured node is asked last
  auto client = [&](std::size_t i) -> const KorvaxRpcClient& { return i < nodes.size() ? nodes[i] : rpc_client_; };
  auto answers = co_await join_all<Answer>(
      n, [&](std::size_t i) { return client(i).get_bls_merkle_proof(aggregate_pubkey); },
      [](std::size_t) {
        return Answer(boost::system::in_place_error, rpc::ClientError(rpc::ErrorKind::custom("internal error")));
      });
  std::string last_error;
  for (auto& answer : answers) {
    if (answer) co_return std::move(*answer);
    last_error = rpc::to_string(answer.error());
  }
  co_return fail<api::BlsMerkleProofResponse>(KorvaxError::merkle_proof_failed(last_error));
}

asio::awaitable<KorvaxResult<MerkleRootState>> BlsSignatureRepository::get_merkle_root_state(
    std::uint64_t epoch, std::vector<std::string> nodes) const {
  auto proof_failed = [](std::string text) {
    return fail<MerkleRootState>(KorvaxError::merkle_proof_failed(std::move(text)));
  };
  auto aggregation_failed = [](bls::MessageError e) {
    return fail<MerkleRootState>(KorvaxError::aggregation_failed(std::move(e)));
  };

  // A client of its own for this one request: no extra header, no retry.
  rpc::HttpClientOptions options;
  options.timeout = kMerkleRootTimeout;
  rpc::HttpClient http(options);
  const std::string body = merkle_root_request_body(epoch);
  auto reply = co_await http.post(std::string_view(rpc_url_), body);
  if (!reply) {
    if (reply.error().before_head()) co_return proof_failed("RPC request failed: " + reply.error().to_string());
    co_return proof_failed("Failed to parse response: " + reply.error().to_string());
  }
  // Any status is read the same way.
  auto document = rpc::json::parse(reply->body);
  if (!document) {
    co_return proof_failed("Failed to parse response: " +
                           rpc::HttpError::decode(rpc_url_, document.error().message, reply->status).to_string());
  }

  if (rpc::json::to_compact_string(document->value()).find("Quorum not reached") != std::string::npos)
    co_return proof_failed("Quorum not reached for epoch");

  auto envelope = rpc::json::read<GenericRpcResponse<GetBlsMerkleRootSignaturesResponse>>(document->value());
  if (!envelope) co_return proof_failed("Failed to deserialize response: " + envelope.error().to_string());
  auto& value = envelope->result.value;
  if (value.epoch != epoch)
    co_return proof_failed("BLS merkle root signatures' epoch differs from requested epoch");

  std::vector<bls::BlsPubkey> keys;
  keys.reserve(value.bls_pubkeys.size());
  for (const auto& text : value.bls_pubkeys) {
    auto k = bls::decode_bls_pubkey(text);
    if (!k) co_return aggregation_failed(std::move(k).error());
    keys.push_back(*k);
  }
  std::vector<bls::BlsSignature> sigs;
  sigs.reserve(value.bls_signatures.size());
  for (const auto& text : value.bls_signatures) {
    auto s = bls::decode_bls_signature(text);
    if (!s) co_return aggregation_failed(std::move(s).error());
    sigs.push_back(*s);
  }
  // The keys' aggregate and its EVM form in one pass (re-encoding the decoded keys and
  // aggregating them again would give the same bytes).
  auto key = bls::aggregate_pubkeys_with_evm(keys);
  if (!key) co_return aggregation_failed(std::move(key).error());
  auto signature = bls::aggregate_signatures(sigs);
  if (!signature) co_return aggregation_failed(std::move(signature).error());
  auto expanded_signature = bls::expand_evm_signature(*signature);
  if (!expanded_signature) co_return aggregation_failed(std::move(expanded_signature).error());

  const auto clients = clients_for(nodes);
  auto proof = co_await get_bls_merkle_proof(clients, key->first);
  if (!proof) co_return fail<MerkleRootState>(std::move(proof).error());

  MerkleRootState state;
  state.proof_hashes.reserve(proof->proof_hashes.size());
  for (const auto& text : proof->proof_hashes) {
    Hash32 h;
    if (auto e = decode_hash(text, h, "Invalid proof hash length")) co_return proof_failed(std::move(*e));
    state.proof_hashes.push_back(h);
  }
  if (auto e = decode_hash(value.merkle_root, state.merkle_root, "Invalid merkle root length"))
    co_return proof_failed(std::move(*e));
  state.leaf_index = proof->leaf_index;
  state.aggregates = Aggregates{*signature, key->first,
                                std::vector<std::uint8_t>(key->second.bytes.begin(), key->second.bytes.end()),
                                std::move(*expanded_signature)};
  state.bump = value.bump;
  co_return state;
}

}  // namespace korvax
