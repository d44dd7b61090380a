// The JSON-RPC methods this client knows, the request object builder and the commitment
// parameter record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// X(Member, "wireName"), in declaration order. The member name is always the wire name
// with its first letter in upper case (checked at compile time in request.cpp).
#define RPC_REQUEST_METHODS(X)                                                  \
  X(DeregisterNode, "deregisterNode")                                           \
  X(GetAccountInfo, "getAccountInfo")                                           \
  X(GetBalance, "getBalance")                                                   \
  X(GetBlock, "getBlock")                                                       \
  X(GetBlockHeight, "getBlockHeight")                                           \
  X(GetBlockProduction, "getBlockProduction")                                   \
  X(GetBlocks, "getBlocks")                                                     \
  X(GetBlocksWithLimit, "getBlocksWithLimit")                                   \
  X(GetBlockTime, "getBlockTime")                                               \
  X(GetClusterNodes, "getClusterNodes")                                         \
  X(GetEpochInfo, "getEpochInfo")                                               \
  X(GetEpochSchedule, "getEpochSchedule")                                       \
  X(GetFeeForMessage, "getFeeForMessage")                                       \
  X(GetFirstAvailableBlock, "getFirstAvailableBlock")                           \
  X(GetGenesisHash, "getGenesisHash")                                           \
  X(GetHealth, "getHealth")                                                     \
  X(GetIdentity, "getIdentity")                                                 \
  X(GetInflationGovernor, "getInflationGovernor")                               \
  X(GetInflationRate, "getInflationRate")                                       \
  X(GetInflationReward, "getInflationReward")                                   \
  X(GetLargestAccounts, "getLargestAccounts")                                   \
  X(GetLatestBlockhash, "getLatestBlockhash")                                   \
  X(GetLeaderSchedule, "getLeaderSchedule")                                     \
  X(GetMaxRetransmitSlot, "getMaxRetransmitSlot")                               \
  X(GetMaxShredInsertSlot, "getMaxShredInsertSlot")                             \
  X(GetMinimumBalanceForRentExemption, "getMinimumBalanceForRentExemption")     \
  X(GetMultipleAccounts, "getMultipleAccounts")                                 \
  X(GetProgramAccounts, "getProgramAccounts")                                   \
  X(GetRecentPerformanceSamples, "getRecentPerformanceSamples")                 \
  X(GetRecentPrioritizationFees, "getRecentPrioritizationFees")                 \
  X(GetHighestSnapshotSlot, "getHighestSnapshotSlot")                           \
  X(GetSignaturesForAddress, "getSignaturesForAddress")                         \
  X(GetSignatureStatuses, "getSignatureStatuses")                               \
  X(GetSlot, "getSlot")                                                         \
  X(GetSlotLeader, "getSlotLeader")                                             \
  X(GetSlotLeaders, "getSlotLeaders")                                           \
  X(GetStorageTurn, "getStorageTurn")                                           \
  X(GetStorageTurnRate, "getStorageTurnRate")                                   \
  X(GetSlotsPerSegment, "getSlotsPerSegment")                                   \
  X(GetStakeMinimumDelegation, "getStakeMinimumDelegation")                     \
  X(GetStoragePubkeysForSlot, "getStoragePubkeysForSlot")                       \
  X(GetSupply, "getSupply")                                                     \
  X(GetTokenAccountBalance, "getTokenAccountBalance")                           \
  X(GetTokenAccountsByDelegate, "getTokenAccountsByDelegate")                   \
  X(GetTokenAccountsByOwner, "getTokenAccountsByOwner")                         \
  X(GetTokenLargestAccounts, "getTokenLargestAccounts")                         \
  X(GetTokenSupply, "getTokenSupply")                                           \
  X(GetTransaction, "getTransaction")                                           \
  X(GetTransactionCount, "getTransactionCount")                                 \
  X(GetVersion, "getVersion")                                                   \
  X(GetVoteAccounts, "getVoteAccounts")                                         \
  X(IsBlockhashValid, "isBlockhashValid")                                       \
  X(MinimumLedgerSlot, "minimumLedgerSlot")                                     \
  X(RegisterNode, "registerNode")                                               \
  X(RequestAirdrop, "requestAirdrop")                                           \
  X(SendTransaction, "sendTransaction")                                         \
  X(SimulateTransaction, "simulateTransaction")                                 \
  X(SignVote, "signVote")                                                       \
  X(SubmitCrossChainDeposit, "submitCrossChainDeposit")                         \
  X(SubmitCrossChainCompleteSwap, "submitCrossChainCompleteSwap")               \
  X(SubmitCrossChainCompleteWithdrawal, "submitCrossChainCompleteWithdrawal")   \
  X(SubmitCrossChainClaim, "submitCrossChainClaim")                             \
  X(SignCrossChainSwap, "signCrossChainSwap")                                   \
  X(SignCrossChainWithdrawal, "signCrossChainWithdrawal")                       \
  X(SignCrossChainInvalidation, "signCrossChainInvalidation")                   \
  X(GetCrossChainSwapSignatures, "getCrossChainSwapSignatures")                 \
  X(GetCrossChainWithdrawalSignatures, "getCrossChainWithdrawalSignatures")     \
  X(GetInvalidateSignatures, "getInvalidateSignatures")                         \
  X(GetBlsMerkleRootSignatures, "getBlsMerkleRootSignatures")                   \
  X(GetBlsMerkleRoot, "getBlsMerkleRoot")                                       \
  X(GetBlsMerkleProof, "getBlsMerkleProof")                                     \
  X(GetCrossChainInfo, "getCrossChainInfo")                                     \
  X(GetEpochValidators, "getEpochValidators")

namespace rpc {

// A JSON-RPC method: one of the named methods, or Custom with a caller-given name.
// A plain value (a tag and, for Custom, a view of static text); cheap to copy.
class RpcRequest {
 public:
#define RPC_REQUEST_ENUMERATOR(member, wire) member,
  enum Kind : std::uint8_t { Custom, RPC_REQUEST_METHODS(RPC_REQUEST_ENUMERATOR) };
#undef RPC_REQUEST_ENUMERATOR

  static constexpr std::size_t kCount = 1 + GetEpochValidators;  // Custom + 73 methods

  // Implicit, so that `RpcRequest r = RpcRequest::GetEpochInfo;` reads naturally.
  // Kind Custom made this way has an empty method name.
  constexpr RpcRequest(Kind kind) noexcept : kind_(kind) {}  // NOLINT(google-explicit-constructor)

  // `method` must refer to text that outlives every copy of the request (a literal).
  static constexpr RpcRequest custom(std::string_view method) noexcept {
    RpcRequest r(Custom);
    r.method_ = method;
    return r;
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  // The wire name; also the display form.
  [[nodiscard]] std::string_view wire_name() const noexcept;
  // The member name ("GetEpochInfo").
  [[nodiscard]] std::string_view member_name() const noexcept;

  friend bool operator==(const RpcRequest& a, const RpcRequest& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Custom || a.method_ == b.method_);
  }

 private:
  Kind kind_;
  std::string_view method_;
};

// Display form: the wire name.
std::string to_string(RpcRequest r);
// Debug form: the member name; Custom shows its method: `Custom { method: "x" }`.
std::string to_debug_string(RpcRequest r);
std::ostream& operator<<(std::ostream& os, RpcRequest r);

// {"jsonrpc":"2.0","id":id,"method":<wire name>,"params":params}, members in this order.
// params must be a JSON array or null (the typed client checks this before sending).
boost::json::object build_request_json(RpcRequest request, std::uint64_t id,
                                       boost::json::value params);
// The compact text of build_request_json(request, id, params), byte for byte, written
// without building the object: one allocation instead of one per member and per growth.
std::string request_body_text(RpcRequest request, std::uint64_t id, const boost::json::value& params);

enum class CommitmentLevel : std::uint8_t { Processed, Confirmed, Finalized };
// "processed", "confirmed", "finalized".
std::string_view to_string(CommitmentLevel level) noexcept;

struct CommitmentConfig {
  CommitmentLevel commitment = CommitmentLevel::Finalized;

  static constexpr CommitmentConfig finalized() noexcept { return {CommitmentLevel::Finalized}; }
  // {"commitment":"finalized"}
  [[nodiscard]] boost::json::object to_json() const;
  bool operator==(const CommitmentConfig&) const = default;
};

}  // namespace rpc
