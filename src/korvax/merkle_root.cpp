#include "korvax/merkle_root.hpp"

namespace korvax {

std::string merkle_root_request_body(std::uint64_t epoch) {
  return R"({"jsonrpc":"2.0","id":1,"method":"getBlsMerkleRootSignatures","params":[")" +
         std::to_string(epoch) + R"("]})";
}

}  // namespace korvax
