// Collects the signer nodes' BLS signatures for a request, aggregates them, and finds merkle
// proofs and merkle-root states. Immutable after construction; shared by every request.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "api/records.hpp"
#include "bls/messages.hpp"
#include "bls/types.hpp"
#include "korvax/client.hpp"
#include "korvax/errors.hpp"

namespace korvax {

template <class T>
using KorvaxResult = boost::system::result<T, KorvaxError>;

// The nodes' answers of one attempt, in node-list order, with the bump of the last answer.
// Each text is also decoded and prepared for aggregation as its answer arrives, so that the
// per-node work overlaps the wait for slower nodes.
struct CollectedSignatures {
  std::vector<std::string> signatures;
  std::vector<std::string> pubkeys;
  std::uint8_t bump = 0;
  std::vector<bls::DecodedSignature> prepared_signatures;
  std::vector<bls::DecodedPubkey> prepared_pubkeys;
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

using Hash32 = std::array<std::uint8_t, 32>;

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
// Limit of the raw merkle-root request; a hung node must not hold a request forever.
inline constexpr std::chrono::seconds kMerkleRootTimeout{30};

// One client per node address ("http://" + address), in list order. A request builds them
// once and uses them for every attempt and for the merkle proof, so each node is reached over
// one connection per request; nothing is shared between requests.
using NodeClients = std::vector<KorvaxRpcClient>;
NodeClients clients_for(const std::vector<std::string>& nodes);

// Operations taking references (NodeClients) require the referenced values to outlive the
// returned awaitable; the others take their arguments by value.
class BlsSignatureRepository {
 public:
  // `rpc_client` serves the configured node; `rpc_url` is that node's URL (KORVAX_RPC_URL).
  BlsSignatureRepository(KorvaxRpcClient rpc_client, std::string rpc_url);

  // Collects the signatures of every node with retries and aggregates them. The account is
  // parsed by the caller, so a text that is not a 32-byte address never reaches a node.
  boost::asio::awaitable<KorvaxResult<ExecutionSignatures>>
  get_request_signatures_from_vantors_for_execution(const NodeClients& nodes, bls::Pubkey account,
                                                    api::IntentExecutionRequestType type) const;
  boost::asio::awaitable<KorvaxResult<ExecutionSignatures>>
  get_request_signatures_from_vantors_for_execution(std::vector<std::string> nodes,
                                                    bls::Pubkey account,
                                                    api::IntentExecutionRequestType type) const;

  // Asks every node at once, up to 11 attempts 300 ms apart, until at least one answers.
  boost::asio::awaitable<KorvaxResult<CollectedSignatures>> fetch_signatures_with_retry(
      const NodeClients& nodes, bls::Pubkey account, api::IntentExecutionRequestType type) const;

  // Decodes and aggregates; every failure is AggregationFailed. In order: the signature texts,
  // their sum, the key texts, their sum with its EVM form, the signature's EVM form.
  static KorvaxResult<Aggregates> aggregate_signatures_and_pubkeys(
      const std::vector<std::string>& pubkeys, const std::vector<std::string>& signatures);
  // The same over texts already decoded and prepared.
  static KorvaxResult<Aggregates> aggregate_prepared(const std::vector<bls::DecodedPubkey>& pubkeys,
                                                     const std::vector<bls::DecodedSignature>& signatures);

  // Every node and then the configured node, at once; the first success in that order.
  boost::asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> get_bls_merkle_proof(
      const NodeClients& nodes, bls::BlsPubkey aggregate_pubkey) const;
  boost::asio::awaitable<KorvaxResult<api::BlsMerkleProofResponse>> get_bls_merkle_proof(
      std::vector<std::string> nodes, bls::BlsPubkey aggregate_pubkey) const;

  // The epoch's BLS merkle root with the signers' aggregate over it and the aggregate key's
  // proof.
  boost::asio::awaitable<KorvaxResult<MerkleRootState>> get_merkle_root_state(
      std::uint64_t epoch, std::vector<std::string> nodes) const;

  [[nodiscard]] const std::string& rpc_url() const noexcept { return rpc_url_; }

 private:
  KorvaxRpcClient rpc_client_;
  std::string rpc_url_;
};

}  // namespace korvax
