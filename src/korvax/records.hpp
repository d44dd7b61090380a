// Records read from a korvax node's JSON-RPC replies, with their reading tables (see
// rpc/json.hpp for the rules: optional members may be absent or null, unknown members are
// ignored, a listed member given twice fails, the array form is accepted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/records.hpp"
#include "rpc/json.hpp"
#include "rpc/semver.hpp"
#include "rpc/socket_addr.hpp"

namespace korvax {

// Read from a JSON string holding a semantic version.
using RpcApiVersion = rpc::SemVer;

struct RpcResponseContext {
  std::uint64_t slot = 0;
  // Empty when the reply carries no version, so check it before use.
  std::optional<RpcApiVersion> api_version;
};

// The envelope of the signing and merkle-proof replies.
template <class T>
struct Response {
  // Belongs to the reply as a whole; the payload itself is in value.
  RpcResponseContext context;
  T value;
};

// The value of the three signing replies (identical shapes).
struct SignCrossChainResponse {
  // Stays text at this stage, so a reply can be read successfully and its key still fail to decode
  // later.
  std::string bls_pubkey;     // Base58 of a BlsPubkey; not checked here
  std::string bls_signature;  // Base58 of a BlsSignature; not checked here
  // One byte, so the range is 0 to 255; 0 is also the default and does not show that a value was
  // read.
  std::uint8_t bump = 0;
  // Compares the Base58 texts and the bump, not decoded keys or signatures.
  bool operator==(const SignCrossChainResponse&) const = default;
};
using SignCrossChainSwapResponse = SignCrossChainResponse;
using SignCrossChainWithdrawalResponse = SignCrossChainResponse;
using SignCrossChainInvalidationResponse = SignCrossChainResponse;

// slot_index counts from the start of the epoch, absolute_slot from the start of the chain. With
// slots_in_epoch 432000 and slot_index 431999, the epoch is in its last slot. block_height can lag
// behind absolute_slot, because a skipped slot adds no block.
struct EpochInfo {
  std::uint64_t epoch = 0;
  std::uint64_t slot_index = 0;
  std::uint64_t slots_in_epoch = 0;
  std::uint64_t absolute_slot = 0;
  std::uint64_t block_height = 0;
  // Optional so that a missing count stays distinct from a count of 0.
  std::optional<std::uint64_t> transaction_count;
  bool operator==(const EpochInfo&) const = default;
};

// One element of the "getClusterNodes" result.
struct RpcContactInfo {
  std::string pubkey;
  // This and the other optional addresses are empty when the member is absent or null; test each
  // one before use, since having one says nothing about the rest.
  std::optional<rpc::SocketAddr> gossip;
  std::optional<rpc::SocketAddr> tvu;
  std::optional<rpc::SocketAddr> tpu;
  std::optional<rpc::SocketAddr> tpu_quic;
  std::optional<rpc::SocketAddr> tpu_forwards;
  std::optional<rpc::SocketAddr> tpu_forwards_quic;
  std::optional<rpc::SocketAddr> tpu_vote;
  std::optional<rpc::SocketAddr> serve_repair;
  // This member shares its name with the namespace rpc. Lookup before :: ignores data members, so
  // rpc::SocketAddr in the declarations below still finds the namespace.
  std::optional<rpc::SocketAddr> rpc;
  std::optional<rpc::SocketAddr> pubsub;
  std::optional<std::string> version;
  std::optional<std::uint32_t> feature_set;
  std::optional<std::uint16_t> shred_version;
  std::optional<rpc::SocketAddr> batched_tpu_quic;
};

}  // namespace korvax

// The specializations stand outside korvax because a template can only be specialized in a
// namespace that encloses it. Each must be declared before the first use that would instantiate
// it.
template <>
struct rpc::json::Record<korvax::RpcResponseContext> {
  using R = korvax::RpcResponseContext;
  static constexpr std::string_view name = "RpcResponseContext";
  // The JSON key and the C++ member are paired by hand: "apiVersion" fills api_version. Renaming
  // the member leaves the wire format alone, while changing the string does not. The tuple allows
  // member pointers of different types in one table.
  static constexpr auto fields =
      std::tuple{rpc::json::field("slot", &R::slot), rpc::json::field("apiVersion", &R::api_version)};
};

// Covers the envelope for every T; the payload type needs its own reading rule, such as the table
// for SignCrossChainResponse below.
template <class T>
struct rpc::json::Record<korvax::Response<T>> {
  using R = korvax::Response<T>;
  static constexpr std::string_view name = "Response";
  static constexpr auto fields = std::tuple{rpc::json::field("context", &R::context), rpc::json::field("value", &R::value)};
};

// The swap, withdrawal and invalidation names are aliases of one type, so this table serves all
// three. A second specialization for an alias would be a redefinition.
template <>
struct rpc::json::Record<korvax::SignCrossChainResponse> {
  using R = korvax::SignCrossChainResponse;
  static constexpr std::string_view name = "SignCrossChainResponse";
  // These keys are in snake case on the wire, unlike "apiVersion" in the envelope around them.
  static constexpr auto fields = std::tuple{rpc::json::field("bls_pubkey", &R::bls_pubkey),
                                            rpc::json::field("bls_signature", &R::bls_signature),
                                            rpc::json::field("bump", &R::bump)};
};

// All three members required.
template <>
struct rpc::json::Record<api::BlsMerkleProofResponse> {
  using R = api::BlsMerkleProofResponse;
  static constexpr std::string_view name = "BlsMerkleProofResponse";
  static constexpr auto fields = std::tuple{rpc::json::field("leaf_index", &R::leaf_index),
                                            rpc::json::field("proof_hashes", &R::proof_hashes),
                                            rpc::json::field("epoch", &R::epoch)};
};

template <>
struct rpc::json::Record<korvax::EpochInfo> {
  using R = korvax::EpochInfo;
  static constexpr std::string_view name = "EpochInfo";
  // Only transactionCount maps to an optional member; the five others must be present.
  static constexpr auto fields = std::tuple{
      rpc::json::field("epoch", &R::epoch),
      rpc::json::field("slotIndex", &R::slot_index),
      rpc::json::field("slotsInEpoch", &R::slots_in_epoch),
      rpc::json::field("absoluteSlot", &R::absolute_slot),
      rpc::json::field("blockHeight", &R::block_height),
      rpc::json::field("transactionCount", &R::transaction_count)};
};

template <>
struct rpc::json::Record<korvax::RpcContactInfo> {
  using R = korvax::RpcContactInfo;
  static constexpr std::string_view name = "RpcContactInfo";
  // Only pubkey is required, so a node that lists nothing else still yields a record. A new member
  // of the struct stays unread until it is added here too.
  static constexpr auto fields = std::tuple{
      rpc::json::field("pubkey", &R::pubkey),
      rpc::json::field("gossip", &R::gossip),
      rpc::json::field("tvu", &R::tvu),
      rpc::json::field("tpu", &R::tpu),
      rpc::json::field("tpuQuic", &R::tpu_quic),
      rpc::json::field("tpuForwards", &R::tpu_forwards),
      rpc::json::field("tpuForwardsQuic", &R::tpu_forwards_quic),
      rpc::json::field("tpuVote", &R::tpu_vote),
      rpc::json::field("serveRepair", &R::serve_repair),
      rpc::json::field("rpc", &R::rpc),
      rpc::json::field("pubsub", &R::pubsub),
      rpc::json::field("version", &R::version),
      rpc::json::field("featureSet", &R::feature_set),
      rpc::json::field("shredVersion", &R::shred_version),
      rpc::json::field("batchedTpuQuic", &R::batched_tpu_quic)};
};
