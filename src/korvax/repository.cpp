#include "korvax/repository.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bls/cross_check.hpp"
#include "bls/key_cache.hpp"
#include "bls/messages.hpp"
#include "korvax/fan_out.hpp"
#include "korvax/observer.hpp"
#include "log/log.hpp"

namespace korvax {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::korvax::repository";
// Proof calls still running when the proof is known are cancelled this much later. Those that
// finish meanwhile (nearly all, even under load) keep their connections usable; a cancelled call
// costs its connection.
constexpr std::chrono::milliseconds kProofCancelGrace{5000};
// While the proof is not known, more proof calls start this long after the round's start, then
// at doubling intervals (besides one batch per failure): about a round trip to a distant node,
// so that a healthy first node settles the round alone even when the nodes are busy.
constexpr std::chrono::milliseconds kProofHedge{50};
// A dropped answer's failure text follows "<address>: ".
constexpr std::string_view kMismatchText = "signature does not match the other signers'";
// Nodes named in the warning about an attempt's dropped answers; the rest are counted.
constexpr std::size_t kDroppedNamed = 10;

// Collects the names of dropped answers for one warning: the first kDroppedNamed, then a count.
class DroppedNames {
 public:
  void add(std::string_view name) {
    if (count_++ < kDroppedNamed) text_.append(text_.empty() ? "" : ", ").append(name);
  }
  [[nodiscard]] std::size_t count() const { return count_; }
  [[nodiscard]] std::string text() const {
    if (count_ <= kDroppedNamed) return text_;
    return text_ + ", and " + std::to_string(count_ - kDroppedNamed) + " more";
  }

 private:
  std::string text_;
  std::size_t count_ = 0;
};
// The merkle root's signers have no class of more than half that signed one message.
constexpr std::string_view kNoMajorityText = "No more than half of the signers' signatures match one another";

template <class T>
KorvaxResult<T> fail(KorvaxError e) {
  return KorvaxResult<T>(boost::system::in_place_error, std::move(e));
}

// True once the caller has cancelled the operation (its client left): no more node calls are
// made for it, and its failures are nobody's.
asio::awaitable<bool> caller_left() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// What a node call that threw stands for (calls return errors as values; this should not
// happen): that node's failure.
rpc::ClientError thrown_call_error() { return rpc::ClientError(rpc::ErrorKind::custom("internal error")); }

// Whose failure is reported when both sums fail.
enum class SumOrder { SignaturesFirst, KeysFirst };

// Both sums (the key's EVM form from the same pass over the keys), then the signature's EVM
// form; a failure is AggregationFailed.
KorvaxResult<Aggregates> make_aggregates(std::span<const bls::PreparedKey> keys,
                                         std::span<const bls::PreparedSignature> signatures, SumOrder order) {
  auto failed = [](bls::MessageError e) { return fail<Aggregates>(KorvaxError::aggregation_failed(std::move(e))); };
  auto key = bls::aggregate_pubkeys_with_evm(keys);
  auto signature = bls::aggregate_signatures(signatures);
  if (order == SumOrder::KeysFirst && !key) return failed(std::move(key).error());
  if (!signature) return failed(std::move(signature).error());
  if (!key) return failed(std::move(key).error());
  auto expanded_signature = bls::expand_evm_signature(*signature);
  if (!expanded_signature) return failed(std::move(expanded_signature).error());
  const auto& [pubkey, evm_pubkey] = *key;
  return Aggregates{*signature, pubkey, std::vector<std::uint8_t>(evm_pubkey.bytes.begin(), evm_pubkey.bytes.end()),
                    std::move(*expanded_signature)};
}

// The merkle root's signers, the i-th key with the i-th signature: keeps the pairs of the class
// of more than half that signed one message (bls::cross_check). A key or signature without its
// counterpart cannot be checked and is dropped. Lists left empty keep their aggregation error.
std::optional<bls::MessageError> keep_matching_signers(MerkleRootSigners& signers) {
  auto& keys = signers.keys;
  auto& sigs = signers.signatures;
  if (keys.empty() || sigs.empty()) return std::nullopt;
  const std::size_t n = std::min(keys.size(), sigs.size());
  if (keys.size() != sigs.size()) {
    LOG_WARN(kTarget, "Merkle root signers: {} public keys and {} signatures; the {} without a counterpart are dropped",
             keys.size(), sigs.size(), std::max(keys.size(), sigs.size()) - n);
    keys.resize(n);
    sigs.resize(n);
  }
  std::vector<bn254::G1Affine> points;
  std::vector<bn254::G2Affine> key_points;
  points.reserve(n);
  key_points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    points.push_back(*sigs[i].point);
    key_points.push_back(*keys[i].point);
  }
  const auto checked = bls::cross_check(points, key_points);
  if (!checked.agreed) return bls::MessageError{std::string(kNoMajorityText)};
  std::size_t kept = 0;
  DroppedNames dropped;
  for (std::size_t i = 0; i < n; ++i) {
    if (!checked.keep[i]) {
      dropped.add(keys[i].key.to_base58());
      continue;
    }
    keys[kept] = keys[i];
    sigs[kept] = sigs[i];
    ++kept;
  }
  if (kept < n) {
    LOG_WARN(kTarget, "Dropped {} of {} merkle root signatures that do not match the other signers' (by key): {}",
             n - kept, n, dropped.text());
    keys.resize(kept);
    sigs.resize(kept);
  }
  return std::nullopt;
}

}  // namespace

BlsSignatureRepository::BlsSignatureRepository(KorvaxRpcClient rpc_client, std::string rpc_url,
                                               std::chrono::milliseconds node_call_timeout,
                                               TransportContext context)
    : rpc_client_(std::move(rpc_client)),
      rpc_url_(std::move(rpc_url)),
      context_(std::move(context)),
      node_clients_(std::make_shared<NodeClientRegistry>(NodeClientOptions{node_call_timeout}, context_)) {}

asio::awaitable<KorvaxResult<ExecutionSignatures>>
BlsSignatureRepository::get_request_signatures_from_vantors_for_execution(
    std::vector<std::string> nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  const auto start = std::chrono::steady_clock::now();
  auto collected = co_await fetch_signatures_with_retry(node_clients_->clients_for(nodes), account, type);
  if (!collected) co_return fail<ExecutionSignatures>(std::move(collected).error());
  auto aggregates = aggregate_prepared(collected->prepared_pubkeys, collected->prepared_signatures);
  if (!aggregates) {
    if (context_.flows) context_.flows->on_aggregation_failed(api::to_string(type));
    co_return fail<ExecutionSignatures>(std::move(aggregates).error());
  }
  LOG_INFO(kTarget, "Total time taken to retrieve {} signatures for execution: {}",
           api::to_string(type),
           logging::format_duration(std::chrono::steady_clock::now() - start));
  co_return ExecutionSignatures{std::move(*aggregates), collected->bump};
}

namespace {

// One node's answer in an attempt: valid and ready to aggregate, or the node's failure text.
// The signature's decompression is left to the end of the attempt, where all of them are
// taken together (bls::prepare_signatures); a failure of it outranks `key_failure`, as the
// aggregation decodes the signature first.
struct SignatureAnswer {
  std::optional<std::string> failure;
  NodeFailure reason = NodeFailure::Call;  // with `failure`
  std::optional<std::string> key_failure;
  SignCrossChainResponse reply;
  bls::PreparedSignature signature;
  bls::PreparedKey key;
};

// A node's proof call, holding the node list: it may run on after its round (see fan_out).
asio::awaitable<RpcResult<api::BlsMerkleProofResponse>> ask_proof(std::shared_ptr<const NodeClients> nodes,
                                                                  std::size_t i, std::string key) {
  co_return co_await (*nodes)[i].client.get_bls_merkle_proof(std::move(key));
}

// A node's call, then the decoding of its answer and its key (verified once per process, see
// `keys`) while other nodes are still answering. Owns everything it uses.
asio::awaitable<SignatureAnswer> ask_signature(std::shared_ptr<const NodeClients> nodes, std::size_t i,
                                               std::string account, api::IntentExecutionRequestType type,
                                               std::shared_ptr<bls::KeyCache> keys) {
  const NodeClient& node = (*nodes)[i];
  auto reply = co_await node.client.get_signature(std::move(account), type);
  SignatureAnswer a;
  if (!reply) {
    a.failure = reply.error().to_string();
    co_return a;
  }
  auto signature = bls::decode_bls_signature(reply->bls_signature);
  if (!signature) {
    a.failure = node.address + ": " + signature.error().message;
    a.reason = NodeFailure::Answer;
    co_return a;
  }
  const auto key = keys->get(reply->bls_pubkey);
  if (auto fault = bls::fault_of(key)) a.key_failure = node.address + ": " + fault->message;
  a.reply = std::move(*reply);
  a.signature.signature = *signature;
  a.key = key.prepared;
  co_return a;
}

// Decompresses the signatures of the answers that have one, all together, and turns each
// answer that cannot take part in the aggregation into its node's failure text: those that do
// not decode or validate, then those outside the class of answers of more than half that
// signed one message (bls::cross_check; all of them when there is no such class).
//
// BLS signatures are deterministic: a retry round asks the same nodes for the same message and
// usually gets the same answers. `no_majority` holds the valid answers of an earlier round in
// which no class of more than half agreed; the same answers again get the same verdict without
// the pairings (a split between two message versions costs the check's worst case, about 5n
// checks, and would otherwise pay it in every round).
using AnswerSet = std::vector<std::pair<bls::BlsSignature, bls::BlsPubkey>>;
void settle_signatures(std::vector<SignatureAnswer>& answers, const NodeClients& nodes, AnswerSet& no_majority) {
  std::vector<bls::PreparedSignature*> pending;
  pending.reserve(answers.size());
  for (auto& a : answers)
    if (!a.failure) pending.push_back(&a.signature);
  bls::prepare_signatures(pending);
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto& a = answers[i];
    if (a.failure) continue;
    if (auto fault = bls::fault_of(bls::DecodedSignature{std::nullopt, a.signature})) {
      a.failure = nodes[i].address + ": " + fault->message;
      a.reason = NodeFailure::Answer;
    } else if (a.key_failure) {
      a.failure = std::move(a.key_failure);
      a.reason = NodeFailure::Answer;
    } else {
      valid.push_back(i);
    }
  }
  AnswerSet set;
  set.reserve(valid.size());
  for (std::size_t i : valid) set.emplace_back(answers[i].signature.signature, answers[i].key.key);
  bls::CrossCheckResult checked;
  if (!set.empty() && set == no_majority) {
    checked.keep.assign(valid.size(), false);
  } else {
    std::vector<bn254::G1Affine> signatures;
    std::vector<bn254::G2Affine> keys;
    signatures.reserve(valid.size());
    keys.reserve(valid.size());
    for (std::size_t i : valid) {
      signatures.push_back(*answers[i].signature.point);
      keys.push_back(*answers[i].key.point);
    }
    checked = bls::cross_check(signatures, keys);
    if (!checked.agreed) no_majority = std::move(set);
  }
  DroppedNames dropped;
  for (std::size_t k = 0; k < valid.size(); ++k) {
    if (checked.keep[k]) continue;
    auto& a = answers[valid[k]];
    a.failure = nodes[valid[k]].address + ": " + std::string(kMismatchText);
    a.reason = NodeFailure::Mismatch;
    dropped.add(nodes[valid[k]].address);
  }
  if (dropped.count() > 0) {
    LOG_WARN(kTarget, "Dropped {} of {} signer answers whose signature does not match the other signers'{}: {}",
             dropped.count(), valid.size(), checked.agreed ? "" : " (no class of more than half agrees)", dropped.text());
  }
}

}  // namespace

asio::awaitable<KorvaxResult<CollectedSignatures>> BlsSignatureRepository::fetch_signatures_with_retry(
    std::shared_ptr<const NodeClients> nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const {
  co_await asio::this_coro::throw_if_cancelled(false);  // a cancelled wait returns; nothing throws
  std::uint32_t failures = 0;
  std::string last_error;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  FlowObserver* observer = context_.flows.get();
  const std::string account_text = account.to_base58();
  AnswerSet no_majority;  // see settle_signatures

  for (;;) {
    auto answers = co_await join_all<SignatureAnswer>(
        nodes->size(), [&](std::size_t i) { return ask_signature(nodes, i, account_text, type, context_.keys); },
        [](std::size_t) { return SignatureAnswer{rpc::to_string(thrown_call_error()), NodeFailure::Call, {}, {}, {}, {}}; });
    if (co_await caller_left()) co_return fail<CollectedSignatures>(KorvaxError::cancelled());
    settle_signatures(answers, *nodes, no_majority);
    CollectedSignatures attempt;
    for (std::size_t i = 0; i < answers.size(); ++i) {  // node-list order, whatever the arrival order
      auto& answer = answers[i];
      if (answer.failure) {
        last_error = std::move(*answer.failure);
        if (observer) observer->on_node_failure((*nodes)[i].address, answer.reason);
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
    if (co_await caller_left()) co_return fail<CollectedSignatures>(KorvaxError::cancelled());
  }
}

KorvaxResult<Aggregates> BlsSignatureRepository::aggregate_prepared(std::span<const bls::PreparedKey> pubkeys,
                                                                    std::span<const bls::PreparedSignature> signatures) {
  return make_aggregates(pubkeys, signatures, SumOrder::SignaturesFirst);
}

asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> BlsSignatureRepository::get_bls_merkle_proof(
    std::vector<std::string> nodes, bls::BlsPubkey aggregate_pubkey) const {
  co_return co_await merkle_proof(node_clients_->clients_for(nodes), aggregate_pubkey);
}

asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> BlsSignatureRepository::merkle_proof(
    std::shared_ptr<const NodeClients> nodes, bls::BlsPubkey aggregate_pubkey) const {
  co_await asio::this_coro::throw_if_cancelled(false);
  using Answer = RpcResult<api::BlsMerkleProofResponse>;
  const std::size_t n = nodes->size() + 1;  // the configured node is asked last
  const std::string key = aggregate_pubkey.to_base58();
  auto ask = [&](std::size_t i) {
    return i < nodes->size() ? ask_proof(nodes, i, key) : rpc_client_.get_bls_merkle_proof(key);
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
      [](std::size_t) { return Answer(boost::system::in_place_error, thrown_call_error()); },
      settled, [](const Answer& a) { return !a; },
      FanOutPolicy{.batches = true, .hedge_after = kProofHedge, .grace = kProofCancelGrace});
  if (co_await caller_left()) co_return fail<api::BlsMerkleProofResponse>(KorvaxError::cancelled());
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
  co_await asio::this_coro::throw_if_cancelled(false);
  auto proof_failed = [](std::string text) {
    return fail<MerkleRootState>(KorvaxError::merkle_proof_failed(std::move(text)));
  };
  auto aggregation_failed = [flows = context_.flows.get()](KorvaxError e) {
    if (flows) flows->on_aggregation_failed("MerkleRoot");
    return fail<MerkleRootState>(std::move(e));
  };

  auto value = co_await request_merkle_root_signatures(rpc_url_, epoch, context_);
  if (co_await caller_left()) co_return fail<MerkleRootState>(KorvaxError::cancelled());
  if (!value) co_return proof_failed(std::move(value).error());
  auto signers = decode_signers(*value, *context_.keys);
  if (!signers) co_return aggregation_failed(KorvaxError::aggregation_failed(std::move(signers).error()));
  if (auto e = keep_matching_signers(*signers)) co_return aggregation_failed(KorvaxError::aggregation_failed(std::move(*e)));
  auto aggregates = make_aggregates(signers->keys, signers->signatures, SumOrder::KeysFirst);
  if (!aggregates) co_return aggregation_failed(std::move(aggregates).error());
  auto proof = co_await merkle_proof(node_clients_->clients_for(nodes), aggregates->pubkey);
  if (!proof) co_return fail<MerkleRootState>(std::move(proof).error());

  MerkleRootState state;
  if (auto e = decode_proof_and_root(proof->proof_hashes, value->merkle_root, state.proof_hashes, state.merkle_root))
    co_return proof_failed(std::move(*e));
  state.leaf_index = proof->leaf_index;
  state.aggregates = std::move(*aggregates);
  state.bump = value->bump;
  co_return state;
}

}  // namespace korvax
