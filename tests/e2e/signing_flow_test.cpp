// Both signature endpoints against the simulated network, checked against aggregates computed
// here from the nodes' own answers with the project's BN254 code. The independent check, a
// pairing with another BN254 library, is oracle/service_oracle.test.mjs.
#include <gtest/gtest.h>

#include <thread>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"
#include "network.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A text that does not decode marks the test as failed but does not stop it: the caller gets an
// empty vector instead of a read from an empty result.
std::vector<std::uint8_t> decode(std::string_view text) {
  auto b = bls::base58_decode(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : std::vector<std::uint8_t>{};
}

// The span borrows the vector's bytes and owns nothing. aggregate passes it the temporary returned
// by decode, which works because that temporary lives until the end of the full expression that
// decodes the point.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const std::vector<std::uint8_t>& v) {
  EXPECT_EQ(v.size(), N);
  return std::span<const std::uint8_t, N>(v.data(), N);
}

// One pair of sums in two Base58 forms: compressed (32 bytes for the signature, 64 for the key)
// and uncompressed. aggregate fills the members by position, so their order must match its return
// statement.
struct Expected {
  std::string signature, pubkey, evm_signature, evm_pubkey;
};

// Sums the keys and signatures in the groups and encodes the sums.
Expected aggregate(const std::vector<std::string>& keys, const std::vector<std::string>& sigs) {
  // Keys are summed in G2 and signatures in G1. Both sums start from the identity, so empty lists
  // would give the encoded identity, and each is converted to affine form once, after the last
  // addition.
  auto key_sum = bn254::G2::identity();
  for (const auto& k : keys) key_sum += bn254::G2::from_affine(*bn254::g2_decode_compressed(fixed<64>(decode(k))));
  auto sig_sum = bn254::G1::identity();
  for (const auto& s : sigs) sig_sum += bn254::G1::from_affine(*bn254::g1_decode_compressed(fixed<32>(decode(s))));
  auto k = key_sum.to_affine();
  auto s = sig_sum.to_affine();
  return {bls::base58_encode(bn254::g1_encode_compressed(s)), bls::base58_encode(bn254::g2_encode_compressed(k)),
          bls::base58_encode(bn254::g1_encode_uncompressed(s)), bls::base58_encode(bn254::g2_encode_uncompressed(k))};
}

// Any type other than the first two falls through to the invalidation method; the tests use
// RequestInvalidation for it.
std::string method_for(const std::string& type) {
  if (type == "Swap") return "signCrossChainSwap";
  if (type == "Withdrawal") return "signCrossChainWithdrawal";
  return "signCrossChainInvalidation";
}

// What the service should answer, from the nodes directly.
json::object expected_answer(const Network& net, const std::string& account, const std::string& type,
                             std::uint64_t epoch) {
  // The signers are asked again here, so a test must leave its faults in place until this has run:
  // a node that refused the service then refuses this call too, and both sums cover the same
  // signers.
  std::vector<std::string> keys, sigs;
  std::int64_t bump = -1;
  for (const auto& url : net.signer_urls()) {
    auto reply = Network::rpc(url, method_for(type), json::array{json::value(account)});
    // An error reply has no result. Skipping the node before anything is stored keeps its key and
    // signature out together, so both lists describe the same signers.
    if (!reply.contains("result")) continue;
    const auto& v = reply.at("result").at("value").as_object();
    keys.emplace_back(v.at("bls_pubkey").as_string());
    sigs.emplace_back(v.at("bls_signature").as_string());
    bump = v.at("bump").as_int64();
  }
  auto agg = aggregate(keys, sigs);
  // The proof is looked up by the aggregate key, so it can only be asked for once the sum is
  // known. If the first signer returns no result, the expected proof is null, not a failure.
  auto proof = Network::rpc(net.signer_urls().front(), "getBlsMerkleProof", json::array{json::value(agg.pubkey)});
  return {{"aggregated_signature", agg.signature},
          {"aggregated_pubkey", agg.pubkey},
          {"bump", bump},
          {"merkle_proof", proof.contains("result") ? proof.at("result").at("value") : json::value(nullptr)},
          {"current_epoch", epoch},
          {"evm_expanded_pubkey", agg.evm_pubkey},
          {"evm_expanded_signature", agg.evm_signature}};
}

// Boost.JSON compares objects without regard to the order of their members, so the EXPECT_EQ on
// whole answers would miss a reordering. This compares the key sequences, which makes the order of
// the initializer lists in the expected answers significant.
void expect_same_keys_in_order(const json::object& got, const json::object& want) {
  std::vector<std::string> g, w;
  for (const auto& kv : got) g.emplace_back(kv.key());
  for (const auto& kv : want) w.emplace_back(kv.key());
  EXPECT_EQ(g, w);
}

TEST(SigningFlow, EveryRequestTypeMatchesTheSumOfTheNodesAnswers) {
  Network net(with_signers(5, 900));
  for (const std::string type : {"Swap", "Withdrawal", "RequestInvalidation"}) {
    // The length of the type's name serves as the account number, giving each type its own
    // account: 4 for Swap, 10 for Withdrawal, 19 for RequestInvalidation.
    const auto account = account_text(static_cast<std::uint8_t>(type.size()));
    auto got = net.get_json("/intent-signature?request_pda=" + account + "&request_type=" + type);
    auto want = expected_answer(net, account, type, 900);
    expect_same_keys_in_order(got, want);
    EXPECT_EQ(got, want) << type << "\n got: " << json::serialize(got) << "\nwant: " << json::serialize(want);
    EXPECT_FALSE(got.at("merkle_proof").is_null()) << type;
  }
  EXPECT_TRUE(net.service().wait_for_output("Total time taken to retrieve RequestInvalidation signatures for execution: ", 5s));
}

TEST(SigningFlow, FailingAndSlowNodesCostTimeNotCorrectness) {
  Network net(with_signers(4));
  // Node 1 refuses the swap call, while node 2 lists no methods and is merely 300 ms late. Node 0
  // stays healthy, which expected_answer needs because it takes the proof from the first signer.
  net.control(json::parse(R"({"faults":{"1":{"error":1.0,"methods":["signCrossChainSwap"]},
                                        "2":{"latency":300}}})").as_object());
  const auto account = account_text(3);
  auto got = net.get_json("/intent-signature?request_pda=" + account + "&request_type=Swap");
  auto want = expected_answer(net, account, "Swap", 777);
  EXPECT_EQ(got, want) << json::serialize(got);
  // Three of the four nodes took part, and their aggregate is a leaf of the tree.
  EXPECT_FALSE(got.at("merkle_proof").is_null());
  // A node failing among answering ones leaves no WARN or ERROR line.
  auto out = net.service().stdout_text();
  EXPECT_EQ(out.find(" WARN signature_service::korvax"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR signature_service::handlers"), std::string::npos) << out;
}

TEST(SigningFlow, MissingProofLeavesItNullAndWarns) {
  Network net(with_signers(3));
  // The fault covers the proof lookup alone, so signing still succeeds and the answer must keep
  // its signature and epoch.
  net.control(json::parse(R"({"faults":{"all":{"error":1.0,"methods":["getBlsMerkleProof"]}}})").as_object());
  auto got = net.get_json("/intent-signature?request_pda=" + account_text(9) + "&request_type=Withdrawal");
  EXPECT_TRUE(got.at("merkle_proof").is_null());
  EXPECT_FALSE(got.at("aggregated_signature").as_string().empty());
  EXPECT_EQ(got.at("current_epoch"), 777);
  EXPECT_TRUE(net.service().wait_for_output(
      " WARN signature_service::handlers::signature: Failed to get merkle proof: Failed to retrieve BLS merkle proof: RPC response error -32000: ",
      5s))
      << net.service().stdout_text();
}

TEST(SigningFlow, InvalidAccountIsRefusedBeforeAnyNodeIsAsked) {
  Network net(with_signers(2));
  // The cases are an empty text, four characters that the Base58 alphabet leaves out, a text far
  // too short for 32 bytes, and an account text with one character too many.
  for (const std::string& pda : std::vector<std::string>{"", "0OIl", "abc", account_text(1) + "1"}) {
    auto r = net.get("/intent-signature?request_pda=" + pda + "&request_type=Swap");
    EXPECT_EQ(r.status, 400) << pda;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"Invalid request_pda: expected the Base58 text of a 32-byte address"})");
  }
  auto out = net.service().stdout_text();
  EXPECT_EQ(out.find(" WARN "), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR "), std::string::npos) << out;
  // This line is logged for signature requests that ran, as the first test shows, so its absence
  // indicates that the refusal came earlier.
  EXPECT_EQ(out.find("Total time taken"), std::string::npos) << out;
}

TEST(SigningFlow, NodesThatNeverAnswerExhaustTheRetries) {
  Network net(with_signers(2));
  net.control(json::parse(R"({"faults":{"signers":{"error":1.0}}})").as_object());
  auto got = net.get_json("/intent-signature?request_pda=" + account_text(4) + "&request_type=Swap", 500);
  const std::string text = got.at("error").as_string().c_str();
  // rfind with position 0 can match only at the start, so this is a prefix test. The node's own
  // message follows the prefix and is left open.
  EXPECT_EQ(text.rfind("Failed to get signatures: Maximum retry count reached for retrieving Swap request signatures: RPC response error -32000: ", 0), 0u) << text;
  auto out = net.service().stdout_text();
  EXPECT_NE(out.find("ERROR signature_service::handlers::signature: " + text), std::string::npos) << out;
  // The two checks together fix the limit: a tenth attempt must be logged and an eleventh must
  // not.
  EXPECT_NE(out.find("(attempt 10): "), std::string::npos);
  EXPECT_EQ(out.find("(attempt 11)"), std::string::npos);
}

json::object expected_merkle_root(const Network& net, std::uint64_t epoch) {
  // The epoch goes out as a decimal string in the call, though the answer carries it as a number.
  auto reply = Network::rpc(net.devnet_url(), "getBlsMerkleRootSignatures", json::array{json::value(std::to_string(epoch))});
  const auto& v = reply.at("result").at("value").as_object();
  std::vector<std::string> keys, sigs;
  for (const auto& k : v.at("bls_pubkeys").as_array()) keys.emplace_back(k.as_string());
  for (const auto& s : v.at("bls_signatures").as_array()) sigs.emplace_back(s.as_string());
  auto agg = aggregate(keys, sigs);
  auto proof = Network::rpc(net.signer_urls().front(), "getBlsMerkleProof", json::array{json::value(agg.pubkey)});
  // There is no null fallback here, unlike in expected_answer: at() throws if the result is
  // absent, so this helper needs a first signer that has the proof.
  const auto& p = proof.at("result").at("value").as_object();
  return {{"latest_korvax_epoch", epoch},
          {"bls_merkle_root", v.at("merkle_root")},
          {"leaf_index", p.at("leaf_index")},
          {"merkle_proof_hashes", p.at("proof_hashes")},
          {"aggregated_pubkey", agg.pubkey},
          {"aggregated_signature", agg.signature},
          {"bump", v.at("bump")},
          {"evm_expanded_pubkey", agg.evm_pubkey},
          {"evm_expanded_signature", agg.evm_signature}};
}

TEST(MerkleRootFlow, AnswerMatchesTheNodesRootAndAggregates) {
  Network net(with_signers(4, 1200));
  auto got = net.get_json("/merkle-root-update-signature");
  auto want = expected_merkle_root(net, 1200);
  expect_same_keys_in_order(got, want);
  EXPECT_EQ(got, want) << "\n got: " << json::serialize(got) << "\nwant: " << json::serialize(want);
}

TEST(MerkleRootFlow, QuorumNotReachedIsReported) {
  Network net(with_signers(3));
  // Two of the three signers refuse the swap method, which leaves one, and the merkle root
  // endpoint must then report the missing quorum.
  net.control(json::parse(R"({"faults":{"0":{"error":1.0,"methods":["signCrossChainSwap"]},
                                        "1":{"error":1.0,"methods":["signCrossChainSwap"]}}})").as_object());
  auto got = net.get_json("/merkle-root-update-signature", 500);
  const std::string text = got.at("error").as_string().c_str();
  EXPECT_EQ(text, "Failed to get merkle root state: Failed to retrieve BLS merkle proof: Quorum not reached for epoch");
  EXPECT_TRUE(net.service().wait_for_output(
      "ERROR signature_service::handlers::merkle_root: Failed to get merkle root state: Failed to retrieve BLS merkle proof: Quorum not reached for epoch",
      5s));
}

TEST(MerkleRootFlow, ConfiguredNodeFaultsSurfaceAsTheirTexts) {
  Network net(with_signers(3));
  struct Case {
    const char* faults;
    std::string prefix;
  };
  // An error reply is readable JSON without a result, hence the missing field text. The 5xx case
  // expects the same prefix as the malformed one, a parse failure, rather than a text about the
  // HTTP status.
  const Case cases[] = {
      {R"({"configured":{"malformed":1.0,"methods":["getBlsMerkleRootSignatures"]}})",
       "Failed to get merkle root state: Failed to retrieve BLS merkle proof: Failed to parse response: "},
      {R"({"configured":{"error":1.0,"methods":["getBlsMerkleRootSignatures"]}})",
       "Failed to get merkle root state: Failed to retrieve BLS merkle proof: Failed to deserialize response: missing field `result`"},
      {R"({"configured":{"http5xx":1.0,"methods":["getBlsMerkleRootSignatures"]}})",
       "Failed to get merkle root state: Failed to retrieve BLS merkle proof: Failed to parse response: "},
  };
  for (const auto& c : cases) {
    // The cases share one network, so each sends a reset along with its own faults to keep an
    // earlier fault from mixing with the next.
    net.control(json::object{{"reset", true}, {"faults", json::parse(c.faults)}});
    auto got = net.get_json("/merkle-root-update-signature", 500);
    const std::string text = got.at("error").as_string().c_str();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.faults << " -> " << text;
  }
}

TEST(EpochTracking, RequestsFollowTheNodesEpoch) {
  Network net(with_signers(2, 50));
  auto first = net.get_json("/intent-signature?request_pda=" + account_text(5) + "&request_type=Swap");
  EXPECT_EQ(first.at("current_epoch"), 50);
  net.control(json::object{{"epoch", 51}});
  // The poller asks every 100 ms; allow a generous bound on a loaded machine.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::int64_t seen = 50;
  // The loop ends on the new epoch or at the deadline, and the check after it tells the two apart,
  // so a stuck poller fails the test instead of hanging it.
  while (seen != 51 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    seen = net.get_json("/intent-signature?request_pda=" + account_text(5) + "&request_type=Swap")
               .at("current_epoch")
               .as_int64();
  }
  EXPECT_EQ(seen, 51);
  EXPECT_TRUE(net.service().wait_for_output("Epoch updated: Some(50) -> 51", 5s)) << net.service().stdout_text();
  // Asked only after the other endpoint has shown epoch 51, so an answer of 50 here would mean
  // that the two endpoints disagree.
  auto root = net.get_json("/merkle-root-update-signature");
  EXPECT_EQ(root.at("latest_korvax_epoch"), 51);
}

}  // namespace
}  // namespace e2e
