#include "korvax/repository.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bls/base58.hpp"
#include "bls/key_cache.hpp"
#include "bls/messages.hpp"
#include "korvax/fan_out.hpp"
#include "korvax/merkle_root.hpp"
#include "korvax/observer.hpp"
#include "log/log.hpp"
#include "rpc/http_client.hpp"
#include "rpc/json.hpp"
#include "rpc/sender.hpp"

namespace korvax {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::korvax::repository";
// Proof calls still running when the proof is known are cancelled this much later. Those that
// finish meanwhile (nearly all, even under load) keep their connections usable; a cancelled call
// costs its connection.
constexpr std::chrono::milliseconds kProofCancelGrace{5000};
// The text of a node call that threw (calls return errors as values; this should not happen).
constexpr std::string_view kInternalError = "internal error";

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

BlsSignatureRepository::BlsSignatureRepository(KorvaxRpcClient rpc_client, std::string rpc_url,
                                               std::chrono::milliseconds node_call_timeout)
    : rpc_client_(std::move(rpc_client)),
      rpc_url_(std::move(rpc_url)),
      node_clients_(std::make_shared<NodeClientRegistry>(NodeClientOptions{node_call_timeout})) {}

asio::awaitable<KorvaxResult<ExecutionSignatures>>
BlsSignatureRepository::get_request_signatures_from_vantors_for_execution(
    std::vector<std::string> nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  const auto start = std::chrono::steady_clock::now();
  auto collected = co_await fetch_signatures_with_retry(node_clients_->clients_for(nodes), account, type);
  if (!collected) co_return fail<ExecutionSignatures>(std::move(collected).error());
  auto aggregates = aggregate_prepared(collected->prepared_pubkeys, collected->prepared_signatures);
  if (!aggregates) {
    if (FlowObserver* o = flow_observer()) o->on_aggregation_failed(api::to_string(type));
    co_return fail<ExecutionSignatures>(std::move(aggregates).error());
  }
  LOG_INFO(kTarget, "Total time taken to retrieve {} signatures for execution: {}",
           api::to_string(type),
           logging::format_duration(std::chrono::steady_clock::now() - start));
  co_return ExecutionSignatures{std::move(*aggregates), collected->bump};
}

namespace {

// One node's answer in an attempt: valid and ready to aggregate, or the node's failure text.
struct SignatureAnswer {
  std::optional<std::string> failure;
  SignCrossChainResponse reply;
  bls::PreparedSignature signature;
  bls::PreparedKey key;
};

// A node's call, then the decoding and validation of its answer while other nodes are still
// answering. Owns everything it uses.
asio::awaitable<SignatureAnswer> ask_signature(std::shared_ptr<const NodeClients> nodes, std::size_t i,
                                               std::string account, api::IntentExecutionRequestType type) {
  const NodeClient& node = (*nodes)[i];
  auto reply = co_await node.client.get_signature(std::move(account), type);
  SignatureAnswer a;
  if (!reply) {
    a.failure = reply.error().to_string();
    co_return a;
  }
  // The signature first, then the key, as the aggregation decodes them.
  const auto signature = bls::decode_and_prepare_signature(reply->bls_signature);
  if (auto fault = bls::fault_of(signature)) {
    a.failure = node.address + ": " + fault->message;
    co_return a;
  }
  const auto key = bls::key_cache().get(reply->bls_pubkey);
  if (auto fault = bls::fault_of(key)) {
    a.failure = node.address + ": " + fault->message;
    co_return a;
  }
  a.reply = std::move(*reply);
  a.signature = signature.prepared;
  a.key = key.prepared;
  co_return a;
}

}  // namespace

asio::awaitable<KorvaxResult<CollectedSignatures>> BlsSignatureRepository::fetch_signatures_with_retry(
    std::shared_ptr<const NodeClients> nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  std::uint32_t failures = 0;
  std::string last_error;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  FlowObserver* observer = flow_observer();
  const std::string account_text = account.to_base58();

  for (;;) {
    auto answers = co_await join_all<SignatureAnswer>(
        nodes->size(), [&](std::size_t i) { return ask_signature(nodes, i, account_text, type); },
        [](std::size_t) { return SignatureAnswer{std::string(kInternalError), {}, {}, {}}; });
    CollectedSignatures attempt;
    for (std::size_t i = 0; i < answers.size(); ++i) {  // node-list order, whatever the arrival order
      auto& answer = answers[i];
      if (answer.failure) {
        last_error = std::move(*answer.failure);
        if (observer) observer->on_node_failure((*nodes)[i].address);
        continue;
      }
      attempt.signatures.push_back(std::move(answer.reply.bls_signature));
      attempt.pubkeys.push_back(std::move(answer.reply.bls_pubkey));
      attempt.bump = answer.reply.bump;
      attempt.prepared_signatures.push_back(answer.signature);
      attempt.prepared_pubkeys.push_back(answer.key);
    }
    if (!attempt.signatures.empty()) {
      if (observer) observer->on_signature_attempts(type, failures + 1);
      co_return attempt;
    }

    if (failures >= kMaxFailedAttempts) {
      LOG_ERROR(kTarget, "Maximum retry count reached for retrieving {} request signatures: {}",
                api::to_string(type), last_error);
      if (observer) {
        observer->on_signature_attempts(type, failures + 1);
        observer->on_max_retries(type);
      }
      co_return fail<CollectedSignatures>(KorvaxError::max_retries_reached(type, last_error));
    }
    LOG_WARN(kTarget, "Failed to retrieve {} request signatures for account: {} (attempt {}): {}",
             api::to_string(type), account_text, failures + 1, last_error);
    ++failures;
    pause.expires_after(kRetryPause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

KorvaxResult<Aggregates> BlsSignatureRepository::aggregate_signatures_and_pubkeys(
    const std::vector<std::string>& pubkeys, const std::vector<std::string>& signatures) {
  auto failed = [](bls::MessageError e) { return fail<Aggregates>(KorvaxError::aggregation_failed(std::move(e))); };
  std::vector<bls::PreparedSignature> sigs;
  sigs.reserve(signatures.size());
  for (const auto& text : signatures) {
    auto s = bls::decode_and_prepare_signature(text);
    if (s.error) return failed(std::move(*s.error));
    sigs.push_back(s.prepared);
  }
  auto signature = bls::aggregate_signatures(std::span<const bls::PreparedSignature>(sigs));
  if (!signature) return failed(std::move(signature).error());
  std::vector<bls::PreparedKey> keys;
  keys.reserve(pubkeys.size());
  for (const auto& text : pubkeys) {
    auto k = bls::decode_and_prepare_pubkey(text);
    if (k.error) return failed(std::move(*k.error));
    keys.push_back(k.prepared);
  }
  return aggregate_prepared(keys, sigs);
}

KorvaxResult<Aggregates> BlsSignatureRepository::aggregate_prepared(std::span<const bls::PreparedKey> pubkeys,
                                                                    std::span<const bls::PreparedSignature> signatures) {
  auto failed = [](bls::MessageError e) { return fail<Aggregates>(KorvaxError::aggregation_failed(std::move(e))); };
  auto signature = bls::aggregate_signatures(signatures);
  if (!signature) return failed(std::move(signature).error());
  // One pass gives both the aggregate key and its EVM form: the same keys are not summed twice.
  auto key = bls::aggregate_pubkeys_with_evm(pubkeys);
  if (!key) return failed(std::move(key).error());
  auto expanded_signature = bls::expand_evm_signature(*signature);
  if (!expanded_signature) return failed(std::move(expanded_signature).error());
  return Aggregates{*signature, key->first,
                    std::vector<std::uint8_t>(key->second.bytes.begin(), key->second.bytes.end()),
                    std::move(*expanded_signature)};
}

asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> BlsSignatureRepository::get_bls_merkle_proof(
    std::vector<std::string> nodes, bls::BlsPubkey aggregate_pubkey) const {
  co_return co_await merkle_proof(node_clients_->clients_for(nodes), aggregate_pubkey);
}

asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> BlsSignatureRepository::merkle_proof(
    std::shared_ptr<const NodeClients> nodes, bls::BlsPubkey aggregate_pubkey) const {
  using Answer = RpcResult<api::BlsMerkleProofResponse>;
  const std::size_t n = nodes->size() + 1;  // the configured node is asked last
  const std::string key = aggregate_pubkey.to_base58();
  auto ask = [&](std::size_t i) {
    return i < nodes->size() ? (*nodes)[i].client.get_bls_merkle_proof(key) : rpc_client_.get_bls_merkle_proof(key);
  };
  // Known once the first answer in list order that is not a failure has come, as a success.
  auto settled = [](const std::vector<std::optional<Answer>>& answers) {
    for (const auto& a : answers) {
      if (!a) return false;
      if (*a) return true;
    }
    return true;
  };
  auto answers = co_await fan_out<Answer>(
      n, ask,
      [](std::size_t) { return Answer(boost::system::in_place_error, rpc::ClientError(rpc::ErrorKind::custom(std::string(kInternalError)))); },
      settled, kProofCancelGrace);
  std::string last_error;
  for (auto& answer : answers) {
    if (!answer) break;  // still running when the result became known
    if (*answer) co_return std::move(**answer);
    last_error = rpc::to_string(answer->error());
  }
  co_return fail<api::BlsMerkleProofResponse>(KorvaxError::merkle_proof_failed(last_error));
}

asio::awaitable<KorvaxResult<MerkleRootState>> BlsSignatureRepository::get_merkle_root_state(
    std::uint64_t epoch, std::vector<std::string> nodes) const {
  auto proof_failed = [](std::string text) {
    return fail<MerkleRootState>(KorvaxError::merkle_proof_failed(std::move(text)));
  };
  auto aggregation_failed = [](bls::MessageError e) {
    if (FlowObserver* o = flow_observer()) o->on_aggregation_failed("MerkleRoot");
    return fail<MerkleRootState>(KorvaxError::aggregation_failed(std::move(e)));
  };

  // A client of its own for this one request: no extra header, no retry.
  rpc::HttpClientOptions options;
  options.timeout = kMerkleRootTimeout;
  options.body_limit = rpc::kNetworkReplyLimit;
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

  // The signers' keys are the ones the signing flow verifies: mostly known already.
  std::vector<bls::PreparedKey> keys;
  keys.reserve(value.bls_pubkeys.size());
  for (const auto& text : value.bls_pubkeys) {
    auto k = bls::key_cache().get(text);
    if (k.error) co_return aggregation_failed(std::move(*k.error));
    keys.push_back(k.prepared);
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
  auto key = bls::aggregate_pubkeys_with_evm(std::span<const bls::PreparedKey>(keys));
  if (!key) co_return aggregation_failed(std::move(key).error());
  auto signature = bls::aggregate_signatures(sigs);
  if (!signature) co_return aggregation_failed(std::move(signature).error());
  auto expanded_signature = bls::expand_evm_signature(*signature);
  if (!expanded_signature) co_return aggregation_failed(std::move(expanded_signature).error());

  auto proof = co_await merkle_proof(node_clients_->clients_for(nodes), key->first);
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
