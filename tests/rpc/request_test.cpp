#include "rpc/request.hpp"

#include <set>
#include <sstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace rpc {
namespace {

TEST(RpcRequest, SeventyFourMembersInDeclarationOrder) {
  EXPECT_EQ(RpcRequest::kCount, 74u);
  struct Case {
    int index;
    const char* wire;
    const char* member;
  };
  const Case cases[] = {
      {1, "deregisterNode", "DeregisterNode"},
      {10, "getClusterNodes", "GetClusterNodes"},
      {11, "getEpochInfo", "GetEpochInfo"},
      {31, "getHighestSnapshotSlot", "GetHighestSnapshotSlot"},
      {58, "signVote", "SignVote"},
      {59, "submitCrossChainDeposit", "SubmitCrossChainDeposit"},
      {63, "signCrossChainSwap", "SignCrossChainSwap"},
      {64, "signCrossChainWithdrawal", "SignCrossChainWithdrawal"},
      {65, "signCrossChainInvalidation", "SignCrossChainInvalidation"},
      {69, "getBlsMerkleRootSignatures", "GetBlsMerkleRootSignatures"},
      {71, "getBlsMerkleProof", "GetBlsMerkleProof"},
      {73, "getEpochValidators", "GetEpochValidators"},
  };
  for (const auto& c : cases) {
    RpcRequest r(static_cast<RpcRequest::Kind>(c.index));
    EXPECT_EQ(r.wire_name(), c.wire) << c.index;
    EXPECT_EQ(to_string(r), c.wire) << c.index;
    EXPECT_EQ(to_debug_string(r), c.member) << c.index;
  }
  std::set<std::string_view> names;
  for (std::size_t i = 1; i < RpcRequest::kCount; ++i)
    names.insert(RpcRequest(static_cast<RpcRequest::Kind>(i)).wire_name());
  EXPECT_EQ(names.size(), 73u) << "wire names are distinct";
}

TEST(RpcRequest, CustomUsesItsMethodAsWireName) {
  auto custom = RpcRequest::custom("getBlsMerkleRootSignatures");
  EXPECT_EQ(to_string(custom), to_string(RpcRequest::GetBlsMerkleRootSignatures));
  EXPECT_EQ(to_debug_string(custom), R"(Custom { method: "getBlsMerkleRootSignatures" })");
  EXPECT_FALSE(custom == RpcRequest(RpcRequest::GetBlsMerkleRootSignatures));
  EXPECT_TRUE(custom == RpcRequest::custom("getBlsMerkleRootSignatures"));
  EXPECT_FALSE(custom == RpcRequest::custom("other"));
  std::ostringstream os;
  os << custom << " " << RpcRequest(RpcRequest::GetSlot);
  EXPECT_EQ(os.str(), "getBlsMerkleRootSignatures getSlot");
}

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

TEST(CommitmentConfig, LevelsAndJson) {
  EXPECT_EQ(to_string(CommitmentLevel::Processed), "processed");
  EXPECT_EQ(to_string(CommitmentLevel::Confirmed), "confirmed");
  EXPECT_EQ(to_string(CommitmentLevel::Finalized), "finalized");
  EXPECT_EQ(boost::json::serialize(CommitmentConfig{CommitmentLevel::Confirmed}.to_json()),
            R"({"commitment":"confirmed"})");
  EXPECT_EQ(CommitmentConfig{}, CommitmentConfig::finalized());
}

}  // namespace
}  // namespace rpc
