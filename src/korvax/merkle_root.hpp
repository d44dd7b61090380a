// The raw "getBlsMerkleRootSignatures" exchange with the configured node: its request body,
// the reply envelope, read strictly (every member required, a repeated member fails), and the
// reading of what it carries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "bls/aggregate.hpp"
#include "bls/key_cache.hpp"
#include "bls/messages.hpp"
#include "korvax/context.hpp"
#include "rpc/json.hpp"

namespace korvax {

using Hash32 = std::array<std::uint8_t, 32>;

// Limit of the raw merkle-root request; a hung node must not hold a request forever.
inline constexpr std::chrono::seconds kMerkleRootTimeout{30};

struct GetBlsMerkleRootSignaturesResponse {
  std::string merkle_root;  // Base58 of 32 bytes
  std::uint64_t epoch = 0;
  std::vector<std::string> bls_pubkeys;     // Base58 of 64-byte keys
  std::vector<std::string> bls_signatures;  // Base58 of 32-byte signatures
  std::uint8_t bump = 0;
};

struct MerkleRootContext {
  std::string api_version;  // read, not used
  std::uint64_t slot = 0;   // read, not used
};

template <class T>
struct RpcResultEnvelope {
  MerkleRootContext context;
  T value;
};

template <class T>
struct GenericRpcResponse {
  std::string jsonrpc;  // read, not used
  std::int32_t id = 0;  // read, not used
  RpcResultEnvelope<T> result;
};

// {"jsonrpc":"2.0","id":1,"method":"getBlsMerkleRootSignatures","params":["<epoch>"]}; the
// epoch travels as a JSON string of its decimal digits.
std::string merkle_root_request_body(std::uint64_t epoch);

// Posts the request to `url` with a client of its own (no extra header, no retry, at most
// kMerkleRootTimeout) and reads the reply's value. A failure is the text of a merkle-proof
// failure, by the first step that failed: the exchange, the body as JSON (any status is read
// the same way), "Quorum not reached" anywhere in the reply, the envelope, the epoch. The client
// uses the context's transport; the call is reported to its observer like the calls of an
// RpcClient.
boost::asio::awaitable<boost::system::result<GetBlsMerkleRootSignaturesResponse, std::string>>
request_merkle_root_signatures(std::string url, std::uint64_t epoch, TransportContext context);

// The signers' keys (through `keys`), then their signatures, decoded for aggregation; the
// first text that does not decode fails.
struct MerkleRootSigners {
  std::vector<bls::PreparedKey> keys;
  std::vector<bls::PreparedSignature> signatures;
};
boost::system::result<MerkleRootSigners, bls::MessageError> decode_signers(
    const GetBlsMerkleRootSignaturesResponse& value, bls::KeyCache& keys);

// The proof hashes, then the root, as 32-byte hashes; the first failure's text: the Base58
// decoder's message, or "Invalid proof hash length" / "Invalid merkle root length".
std::optional<std::string> decode_proof_and_root(const std::vector<std::string>& proof_hashes,
                                                 std::string_view root, std::vector<Hash32>& proof_out,
                                                 Hash32& root_out);

}  // namespace korvax

template <>
struct rpc::json::Record<korvax::GetBlsMerkleRootSignaturesResponse> {
  using R = korvax::GetBlsMerkleRootSignaturesResponse;
  static constexpr std::string_view name = "GetBlsMerkleRootSignaturesResponse";
  static constexpr auto fields =
      std::tuple{field("merkle_root", &R::merkle_root), field("epoch", &R::epoch),
                 field("bls_pubkeys", &R::bls_pubkeys), field("bls_signatures", &R::bls_signatures),
                 field("bump", &R::bump)};
};

template <>
struct rpc::json::Record<korvax::MerkleRootContext> {
  using R = korvax::MerkleRootContext;
  static constexpr std::string_view name = "Context";
  static constexpr auto fields =
      std::tuple{field("apiVersion", &R::api_version), field("slot", &R::slot)};
};

template <class T>
struct rpc::json::Record<korvax::RpcResultEnvelope<T>> {
  using R = korvax::RpcResultEnvelope<T>;
  static constexpr std::string_view name = "RpcResult";
  static constexpr auto fields = std::tuple{field("context", &R::context), field("value", &R::value)};
};

template <class T>
struct rpc::json::Record<korvax::GenericRpcResponse<T>> {
  using R = korvax::GenericRpcResponse<T>;
  static constexpr std::string_view name = "GenericRpcResponse";
  static constexpr auto fields =
      std::tuple{field("jsonrpc", &R::jsonrpc), field("id", &R::id), field("result", &R::result)};
};
