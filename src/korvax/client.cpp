/*
 * Turns typed node calls into JSON-RPC requests and hands back typed replies or errors. The
 * functions in calls borrow the client by reference and return the awaitable of its send, while
 * KorvaxRpcClient goes through file-local coroutines that take a shared pointer by value, so the
 * client lives as long as the operation. Signatures and Merkle proofs are sent by those coroutines
 * directly and lose their context there; epoch info and cluster nodes pass through calls.
 */
#include "korvax/client.hpp"

#include <boost/json/array.hpp>

namespace korvax {
namespace {

namespace asio = boost::asio;
using boost::system::in_place_error;
using rpc::RpcRequest;

// The params of a method with one text argument: "abc" becomes ["abc"].
boost::json::array one_text(std::string text) {
  boost::json::array params;
  params.emplace_back(std::move(text));
  return params;
}

// The reply's "value", the context dropped.
template <class T>
RpcResult<T> value_of(RpcResult<Response<T>>&& r) {
  // Errors pass through unchanged. The rvalue parameter lets both the error and the value be moved
  // out rather than copied.
  if (!r) return {in_place_error, std::move(r).error()};
  return std::move(r->value);
}

// The operations below take the client by shared ownership so that the awaitable they
// return owns it (and its arguments) from creation on.
asio::awaitable<boost::system::result<SignCrossChainResponse, SignatureError>> signature(
    std::shared_ptr<const rpc::RpcClient> client, std::string account,
    api::IntentExecutionRequestType kind) {
  // Each kind has its own reply type, read by its own send and then converted to this common one,
  // so that error handling and unwrapping below are written once.
  RpcResult<Response<SignCrossChainResponse>> r;
  // Only one branch runs, so account is moved from at most once. There is no default label, which
  // lets the compiler warn when a new kind is not handled here.
  switch (kind) {
    case api::IntentExecutionRequestType::Swap:
      r = co_await client->send<Response<SignCrossChainSwapResponse>>(RpcRequest::SignCrossChainSwap,
                                                                      one_text(std::move(account)));
      break;
    case api::IntentExecutionRequestType::Withdrawal:
      r = co_await client->send<Response<SignCrossChainWithdrawalResponse>>(RpcRequest::SignCrossChainWithdrawal,
                                                                            one_text(std::move(account)));
      break;
    case api::IntentExecutionRequestType::RequestInvalidation:
      r = co_await client->send<Response<SignCrossChainInvalidationResponse>>(RpcRequest::SignCrossChainInvalidation,
                                                                              one_text(std::move(account)));
      break;
  }
  // Wrapped by name because this operation's error type is SignatureError, not the ClientError
  // that send reports.
  if (!r) co_return boost::system::result<SignCrossChainResponse, SignatureError>(
      in_place_error, SignatureError(std::move(r).error()));
  co_return std::move(r->value);
}

asio::awaitable<RpcResult<api::BlsMerkleProofResponse>> merkle_proof(
    std::shared_ptr<const rpc::RpcClient> client, std::string key) {
  // The key is a by-value parameter and so sits in the coroutine frame: the caller's string may be
  // gone by the time the awaitable is first resumed.
  co_return value_of(co_await client->send<Response<api::BlsMerkleProofResponse>>(RpcRequest::GetBlsMerkleProof,
                                                                                 one_text(std::move(key))));
}

asio::awaitable<RpcResult<EpochInfo>> epoch_info(std::shared_ptr<const rpc::RpcClient> client) {
  // co_await matters here: the frame, and with it the shared pointer, stays alive until the
  // borrowed client's call has finished. Returning the inner awaitable from a plain function would
  // drop that pointer at once.
  co_return co_await calls::get_epoch_info(*client);
}

asio::awaitable<RpcResult<std::vector<RpcContactInfo>>> cluster_nodes(
    std::shared_ptr<const rpc::RpcClient> client) {
  // Held across the wait for the same reason as in epoch_info.
  co_return co_await calls::get_cluster_nodes(*client);
}

}  // namespace

// ---- calls ------------------------------------------------------------------------------

namespace calls {

// Not a coroutine: the key is encoded and the params are built during this call, before anything
// is awaited. The awaitable handed back does not own the client.
asio::awaitable<RpcResult<Response<api::BlsMerkleProofResponse>>> get_bls_merkle_proof(
    const rpc::RpcClient& client, bls::BlsPubkey key) {
  return client.send<Response<api::BlsMerkleProofResponse>>(RpcRequest::GetBlsMerkleProof,
                                                           one_text(key.to_base58()));
}

asio::awaitable<RpcResult<EpochInfo>> get_epoch_info_with_commitment(
    const rpc::RpcClient& client, rpc::CommitmentConfig commitment) {
  boost::json::array params;
  // The commitment object is the sole element of the params array, since the method takes its
  // settings as a positional argument.
  params.emplace_back(commitment.to_json());
  return client.send<EpochInfo>(RpcRequest::GetEpochInfo, std::move(params));
}

asio::awaitable<RpcResult<EpochInfo>> get_epoch_info(const rpc::RpcClient& client) {
  // The commitment is read now, when the awaitable is made, not when it is awaited.
  return get_epoch_info_with_commitment(client, client.commitment());
}

asio::awaitable<RpcResult<std::vector<RpcContactInfo>>> get_cluster_nodes(
    const rpc::RpcClient& client) {
  // A null pointer rather than an empty array, so that params goes out as null and not as [].
  return client.send<std::vector<RpcContactInfo>>(RpcRequest::GetClusterNodes, nullptr);
}

}  // namespace calls

// ---- KorvaxRpcClient --------------------------------------------------------------------

KorvaxRpcClient::KorvaxRpcClient(std::string url)
    : client_(std::make_shared<const rpc::RpcClient>(std::move(url))) {}

// The commitment is fixed to finalized here and cannot be chosen through the options. url, options
// and observer are taken by value and moved on, so the caller's observer pointer is shared with
// the client.
KorvaxRpcClient::KorvaxRpcClient(std::string url, rpc::HttpClientOptions options, rpc::RateLimitPolicy policy,
                                 std::shared_ptr<rpc::CallObserver> observer)
    : client_(std::make_shared<const rpc::RpcClient>(rpc::HttpSender::new_with_options(std::move(url), std::move(options), policy),
                                                     rpc::CommitmentConfig::finalized(), std::move(observer))) {}

asio::awaitable<boost::system::result<SignCrossChainResponse, SignatureError>>
KorvaxRpcClient::get_signature(bls::Pubkey request_account, api::IntentExecutionRequestType kind) const {
  // client_ is copied into the coroutine's parameters before this returns, so the handle may be
  // destroyed while the awaitable is still pending. The Base58 text is also made now, on the
  // caller's thread.
  return signature(client_, request_account.to_base58(), kind);
}

asio::awaitable<boost::system::result<SignCrossChainResponse, SignatureError>>
KorvaxRpcClient::get_signature(std::string request_account_base58, api::IntentExecutionRequestType kind) const {
  // Skips the encoding, which pays off when one account is asked of many nodes. The text is not
  // checked here: a malformed one is sent as it is.
  return signature(client_, std::move(request_account_base58), kind);
}

asio::awaitable<RpcResult<api::BlsMerkleProofResponse>> KorvaxRpcClient::get_bls_merkle_proof(
    bls::BlsPubkey key) const {
  // Both overloads end in merkle_proof, so they differ only in who makes the Base58 text.
  return merkle_proof(client_, key.to_base58());
}

asio::awaitable<RpcResult<api::BlsMerkleProofResponse>> KorvaxRpcClient::get_bls_merkle_proof(
    std::string key_base58) const {
  return merkle_proof(client_, std::move(key_base58));
}

asio::awaitable<RpcResult<EpochInfo>> KorvaxRpcClient::get_epoch_info() const {
  // Uses the client's own commitment, through calls::get_epoch_info.
  return epoch_info(client_);
}

asio::awaitable<RpcResult<std::vector<RpcContactInfo>>> KorvaxRpcClient::get_cluster_nodes() const {
  // The list comes back as the reply itself, with no context to strip, so value_of is not needed.
  return cluster_nodes(client_);
}

}  // namespace korvax
