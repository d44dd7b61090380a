// The raw "getBlsMerkleRootSignatures" exchange with the configured node: its request body and
// the reply envelope, read strictly (every member required, a repeated member fails).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "rpc/json.hpp"

namespace korvax {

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
