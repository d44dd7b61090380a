// The service's typed handle on one korvax node.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "api/records.hpp"
#include "bls/types.hpp"
#include "korvax/records.hpp"
#include "rpc/client.hpp"
#include "rpc/errors.hpp"

namespace korvax {

template <class T>
using RpcResult = boost::system::result<T, rpc::ClientError>;

// The node calls on an RpcClient: parameters built here, reply read as the record shown.
// The client must outlive each call.
namespace calls {
// "getBlsMerkleProof" with params [<Base58 of the BLS key>].
boost::asio::awaitable<RpcResult<Response<api::BlsMerkleProofResponse>>> get_bls_merkle_proof(
    const rpc::RpcClient& client, bls::BlsPubkey key);
// "getEpochInfo" with params [{"commitment": <level>}].
boost::asio::awaitable<RpcResult<EpochInfo>> get_epoch_info_with_commitment(
    const rpc::RpcClient& client, rpc::CommitmentConfig commitment);
// The same with the client's own commitment.
boost::asio::awaitable<RpcResult<EpochInfo>> get_epoch_info(const rpc::RpcClient& client);
// "getClusterNodes" with params null.
boost::asio::awaitable<RpcResult<std::vector<RpcContactInfo>>> get_cluster_nodes(
    const rpc::RpcClient& client);
}  // namespace calls

// The error of get_signature: the call's ClientError, shown by its display text.
class SignatureError {
 public:
  explicit SignatureError(rpc::ClientError error) : error_(std::move(error)) {}
  SignatureError() = default;  // needed by result<T, SignatureError>

  [[nodiscard]] std::string to_string() const { return rpc::to_string(error_); }
  [[nodiscard]] const rpc::ClientError& client_error() const noexcept { return error_; }
  [[nodiscard]] const std::optional<rpc::RpcRequest>& request() const noexcept {
    return error_.request();
  }

 private:
  rpc::ClientError error_;
};

// A cheap shared handle: copies share one RpcClient (its connection pool, request ids and
// statistics). Usable from many tasks and threads at once. Each operation holds the client
// itself, so a call stays valid even if every handle is dropped before it completes. No
// operation logs, retries (beyond the transport's 429 rule) or caches.
class KorvaxRpcClient {
 public:
  // The "new" constructor: RpcClient with a 30-second time-out and commitment finalized.
  // Does not contact the node.
  explicit KorvaxRpcClient(std::string url);
  // The same with other transport options (limit per call, idle connections, the limits shared
  // with other clients), the rule of pauses after HTTP 429 and the observer told of every
  // finished call (may be null).
  KorvaxRpcClient(std::string url, rpc::HttpClientOptions options,
                  rpc::RateLimitPolicy policy = rpc::RateLimitPolicy::PerAttempt,
                  std::shared_ptr<rpc::CallObserver> observer = nullptr);

  // By kind: Swap, Withdrawal, RequestInvalidation call the matching signing method. The
  // reply's value; the context is dropped.
  boost::asio::awaitable<boost::system::result<SignCrossChainResponse, SignatureError>>
  get_signature(bls::Pubkey request_account, api::IntentExecutionRequestType kind) const;
  // The same with the account already in Base58 text: a request asks every node with one text.
  boost::asio::awaitable<boost::system::result<SignCrossChainResponse, SignatureError>>
  get_signature(std::string request_account_base58, api::IntentExecutionRequestType kind) const;

  boost::asio::awaitable<RpcResult<api::BlsMerkleProofResponse>> get_bls_merkle_proof(
      bls::BlsPubkey key) const;
  // The same with the key already in Base58 text.
  boost::asio::awaitable<RpcResult<api::BlsMerkleProofResponse>> get_bls_merkle_proof(
      std::string key_base58) const;
  boost::asio::awaitable<RpcResult<EpochInfo>> get_epoch_info() const;
  // In the node's order.
  boost::asio::awaitable<RpcResult<std::vector<RpcContactInfo>>> get_cluster_nodes() const;

  [[nodiscard]] const rpc::RpcClient& rpc_client() const noexcept { return *client_; }

 private:
  std::shared_ptr<const rpc::RpcClient> client_;
};

}  // namespace korvax
