/*
 * Pins the method names and JSON bodies that the client sends. An RpcRequest is either a listed
 * kind or a custom method text, and its wire name goes into the body together with the id and
 * params. The body can be built as a JSON object or written directly as text, and the two must
 * agree byte for byte. Expected bodies are compared as whole strings, so the order of members
 * counts as well.
 */
#include "rpc/request.hpp"

#include <set>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace rpc {
namespace {

// The method names sent to nodes and the debug names shown in logs.
TEST(RpcRequest, WireAndDebugNames) {
  struct Case {
    RpcRequest::Kind kind;
    const char* wire;
    const char* member;
  };
  // The debug name is the enum member's spelling and the wire name begins in lowercase. This is a
  // selection of kinds; the loop at the end checks that the wire names differ.
  const Case cases[] = {
      {RpcRequest::DeregisterNode, "deregisterNode", "DeregisterNode"},
      {RpcRequest::GetClusterNodes, "getClusterNodes", "GetClusterNodes"},
      {RpcRequest::GetEpochInfo, "getEpochInfo", "GetEpochInfo"},
      {RpcRequest::GetHighestSnapshotSlot, "getHighestSnapshotSlot", "GetHighestSnapshotSlot"},
      {RpcRequest::SignVote, "signVote", "SignVote"},
      {RpcRequest::SubmitCrossChainDeposit, "submitCrossChainDeposit", "SubmitCrossChainDeposit"},
      {RpcRequest::SignCrossChainSwap, "signCrossChainSwap", "SignCrossChainSwap"},
      {RpcRequest::SignCrossChainWithdrawal, "signCrossChainWithdrawal", "SignCrossChainWithdrawal"},
      {RpcRequest::SignCrossChainInvalidation, "signCrossChainInvalidation", "SignCrossChainInvalidation"},
      {RpcRequest::GetBlsMerkleRootSignatures, "getBlsMerkleRootSignatures", "GetBlsMerkleRootSignatures"},
      {RpcRequest::GetBlsMerkleProof, "getBlsMerkleProof", "GetBlsMerkleProof"},
      {RpcRequest::GetEpochValidators, "getEpochValidators", "GetEpochValidators"},
  };
  for (const auto& c : cases) {
    RpcRequest r(c.kind);
    EXPECT_EQ(r.wire_name(), c.wire) << c.member;
    EXPECT_EQ(to_string(r), c.wire) << c.member;
    EXPECT_EQ(to_debug_string(r), c.member) << c.member;
  }
  // Holds views taken from temporary requests, so the text behind wire_name() must outlive the
  // RpcRequest for these kinds.
  std::set<std::string_view> names;
  // Starts at 1, leaving out kind 0, which is why the expected size is kCount - 1.
  for (std::size_t i = 1; i < RpcRequest::kCount; ++i)
    names.insert(RpcRequest(static_cast<RpcRequest::Kind>(i)).wire_name());
  EXPECT_EQ(names.size(), RpcRequest::kCount - 1) << "wire names are distinct";
}

// A custom request may spell the method of a listed kind. Both then have the same wire name, yet
// they compare unequal and differ in debug form. Two custom requests are equal when their methods
// are.
TEST(RpcRequest, CustomUsesItsMethodAsWireName) {
  auto custom = RpcRequest::custom("getBlsMerkleRootSignatures");
  EXPECT_EQ(to_string(custom), to_string(RpcRequest::GetBlsMerkleRootSignatures));
  EXPECT_EQ(to_debug_string(custom), R"(Custom { method: "getBlsMerkleRootSignatures" })");
  EXPECT_FALSE(custom == RpcRequest(RpcRequest::GetBlsMerkleRootSignatures));
  EXPECT_TRUE(custom == RpcRequest::custom("getBlsMerkleRootSignatures"));
  EXPECT_FALSE(custom == RpcRequest::custom("other"));
  // Streaming writes the wire name, not the debug form.
  std::ostringstream os;
  os << custom << " " << RpcRequest(RpcRequest::GetSlot);
  EXPECT_EQ(os.str(), "getBlsMerkleRootSignatures getSlot");
}

// Null params are written as null, not dropped, and the id keeps the full u64 range: UINT64_MAX
// appears as 18446744073709551615 without turning into a floating point number.
TEST(BuildRequestJson, MembersInOrderAndParamsUnchanged) {
  EXPECT_EQ(boost::json::serialize(build_request_json(RpcRequest::GetClusterNodes, 0, nullptr)),
            R"({"jsonrpc":"2.0","id":0,"method":"getClusterNodes","params":null})");
  EXPECT_EQ(boost::json::serialize(build_request_json(
                RpcRequest::GetEpochInfo, 7, boost::json::array{CommitmentConfig::finalized().to_json()})),
            R"({"jsonrpc":"2.0","id":7,"method":"getEpochInfo","params":[{"commitment":"finalized"}]})");
  EXPECT_EQ(boost::json::serialize(build_request_json(RpcRequest::custom("x"), UINT64_MAX,
                                                      boost::json::array{"a", 1, nullptr})),
            R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"x","params":["a",1,null]})");
}

// The text written directly must be the serialized object, byte for byte, whatever the
// method (escapes included), id and params (nested, long enough to need several buffers).
TEST(BuildRequestJson, TextFormIsTheSerializedObject) {
  boost::json::array long_params;
  // The strings grow from 0 to 199 bytes, 19900 in all, so buffer ends are likely to fall at
  // varied points inside keys, strings and punctuation.
  for (int i = 0; i < 200; ++i) {
    std::string key = "k";
    key += std::to_string(i);  // (not "k" + ...: g++ 12 warns falsely on it)
    long_params.push_back(boost::json::object{{key, std::string(i, 'x')}});
  }
  // The custom method mixes a quote, a newline and a control byte. Its \x01 escape ends at "m",
  // which is no hex digit; a letter from a to f there would be taken into the escape.
  const struct {
    RpcRequest request;
    std::uint64_t id;
    boost::json::value params;
  } cases[] = {
      {RpcRequest::GetClusterNodes, 0, nullptr},
      {RpcRequest::SignCrossChainSwap, 42, boost::json::array{"4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi"}},
      {RpcRequest::GetEpochInfo, UINT64_MAX, boost::json::array{CommitmentConfig::finalized().to_json()}},
      {RpcRequest::custom("we\"ird\n\x01method"), 9, boost::json::array{"\u00e9\"", 1.5, -3, true, nullptr}},
      {RpcRequest::custom(""), 1, boost::json::array{}},
      {RpcRequest::GetBlsMerkleRootSignatures, 123456789, long_params},
  };
  for (const auto& c : cases) {
    // This proves that the two forms agree, not that either is right; the fixed texts in the test
    // above do that.
    EXPECT_EQ(request_body_text(c.request, c.id, c.params),
              boost::json::serialize(build_request_json(c.request, c.id, c.params)))
        << to_debug_string(c.request);
  }
}

TEST(CommitmentConfig, LevelsAndJson) {
  EXPECT_EQ(to_string(CommitmentLevel::Processed), "processed");
  EXPECT_EQ(to_string(CommitmentLevel::Confirmed), "confirmed");
  EXPECT_EQ(to_string(CommitmentLevel::Finalized), "finalized");
  EXPECT_EQ(boost::json::serialize(CommitmentConfig{CommitmentLevel::Confirmed}.to_json()),
            R"({"commitment":"confirmed"})");
  // A default-constructed config means finalized, so callers that set no level get that one.
  EXPECT_EQ(CommitmentConfig{}, CommitmentConfig::finalized());
}

}  // namespace
}  // namespace rpc
