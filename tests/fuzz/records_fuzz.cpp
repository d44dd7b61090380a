// Every record read from a node's reply, through the strict JSON reader: the signing, proof,
// epoch and cluster-node replies, the merkle-root envelope, and the error object with its
// detail records. Checked: the strict parser accepts exactly what Boost.JSON accepts (with the
// same depth limit) and builds the same value; every reading gives a record or an error text
// that is valid UTF-8; a transaction error written back to JSON reads back equal.
#include <boost/json/parse.hpp>

#include "api/records.hpp"
#include "fuzz_check.hpp"
#include "korvax/merkle_root.hpp"
#include "korvax/records.hpp"
#include "rpc/errors.hpp"
#include "rpc/json.hpp"

namespace {

template <class T>
void read_as(const boost::json::value& v) {
  auto r = rpc::json::read<T>(v);
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty());
    FUZZ_CHECK(fuzz::is_utf8(r.error().to_string()));
    FUZZ_CHECK(fuzz::is_utf8(r.error().to_debug_string()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = rpc::json::parse(text);

  boost::json::parse_options opts;
  opts.max_depth = rpc::json::kMaxDepth;
  boost::system::error_code ec;
  auto plain = boost::json::parse(text, ec, {}, opts);
  FUZZ_CHECK(doc.has_value() == !ec);
  if (!doc) {
    FUZZ_CHECK(doc.error().message.starts_with("invalid JSON: "));
    return 0;
  }
  // Compared as text: Boost.JSON reads a zero mantissa with a huge exponent ("0e400") as NaN,
  // and NaN is unequal to itself.
  FUZZ_CHECK(rpc::json::to_compact_string(doc->value()) == rpc::json::to_compact_string(plain));

  const auto& v = doc->value();
  read_as<korvax::Response<korvax::SignCrossChainResponse>>(v);
  read_as<korvax::Response<api::BlsMerkleProofResponse>>(v);
  read_as<korvax::EpochInfo>(v);
  read_as<std::vector<korvax::RpcContactInfo>>(v);
  read_as<korvax::GenericRpcResponse<korvax::GetBlsMerkleRootSignaturesResponse>>(v);
  read_as<rpc::RpcErrorObject>(v);
  read_as<rpc::NodeUnhealthyErrorData>(v);
  read_as<rpc::RpcSimulateTransactionResult>(v);

  if (auto e = rpc::json::read<rpc::TransactionError>(v)) {
    auto written = rpc::to_json(*e);
    auto again = rpc::json::read<rpc::TransactionError>(written);
    FUZZ_CHECK(again && *again == *e);
  }
  return 0;
}
