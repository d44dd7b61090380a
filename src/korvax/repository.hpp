// Collects the signer nodes' BLS signatures for a request, aggregates them, and finds merkle
// proofs and merkle-root states. Shared by every request.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "api/records.hpp"
#include "bls/messages.hpp"
#include "bls/types.hpp"
#include "korvax/client.hpp"
#include "korvax/context.hpp"
#include "korvax/errors.hpp"
#include "korvax/merkle_root.hpp"
#include "korvax/node_clients.hpp"

namespace korvax {

template <class T>
using KorvaxResult = boost::system::result<T, KorvaxError>;

// The valid answers of one attempt, in node-list order, with the bump of the last answer.
// Each answer is decoded and validated as it arrives (so that the per-node work overlaps the
// wait for slower nodes); an answer that does not validate is that node's failure.
struct CollectedSignatures {
  std::vector<std::string> signatures;
  std::vector<std::string> pubkeys;
  std::uint8_t bump = 0;
  std::vector<bls::PreparedSignature> prepared_signatures;
  std::vector<bls::PreparedKey> prepared_pubkeys;
};

struct Aggregates {
  bls::BlsSignature signature;
  bls::BlsPubkey pubkey;
  std::vector<std::uint8_t> expanded_pubkey;     // 128 bytes
  std::vector<std::uint8_t> expanded_signature;  // 64 bytes
};

struct ExecutionSignatures {
  Aggregates aggregates;
  std::uint8_t bump = 0;
};

struct MerkleRootState {
  Hash32 merkle_root{};
  std::vector<Hash32> proof_hashes;
  std::uint64_t leaf_index = 0;
  Aggregates aggregates;
  std::uint8_t bump = 0;
};

// Attempts per signature collection: the first and 10 retries, 300 ms apart.
inline constexpr std::uint32_t kMaxFailedAttempts = 10;
inline constexpr std::chrono::milliseconds kRetryPause{300};

// A signer node ("vantor") is one of the network's cluster nodes that advertise a JSON-RPC
// address: it signs intents and merkle roots with its own BLS key. The node list is the list of
// their addresses (host:port), in the configured node's order.
//
// The repository is shared by every request and safe to use from any worker thread; its only
// state across requests is the registry of node clients (connections kept alive) and the
// context's cache of verified keys, neither of which changes a result.
//
// Cancellation: when the awaiting coroutine is cancelled (its caller left), the node calls in
// progress are cancelled, no retry round or proof round starts, nothing is counted as a
// node's failure, and the operation returns KorvaxError::cancelled() once its calls have
// ended. The operations turn off the awaiting thread's throw-on-cancel: errors are values.
class BlsSignatureRepository {
 public:
  // `rpc_client` serves the configured node; `rpc_url` is that node's URL (KORVAX_RPC_URL);
  // `node_call_timeout` bounds each call to a signer node; `context` gives the key cache and
  // the observers (the node clients and the flows report to them).
  BlsSignatureRepository(KorvaxRpcClient rpc_client, std::string rpc_url,
                         std::chrono::milliseconds node_call_timeout = std::chrono::milliseconds(30000),
                         TransportContext context = {});

  // Collects the signatures of every node with retries and aggregates them. The account is
  // parsed by the caller, so a text that is not a 32-byte address never reaches a node.
  boost::asio::awaitable<KorvaxResult<ExecutionSignatures>>
  get_request_signatures_from_vantors_for_execution(std::vector<std::string> nodes, bls::Pubkey account,
                                                    api::IntentExecutionRequestType type) const;

  // Asks every node at once, up to 11 attempts 300 ms apart, until at least one gives a valid
  // answer. A node's failure (transport, node error, or an answer whose signature or key does
  // not decode and validate, worded "<address>: <text>") feeds the last-error text.
  boost::asio::awaitable<KorvaxResult<CollectedSignatures>> fetch_signatures_with_retry(
      std::shared_ptr<const NodeClients> nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const;

  // Aggregates elements already decoded; every failure is AggregationFailed. In order: the
  // signatures' sum, the keys' sum with its EVM form, the signature's EVM form.
  static KorvaxResult<Aggregates> aggregate_prepared(std::span<const bls::PreparedKey> pubkeys,
                                                     std::span<const bls::PreparedSignature> signatures);

  // Every node and then the configured node, at once; the first success in that order. Once
  // it is known (that node answered and every node before it failed), the calls still running
  // are cancelled.
  boost::asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> get_bls_merkle_proof(
      std::vector<std::string> nodes, bls::BlsPubkey aggregate_pubkey) const;

  // The epoch's BLS merkle root with the signers' aggregate over it and the aggregate key's
  // proof. Failures by step: the root request and its reading (MerkleProofFailed), the keys'
  // then the signatures' texts, the keys' sum, the signatures' sum and EVM form
  // (AggregationFailed), the proof round, the proof and root hashes (MerkleProofFailed).
  boost::asio::awaitable<KorvaxResult<MerkleRootState>> get_merkle_root_state(
      std::uint64_t epoch, std::vector<std::string> nodes) const;

  // Drops the clients of nodes that left the list.
  void retain_nodes(const std::vector<std::string>& nodes) const { node_clients_->retain_only(nodes); }
  [[nodiscard]] NodeClientRegistry& node_clients() const noexcept { return *node_clients_; }
  [[nodiscard]] const std::string& rpc_url() const noexcept { return rpc_url_; }

 private:
  boost::asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> merkle_proof(
      std::shared_ptr<const NodeClients> nodes, bls::BlsPubkey aggregate_pubkey) const;

  KorvaxRpcClient rpc_client_;
  std::string rpc_url_;
  TransportContext context_;
  std::shared_ptr<NodeClientRegistry> node_clients_;
};

}  // namespace korvax
