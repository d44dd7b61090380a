// The merkle-root state read from a scripted configured node: the envelope rules, every
// failure text in order of the steps, and the aggregates on success.
#include <gtest/gtest.h>

#include "korvax/repository.hpp"
#include "node_fixture.hpp"
#include "loop.hpp"

namespace repo_test {
namespace {

using korvax::BlsSignatureRepository;
using korvax::KorvaxRpcClient;

// The request names this epoch and both scripted replies carry it, so the replies match the
// request unless a case changes the value's epoch.
constexpr std::uint64_t kEpoch = 42;

// The length counts raw bytes before encoding, so a case can pass 31 or 33 to get text that is
// valid Base58 but decodes to the wrong size.
std::string b58_bytes(std::size_t n, std::uint8_t fill) {
  return bls::base58_encode(std::vector<std::uint8_t>(n, fill));
}

// A reply value as the node writes it; tests change parts of it.
boost::json::object good_value() {
  // Keys and signatures pair up by position: key 2 goes with signature 14 G1 and key 5 with 35 G1,
  // as each is kMessage = 7 times the key's scalar. The 32 bytes of 9 are the root that Steps
  // expects back.
  return {{"merkle_root", b58_bytes(32, 9)},
          {"epoch", kEpoch},
          {"bls_pubkeys", {key_text(2), key_text(5)}},
          {"bls_signatures", {signed_text(2), signed_text(5)}},
          {"bump", 7}};
}

boost::json::object good_reply() {
  // Built anew on each call, so a case can change its copy without affecting the others.
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"result", {{"context", {{"apiVersion", "2.1.6"}, {"slot", 99}}}, {"value", good_value()}}}};
}

std::string text(const boost::json::value& v) { return boost::json::serialize(v); }

// A good reply whose "id" member is written twice.
std::string duplicated_id_reply() {
  // A JSON object keeps one value per key, so the second "id" has to be spliced into the
  // serialized text. The 6 is the length of the text being replaced, and the search relies on the
  // serializer writing no spaces.
  auto t = text(good_reply());
  return t.replace(t.find(R"("id":1)"), 6, R"("id":1,"id":1)");
}

// One scripted exchange and its expected end. `raw` takes precedence over `change`, `status`
// applies to the merkle-root reply alone, and `proof_hashes` goes into the proof reply.
struct Case {
  const char* name;
  // May be null, which leaves the good reply as it is.
  std::function<void(boost::json::object& reply)> change;  // applied to good_reply()
  std::string raw;              // used instead of the JSON reply when non-empty
  unsigned status = 200;
  // A `{}` in the table gives an empty list of hashes, not this default.
  std::vector<std::string> proof_hashes{b58_bytes(32, 1), b58_bytes(32, 2)};
  // Compared as a prefix of the actual text, so a case may leave out a tail that varies.
  std::string error;            // empty: success expected
};

class MerkleRootTest : public ::testing::TestWithParam<Case> {};

// Runs one case end to end: the node answers the signatures request and then the proof request,
// and the result is checked either as an error prefix or field by field.
TEST_P(MerkleRootTest, Steps) {
  const Case& c = GetParam();
  Node configured;
  std::string root_reply = c.raw;
  if (root_reply.empty()) {
    auto reply = good_reply();
    if (c.change) c.change(reply);
    root_reply = text(reply);
  }
  configured.on([&](const std::string& method, const auto&) {
    // The leaf index is 2^32 + 1, which would come back as 1 if it were cut to 32 bits anywhere on
    // the way. This reply keeps status 200 and the right epoch in every case.
    if (method == "getBlsMerkleProof") return Reply::json(proof_reply(4294967297ULL, c.proof_hashes, kEpoch));
    return Reply::json(root_reply, c.status);
  });
  BlsSignatureRepository repo(KorvaxRpcClient(configured.server->url()), configured.server->url());
  test_support::Loop loop;
  auto r = loop.run(repo.get_merkle_root_state(kEpoch, {}));
  if (!c.error.empty()) {
    ASSERT_FALSE(r) << c.name;
    // Cutting the actual text to the expected length lets the "not JSON" case stop at "for url (",
    // before the node's own address.
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error) << c.name << ": " << r.error().to_string();
    // A failed result holds no state, so the checks below are for successes only.
    return;
  }
  ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
  // The request body is fixed, the epoch as a string.
  auto requests = configured.server->requests();
  ASSERT_FALSE(requests.empty());
  // The signatures request has to be the first one, because the proof is asked for the aggregate
  // key, which is computed from its reply.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":1,"method":"getBlsMerkleRootSignatures","params":["42"]})");
  EXPECT_EQ(r->merkle_root, (korvax::Hash32{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                            9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}));
  ASSERT_EQ(r->proof_hashes.size(), c.proof_hashes.size());
  EXPECT_EQ(r->leaf_index, 4294967297ULL);
  EXPECT_EQ(r->bump, 7);
  // Every success sums the two pairs that agree (keys 2 and 5), whatever else was listed.
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(7))) << c.name;
  // The signature scalars add up to 14 + 35 = 49 = 7 * kMessage, in step with the key sum 2 + 5 =
  // 7.
  EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(7 * kMessage))) << c.name;
}

// Most failing rows spoil one thing, so the expected prefix shows which step refused it. In "no
// class of more than half", key 5 gets 6 G1 instead of 35 G1; each signer then agrees only with
// itself, and one of two is not more than half.
const Case kCases[] = {
    {"success", nullptr, "", 200, {b58_bytes(32, 1), b58_bytes(32, 2)}, ""},
    {"any status is read alike", nullptr, "", 500, {b58_bytes(32, 1)}, ""},
    // The key without a signature cannot be checked: it is dropped.
    {"three keys and two signatures",
     [](auto& r) { r["result"].as_object()["value"].as_object()["bls_pubkeys"].as_array().emplace_back(key_text(6)); },
     "", 200, {}, ""},
    // A pair whose signature is over another message is dropped; the two others agree.
    {"a signature over another message",
     [](auto& r) {
       auto& v = r["result"].as_object()["value"].as_object();
       v["bls_pubkeys"].as_array().emplace_back(key_text(6));
       // Key 6 signs 8 G1 instead of 7 G1, giving 48 G1 where 42 G1 would agree. Two of three
       // pairs still match, which is more than half, so the sums stay at 7 and 49.
       v["bls_signatures"].as_array().emplace_back(sig_text(6 * (kMessage + 1)));
     },
     "", 200, {}, ""},
    {"no class of more than half",
     [](auto& r) { r["result"].as_object()["value"].as_object()["bls_signatures"] = {signed_text(2), sig_text(6)}; },
     "", 200, {}, "BLS aggregation failed: No more than half of the signers' signatures match one another"},
    {"negative id", [](auto& r) { r["id"] = -1; }, "", 200, {}, ""},
    {"extra members are ignored", [](auto& r) { r["extra"] = 1; }, "", 200, {}, ""},
    {"not JSON", nullptr, "<html>busy</html>", 502, {}, "Failed to retrieve BLS merkle proof: Failed to parse response: error decoding response body for url ("},
    {"quorum in an error reply", nullptr,
     R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Quorum not reached: 2 of 3"},"id":1})", 200, {},
     "Failed to retrieve BLS merkle proof: Quorum not reached for epoch"},
    {"quorum anywhere, even in the root",
     [](auto& r) { r["result"].as_object()["value"].as_object()["merkle_root"] = "Quorum not reached"; }, "", 200, {},
     "Failed to retrieve BLS merkle proof: Quorum not reached for epoch"},
    {"other error reply", nullptr, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"busy"},"id":1})", 200, {},
     "Failed to retrieve BLS merkle proof: Failed to deserialize response: missing field `result`"},
    {"no context", [](auto& r) { r["result"].as_object().erase("context"); }, "", 200, {},
     "Failed to retrieve BLS merkle proof: Failed to deserialize response: missing field `context`"},
    {"context without apiVersion",
     [](auto& r) { r["result"].as_object()["context"].as_object().erase("apiVersion"); }, "", 200, {},
     "Failed to retrieve BLS merkle proof: Failed to deserialize response: missing field `apiVersion`"},
    {"id beyond 32 bits", [](auto& r) { r["id"] = 2147483648LL; }, "", 200, {},
     "Failed to retrieve BLS merkle proof: Failed to deserialize response: "},
    {"bump beyond 8 bits", [](auto& r) { r["result"].as_object()["value"].as_object()["bump"] = 256; }, "", 200, {},
     "Failed to retrieve BLS merkle proof: Failed to deserialize response: "},
    {"member given twice", nullptr, duplicated_id_reply(), 200, {},
     "Failed to retrieve BLS merkle proof: Failed to deserialize response: duplicate field `id`"},
    {"epoch one higher", [](auto& r) { r["result"].as_object()["value"].as_object()["epoch"] = kEpoch + 1; }, "", 200, {},
     "Failed to retrieve BLS merkle proof: BLS merkle root signatures' epoch differs from requested epoch"},
    {"bad key text before bad signature",
     [](auto& r) {
       auto& v = r["result"].as_object()["value"].as_object();
       v["bls_pubkeys"] = {"0"};
       // Neither '0' nor 'I' is in the Base58 alphabet, so both lists are bad; the expected text
       // names '0', which pins keys being reported before signatures.
       v["bls_signatures"] = {"I"};
     },
     "", 200, {}, "BLS aggregation failed: provided string contained invalid character '0' at byte 0"},
    {"empty lists",
     [](auto& r) {
       auto& v = r["result"].as_object()["value"].as_object();
       v["bls_pubkeys"] = boost::json::array{};
       // With both lists empty the key error is the one expected; the next row empties only the
       // signatures to reach the signature error.
       v["bls_signatures"] = boost::json::array{};
     },
     "", 200, {}, "BLS aggregation failed: Failed to aggregate pubkeys: InvalidPublicKey"},
    {"no signatures",
     [](auto& r) { r["result"].as_object()["value"].as_object()["bls_signatures"] = boost::json::array{}; }, "", 200,
     {}, "BLS aggregation failed: Failed to aggregate signatures: InvalidSignature"},
    {"short proof hash", nullptr, "", 200, {b58_bytes(32, 1), b58_bytes(31, 2)},
     "Failed to retrieve BLS merkle proof: Invalid proof hash length"},
    {"long proof hash", nullptr, "", 200, {b58_bytes(33, 0)},
     "Failed to retrieve BLS merkle proof: Invalid proof hash length"},
    {"proof hash not Base58", nullptr, "", 200, {"l0"},
     "Failed to retrieve BLS merkle proof: provided string contained invalid character 'l' at byte 0"},
    {"short root", [](auto& r) { r["result"].as_object()["value"].as_object()["merkle_root"] = b58_bytes(31, 9); }, "",
     200, {}, "Failed to retrieve BLS merkle proof: Invalid merkle root length"},
};

INSTANTIATE_TEST_SUITE_P(Replies, MerkleRootTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so "not JSON" becomes "not_JSON". Names must also stay unique
                           // after the replacement.
                           for (auto& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(MerkleRootTransport, UnreachableNodeFailsBeforeAnyReply) {
  // A port that was free a moment ago: nothing listens there.
  std::string url;
  {
    TestHttpServer gone;
    // The URL is copied out because the server is destroyed at the end of this block, before the
    // request is made.
    url = gone.url();
  }
  BlsSignatureRepository repo(KorvaxRpcClient(url), url);
  test_support::Loop loop;
  auto r = loop.run(repo.get_merkle_root_state(kEpoch, {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to retrieve BLS merkle proof: RPC request failed: "))
      << r.error().to_string();
}

// Checks the aggregates in both key encodings, and that the key sent in the proof request is the
// same sum.
TEST(MerkleRootTransport, AggregatesMatchTheScalarSums) {
  Node configured;
  configured.on([](const std::string& method, const auto&) {
    // Leaf 0 with no hashes is accepted as a proof, which keeps this test about the aggregates.
    if (method == "getBlsMerkleProof") return Reply::json(proof_reply(0, {}, kEpoch));
    return Reply::json(text(good_reply()));
  });
  BlsSignatureRepository repo(KorvaxRpcClient(configured.server->url()), configured.server->url());
  test_support::Loop loop;
  auto r = loop.run(repo.get_merkle_root_state(kEpoch, {}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(7)));
  EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(7 * kMessage)));
  auto key_evm = bn254::g2_encode_uncompressed(key_point(7));
  // The expanded key is the same point, 7 G2, in uncompressed form.
  EXPECT_EQ(r->aggregates.expanded_pubkey, std::vector<std::uint8_t>(key_evm.begin(), key_evm.end()));
  // The proof was asked for the aggregate key.
  for (const auto& req : configured.server->requests()) {
    // The node records the signatures request too, whose first parameter is the epoch and not a
    // key.
    if (method_of(req) != "getBlsMerkleProof") continue;
    auto params = boost::json::parse(req.body).at("params").as_array();
    EXPECT_EQ(params.at(0).as_string(), bls::base58_encode(bn254::g2_encode_compressed(key_point(7))));
  }
}

}  // namespace
}  // namespace repo_test
