// A network started in-process, spoken to over real loopback sockets: reply envelopes and
// records of every method, signatures and proofs, errors, the control endpoint and each fault.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bls/messages.hpp"
#include "devnet/crypto.hpp"
#include "support.hpp"

namespace {

using namespace devnet_test;
namespace json = boost::json;

// The copy has no length check of its own, so the text must decode to at most 32 bytes; a shorter
// value would leave zeros at the end of the array.
std::array<std::uint8_t, 32> account_bytes(const std::string& text) {
  auto b = unbase58(text);
  std::array<std::uint8_t, 32> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// The result is a reference into the reply, so the reply has to outlive it. Where the argument is
// a temporary, callers either finish with it in the same expression or copy the object with a
// plain auto. A reply without "result" makes at() throw, which fails the test.
const json::object& value_of(const json::object& reply) { return reply.at("result").as_object().at("value").as_object(); }

// The state without the per-node counters (every control call is a connection, every RPC call
// a request).
json::object without_counters(json::object state) {
  // The state came in by value, so the counters are erased from a copy and the caller's object
  // stays whole for later comparisons.
  for (auto& n : state.at("nodes").as_array()) {
    n.as_object().erase("connections");
    n.as_object().erase("requests");
  }
  return state;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test starts its own network and
// can change faults, quorum or epoch without affecting the next one. The default options give four
// signers, quorum 3, seed 7 and a pinned epoch of 500, and many literals in the tests below depend
// on those values.
class DevnetNetwork : public ::testing::Test {
 protected:
  DevnetNetwork() : net(pinned_options()) {}

  std::uint16_t signer(std::size_t i) { return net->signer_port(i); }
  std::uint16_t configured() { return net->port(); }

  json::object control(const std::string& body, int expect_status = 200) {
    auto r = post(configured(), body, "/control");
    // A non-void function can't use the ASSERT macros, so a missing reply is recorded here and an
    // empty object is returned before the reply would be dereferenced.
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, expect_status) << r->body;
    return json::parse(r->body).as_object();
  }

  Network net;
};

TEST_F(DevnetNetwork, SigningRepliesCarryTheEnvelopeAndRealSignatures) {
  const std::string account = account_text(5);
  const auto acc = account_bytes(account);
  for (std::string method : {"signCrossChainSwap", "signCrossChainWithdrawal", "signCrossChainInvalidation"}) {
    for (std::size_t i = 0; i < net->signers().size(); ++i) {
      // The params and the id are passed as raw JSON text. The id is a quoted string here, so the
      // reply must return it as a string and not as a number.
      const auto reply = rpc(signer(i), method, "[\"" + account + "\"]", "\"req-" + std::to_string(i) + "\"");
      EXPECT_EQ(reply.at("jsonrpc"), "2.0");
      EXPECT_EQ(reply.at("id"), json::value("req-" + std::to_string(i)));
      const auto& result = reply.at("result").as_object();
      EXPECT_EQ(result.at("context").at("apiVersion"), "2.1.6");
      EXPECT_TRUE(result.at("context").at("slot").is_number());
      const auto& v = result.at("value").as_object();
      // Exactly three members: an extra one in the value fails the test as well as a missing one.
      EXPECT_EQ(v.size(), 3u);
      const auto& s = net->signers()[i];
      EXPECT_EQ(v.at("bls_pubkey"), json::value(s.pubkey_b58));
      // BLS signing is deterministic, so the text can be compared with a signature computed here
      // from the same secret. The method name goes into the message, so an answer signed for
      // another method would not match.
      EXPECT_EQ(v.at("bls_signature"), json::value(devnet::sign(s.secret, devnet::intent_message(method, acc)).to_base58()));
      EXPECT_EQ(v.at("bump"), json::value(devnet::bump_seed(acc)));
      // Asked again (now from the node's cache), the node answers the same.
      EXPECT_EQ(value_of(rpc(signer(i), method, "[\"" + account + "\"]")), v);
    }
  }
}

// A cache far smaller than the working set: evicted and promoted answers stay correct.
TEST(DevnetSigningCache, AnswersSurviveEvictionAndPromotion) {
  // One signer, since each node is asked directly and no quorum is involved.
  auto o = pinned_options(1);
  o.cache_size = 2;
  o.threads = 1;
  Network net(o);
  const auto& signer = net->signers()[0];
  for (int round = 0; round < 3; ++round) {
    // Six distinct accounts compete for a cache of size 2. Some come back after others have been
    // asked in between, and each round ends with account 1 just as the next begins with it, so an
    // immediate repeat is covered too.
    for (std::uint8_t k : {1, 2, 3, 1, 4, 5, 2, 6, 1}) {
      const std::string account = account_text(k);
      const auto v = value_of(rpc(net->signer_port(0), "signCrossChainWithdrawal", "[\"" + account + "\"]"));
      // The expected signature is computed from the secret, not taken from an earlier answer. An
      // entry handed out for the wrong account would therefore be noticed even if it were handed
      // out consistently.
      const auto expected = devnet::sign(signer.secret, devnet::intent_message("signCrossChainWithdrawal", account_bytes(account)));
      ASSERT_EQ(v.at("bls_signature"), json::value(expected.to_base58())) << "round " << round << ", account " << int(k);
    }
  }
}

TEST_F(DevnetNetwork, ProofOfTheAggregateKeyVerifiesAgainstTheSignedRoot) {
  const auto epoch = net->epoch_info().epoch;
  // The epoch travels as a decimal string; a JSON number is refused, as the error table further
  // down checks.
  const auto roots = rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + std::to_string(epoch) + "\"]");
  EXPECT_EQ(roots.at("id"), 1);
  const auto& ctx = roots.at("result").at("context").as_object();
  EXPECT_EQ(ctx.at("apiVersion"), "2.1.6");
  const auto& v = value_of(roots);
  EXPECT_EQ(v.at("epoch"), epoch);
  const auto root_bytes = unbase58(v.at("merkle_root").as_string());
  // This must stop the test before the copy below, which writes into a fixed array of 32 bytes.
  ASSERT_EQ(root_bytes.size(), 32u);
  std::array<std::uint8_t, 32> root{};
  std::copy(root_bytes.begin(), root_bytes.end(), root.begin());
  EXPECT_EQ(v.at("bump"), json::value(devnet::bump_seed(root)));

  std::vector<bls::BlsPubkey> keys;
  std::vector<bls::BlsSignature> sigs;
  // The signed message covers both the epoch and the root, so the signatures checked below hold
  // for this pair only.
  const auto message = devnet::root_message(epoch, root);
  ASSERT_EQ(v.at("bls_pubkeys").as_array().size(), 4u);
  // The two arrays run in parallel and in signer order: entry i of each belongs to signer i. All
  // four signers appear although a quorum of three would be enough.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = net->signers()[i];
    EXPECT_EQ(v.at("bls_pubkeys").as_array()[i], json::value(s.pubkey_b58));
    EXPECT_EQ(v.at("bls_signatures").as_array()[i], json::value(devnet::sign(s.secret, message).to_base58()));
    keys.push_back(s.pubkey);
  }
  auto aggregate = bls::aggregate_pubkeys(keys);
  ASSERT_TRUE(aggregate);

  // Every node answers the proof of the aggregate and of each single key.
  std::vector<std::pair<bls::BlsPubkey, std::string>> asked{{*aggregate, "aggregate"}};
  for (std::size_t i = 0; i < 4; ++i) asked.emplace_back(keys[i], "signer " + std::to_string(i));
  // The configured node and two signers are asked, and all proofs are checked against the one root
  // that the configured node returned above. The nodes must therefore agree on the same tree.
  for (std::uint16_t port : {configured(), signer(0), signer(3)}) {
    for (const auto& [key, what] : asked) {
      const auto reply = rpc(port, "getBlsMerkleProof", "[\"" + key.to_base58() + "\"]");
      const auto& p = value_of(reply);
      EXPECT_EQ(p.at("epoch"), epoch);
      EXPECT_TRUE(reply.at("result").at("context").at("slot").is_number());
      EXPECT_TRUE(proof_verifies({key.bytes.begin(), key.bytes.end()}, p.at("leaf_index").to_number<std::uint64_t>(),
                                 proof_from_json(p.at("proof_hashes").as_array()), root))
          << what << " on port " << port;
    }
  }
  // Single keys are leaves 0..N-1 in signer order, the aggregate of all comes next.
  EXPECT_EQ(value_of(rpc(signer(1), "getBlsMerkleProof", "[\"" + keys[2].to_base58() + "\"]")).at("leaf_index"), 2);
  EXPECT_EQ(value_of(rpc(signer(1), "getBlsMerkleProof", "[\"" + aggregate->to_base58() + "\"]")).at("leaf_index"), 4);
}

TEST_F(DevnetNetwork, OlderEpochsAreServedFutureOnesRefused) {
  const auto epoch = net->epoch_info().epoch;
  // With the epoch pinned at 500 this asks for 497, and the refused request further down asks for
  // 501.
  const auto old = rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + std::to_string(epoch - 3) + "\"]");
  EXPECT_EQ(value_of(old).at("epoch"), epoch - 3);
  // The reply is a temporary, so the value is copied; the older reply is kept whole and read
  // through references.
  const auto now = value_of(rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + std::to_string(epoch) + "\"]"));
  EXPECT_NE(value_of(old).at("bls_signatures"), now.at("bls_signatures")) << "the epoch is part of the signed message";
  // The root stays the same because the signer keys do; only the signatures depend on the epoch.
  EXPECT_EQ(value_of(old).at("merkle_root"), now.at("merkle_root"));
  const auto future = rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + std::to_string(epoch + 1) + "\"]");
  EXPECT_EQ(future.at("error").at("code"), -32004);
}

TEST_F(DevnetNetwork, EpochInfoAndClusterNodes) {
  // The accepted forms: a config object, null, an empty array, and an object with a second known
  // option.
  for (const char* params : {"[{\"commitment\":\"finalized\"}]", "null", "[]", "[{\"commitment\":\"processed\",\"minContextSlot\":1}]"}) {
    const auto reply = rpc(configured(), "getEpochInfo", params);
    const auto& e = reply.at("result").as_object();
    for (const char* k : {"epoch", "slotIndex", "slotsInEpoch", "absoluteSlot", "blockHeight", "transactionCount"}) {
      EXPECT_TRUE(e.at(k).is_number()) << k;
    }
    EXPECT_EQ(e.at("epoch"), 500);
    EXPECT_LT(e.at("slotIndex").as_int64(), e.at("slotsInEpoch").as_int64());
    // All three numbers come from the same reply, so slots passing between requests can't disturb
    // the sum. For instance, with 1000 slots per epoch and slotIndex 7, absoluteSlot would have to
    // be 500007.
    EXPECT_EQ(e.at("absoluteSlot").as_int64(), 500 * e.at("slotsInEpoch").as_int64() + e.at("slotIndex").as_int64());
  }
  // The refused forms, in order: an unknown commitment, an element that is not an object, two
  // elements, and an object where an array is required.
  for (const char* params : {"[{\"commitment\":\"final\"}]", "[1]", "[{},{}]", "{\"commitment\":\"finalized\"}"}) {
    EXPECT_EQ(rpc(configured(), "getEpochInfo", params).at("error").at("code"), -32602) << params;
  }

  const auto nodes = rpc(configured(), "getClusterNodes", "null").at("result").as_array();
  std::vector<std::string> rpcs;
  std::set<std::string> identities;
  for (const auto& n : nodes) {
    const auto& o = n.as_object();
    identities.insert(std::string(o.at("pubkey").as_string()));
    // A missing "rpc" and a null one both count as having no address. Addresses are collected in
    // reply order, which the comparison with the signer ports relies on.
    if (const auto* r = o.if_contains("rpc"); r && !r->is_null()) rpcs.emplace_back(r->as_string());
  }
  ASSERT_EQ(rpcs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rpcs[i], "127.0.0.1:" + std::to_string(signer(i)));
  // The set drops duplicates, so equal sizes mean that no two members share a pubkey.
  EXPECT_EQ(identities.size(), nodes.size());
  EXPECT_GE(nodes.size(), 4u + 3u) << "members without an RPC address are listed too";
}

// The body is sent exactly as written, without going through a JSON writer, so that a case can
// hold broken JSON.
struct ErrorCase {
  std::string what;
  std::string body;
  int code;
};

TEST_F(DevnetNetwork, BadRequestsGetJsonRpcErrors) {
  const std::string account = account_text(1);
  // Valid Base58 that decodes to 31 bytes, one short of an account, so the length check is what
  // has to refuse it.
  const std::string short_account = bls::base58_encode(std::vector<std::uint8_t>(31, 7));
  // The codes follow the stage that fails: -32700 for text that doesn't parse, -32600 for a bad
  // envelope, -32601 for an unknown method, -32602 for bad params, and -32001 for a well-formed
  // key that has no leaf. The string "0OIl" consists of the four letters and digits that Base58
  // leaves out.
  const ErrorCase cases[] = {
      {"not JSON", "{\"jsonrpc\":\"2.0\",", -32700},
      {"not an object", "[1,2]", -32600},
      {"no version", R"({"id":1,"method":"getHealth"})", -32600},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":5})", -32600},
      {"unknown method", request_body("getEverything", "[]"), -32601},
      {"no params", R"({"jsonrpc":"2.0","id":1,"method":"signCrossChainSwap"})", -32602},
      {"empty params", request_body("signCrossChainSwap", "[]"), -32602},
      {"two params", request_body("signCrossChainWithdrawal", "[\"" + account + "\",\"" + account + "\"]"), -32602},
      {"number", request_body("signCrossChainInvalidation", "[5]"), -32602},
      {"not Base58", request_body("signCrossChainSwap", "[\"0OIl\"]"), -32602},
      {"31 bytes", request_body("signCrossChainSwap", "[\"" + short_account + "\"]"), -32602},
      {"proof of a non-key", request_body("getBlsMerkleProof", "[\"" + account + "\"]"), -32602},
      {"proof of a key not in the tree", request_body("getBlsMerkleProof", "[\"" + devnet::public_key(bn254::Scalar{{5}}).to_base58() + "\"]"), -32001},
      {"epoch as a number", request_body("getBlsMerkleRootSignatures", "[500]"), -32602},
      {"epoch not decimal", request_body("getBlsMerkleRootSignatures", "[\"5x\"]"), -32602},
      {"cluster nodes with params", request_body("getClusterNodes", "[1]"), -32602},
  };
  for (const auto& c : cases) {
    // The cases go to a signer because the configured node would answer the signing methods with
    // -32601 before their params mattered.
    auto reply = post(signer(2), c.body);
    ASSERT_TRUE(reply) << c.what;
    // A JSON-RPC error is still a successful HTTP exchange, so the status is 200 and the failure
    // shows in the body alone.
    EXPECT_EQ(reply->status, 200) << c.what;
    const auto o = json::parse(reply->body).as_object();
    EXPECT_EQ(o.at("jsonrpc"), "2.0") << c.what;
    EXPECT_FALSE(o.contains("result")) << c.what;
    EXPECT_EQ(o.at("error").at("code"), c.code) << c.what << ": " << reply->body;
    EXPECT_TRUE(o.at("error").at("message").is_string()) << c.what;
  }
  // The configured node does not sign.
  EXPECT_EQ(rpc(configured(), "signCrossChainSwap", "[\"" + account + "\"]").at("error").at("code"), -32601);
  auto get = harness::http_request(signer(0), "GET", "/");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
}

TEST_F(DevnetNetwork, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Everything runs over this one connection. The first three requests leave it open; the last one
  // asks for it to be closed, and the server must both announce that in its header and do it.
  harness::Connection c(signer(1));
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(post_request(request_body("getHealth", "null", std::to_string(i)), "/", false)));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << i;
    // The id was sent as a bare number and differs per request, so a stale or repeated reply on
    // the shared connection would be caught.
    EXPECT_EQ(json::parse(reply->body).at("id"), i);
    EXPECT_EQ(reply->header("connection"), "");
  }
  ASSERT_TRUE(c.send(post_request(request_body("getHealth", "null"), "/", true)));
  auto last = c.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header("connection"), "close");
  EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10)));
}

TEST_F(DevnetNetwork, QuorumErrorWhenTooFewSignersCanAnswer) {
  // The key "0-1" selects signers 0 and 1, and an error rate of 1 makes every request to them
  // fail. Two of four signers are left, one fewer than the quorum of 3.
  control(R"({"faults":{"0-1":{"error":1}}})");
  const std::string epoch = std::to_string(net->epoch_info().epoch);
  const auto reply = rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + epoch + "\"]");
  // The text is searched for in the whole serialized reply, so the test doesn't fix which member
  // carries it.
  EXPECT_NE(json::serialize(reply).find("Quorum not reached"), std::string::npos) << json::serialize(reply);
  EXPECT_FALSE(reply.contains("result"));

  // With the quorum lowered, the two answering signers sign, and their aggregate is a leaf.
  control(R"({"quorum":2})");
  const auto ok = rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + epoch + "\"]");
  const auto& v = value_of(ok);
  ASSERT_EQ(v.at("bls_pubkeys").as_array().size(), 2u);
  // Signers that failed are left out and not kept as empty places, so signer 2 moves up to index
  // 0.
  EXPECT_EQ(v.at("bls_pubkeys").as_array()[0], json::value(net->signers()[2].pubkey_b58));
  EXPECT_EQ(v.at("bls_signatures").as_array().size(), 2u);
  // The proof is needed for the aggregate of those who signed, here signers 2 and 3, and not for
  // the aggregate of all four.
  auto aggregate = bls::aggregate_pubkeys(std::vector{net->signers()[2].pubkey, net->signers()[3].pubkey});
  ASSERT_TRUE(aggregate);
  const auto proof = value_of(rpc(configured(), "getBlsMerkleProof", "[\"" + aggregate->to_base58() + "\"]"));
  const auto root = unbase58(v.at("merkle_root").as_string());
  std::array<std::uint8_t, 32> r{};
  std::copy(root.begin(), root.end(), r.begin());
  EXPECT_TRUE(proof_verifies({aggregate->bytes.begin(), aggregate->bytes.end()}, proof.at("leaf_index").to_number<std::uint64_t>(),
                             proof_from_json(proof.at("proof_hashes").as_array()), r));

  // Quorum 0 still needs one signer; with none answering the error stays.
  control(R"({"quorum":0,"faults":{"signers":{"error":0,"silent":1}}})");
  // Every signer has just been made silent, so there are no signatures to return, and a quorum of
  // 0 must not turn that into an empty success.
  EXPECT_EQ(rpc(configured(), "getBlsMerkleRootSignatures", "[\"" + epoch + "\"]").at("error").at("code"), -32003);
}

TEST_F(DevnetNetwork, ControlShowsAndChangesTheSettings) {
  // An empty change alters nothing and returns the current state, so it doubles as a read.
  auto state = control("{}");
  EXPECT_EQ(state.at("signers"), 4);
  EXPECT_EQ(state.at("quorum"), 3);
  EXPECT_EQ(state.at("seed"), 7);
  EXPECT_EQ(state.at("epoch"), 500);
  EXPECT_EQ(state.at("epoch_pinned"), true);
  // The configured node comes first and signer i follows at index i + 1. Index 2 below is
  // therefore signer 1, the same one that the fault key "1" selects.
  ASSERT_EQ(state.at("nodes").as_array().size(), 5u);
  EXPECT_EQ(state.at("nodes").as_array()[0].at("node"), "configured");
  EXPECT_EQ(state.at("nodes").as_array()[2].at("url"), json::value("http://127.0.0.1:" + std::to_string(signer(1))));
  // A copy, because the state it comes from is overwritten by the next control call.
  const auto root_before = state.at("merkle_root");

  state = control(R"({"epoch":42,"quorum":4,"faults":{"1":{"latency":[1,2],"error":0.5,"methods":["getBlsMerkleProof"]}}})");
  EXPECT_EQ(state.at("epoch"), 42);
  EXPECT_EQ(state.at("quorum"), 4);
  const auto& f = state.at("nodes").as_array()[2].at("faults").as_object();
  EXPECT_EQ(f.at("error"), 0.5);
  EXPECT_EQ(f.at("latency"), json::parse("[1,2]"));
  EXPECT_EQ(f.at("methods"), json::parse(R"(["getBlsMerkleProof"])"));
  EXPECT_EQ(rpc(configured(), "getEpochInfo", "null").at("result").at("epoch"), 42);
  // Signer 1 still signs (its faults are limited to proofs), so the signing set is unchanged.
  EXPECT_EQ(state.at("merkle_root"), root_before);
  // GET returns the same state as a change does. The counters are stripped because the calls made
  // in between, this one included, raise them.
  EXPECT_EQ(without_counters(json::parse(harness::http_request(configured(), "GET", "/control")->body).as_object()),
            without_counters(state));

  // Rejected changes change nothing at all.
  for (const char* bad : {"[1]", "{\"faults\":{\"9\":{}}}", "{\"faults\":{\"0\":{\"error\":2}}}", "{\"quorum\":5}",
                          "{\"epoch\":-1}", "{\"colour\":1}", "{\"epoch\":1,\"faults\":{\"0\":{\"bogus\":1}}}", "not json"}) {
    // Among the bad bodies are a signer index beyond the four, a probability above 1, and a quorum
    // larger than the number of signers. One body pairs a valid epoch with an unknown fault field:
    // had the epoch been applied before the faults were checked, the comparison after the loop
    // would find 1 instead of 42.
    auto err = control(bad, 400);
    EXPECT_TRUE(err.at("error").is_string()) << bad;
  }
  EXPECT_EQ(without_counters(control("{}")), without_counters(state));

  // The reset clears signer 1's error rate of 0.5, and a null epoch removes the pin.
  state = control(R"({"reset":true,"epoch":null,"quorum":3})");
  EXPECT_EQ(state.at("epoch_pinned"), false);
  EXPECT_EQ(state.at("nodes").as_array()[2].at("faults").at("error"), 0);
  EXPECT_EQ(harness::http_request(signer(0), "GET", "/control")->status, 405) << "control lives on the configured node only";
}

TEST(DevnetEpochs, TheEpochAdvances) {
  auto o = pinned_options(2);
  // The pin has to go, or the epoch would never move and the short epoch length would have no
  // effect.
  o.pin_epoch = false;
  o.epoch_seconds = 0.05;
  Network net(o);
  const auto first = rpc(net->port(), "getEpochInfo", "null").at("result").at("epoch").as_int64();
  std::int64_t later = first;
  // Polling ends at the first change, so the usual run is short; a slow machine gets at least 500
  // waits of 10 ms, or 5 seconds, before the test fails.
  for (int i = 0; i < 500 && later == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = rpc(net->port(), "getEpochInfo", "null").at("result").at("epoch").as_int64();
  }
  EXPECT_GT(later, first);
}

// ---- faults ----------------------------------------------------------------------------------

struct FaultCase {
  std::string text;
  // Called once the request has been sent, so a check only reads from the connection. The
  // std::function lets the table hold both a plain function and lambdas.
  std::function<void(harness::Connection&, const std::string& what)> check;
};

void expect_jsonrpc_error(harness::Connection& c, const std::string& what) {
  auto r = c.read_reply();
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body).at("error").at("code"), -32000) << what;
}

TEST(DevnetFaults, EveryFaultKindIsObservable) {
  const std::string account = account_text(9);
  const FaultCase cases[] = {
      {"error=1", expect_jsonrpc_error},
      {"rate_limit=1,retry_after=3",
       [](harness::Connection& c, const std::string& what) {
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_EQ(r->status, 429);
         EXPECT_EQ(r->header("retry-after"), "3");
       }},
      {"rate_limit=1,retry_after=",
       [](harness::Connection& c, const std::string& what) {
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_EQ(r->status, 429);
         // An empty retry_after means that the header is left out, so its presence is counted
         // instead of its text being compared.
         EXPECT_EQ(r->headers.count("retry-after"), 0u);
       }},
      {"http5xx=1,status=502",
       [](harness::Connection& c, const std::string& what) {
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_EQ(r->status, 502);
       }},
      {"malformed=1",
       [](harness::Connection& c, const std::string& what) {
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_EQ(r->status, 200);
         boost::system::error_code ec;
         // The overload with an error code reports bad JSON through ec; the other would throw,
         // although a failed parse is the expected result here.
         json::parse(r->body, ec);
         EXPECT_TRUE(ec) << "body parsed as JSON: " << r->body;
       }},
      {"wrong_shape=1",
       [](harness::Connection& c, const std::string& what) {
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_EQ(r->status, 200);
         const auto v = json::parse(r->body).at("result").at("value").as_object();
         EXPECT_FALSE(v.at("bls_signature").is_string());
         // A bump fits in one byte, so a value above 255 is a valid JSON number that a careful
         // reader must still refuse.
         EXPECT_GT(v.at("bump").as_int64(), 255);
       }},
      {"close=1",
       [](harness::Connection& c, const std::string& what) {
         // No reply alone would also fit a silent node; seeing the connection close is what tells
         // the two faults apart.
         EXPECT_FALSE(c.read_reply()) << what;
         EXPECT_TRUE(c.wait_closed(std::chrono::seconds(5)));
       }},
      {"silent=1",
       [](harness::Connection& c, const std::string& what) {
         EXPECT_FALSE(c.read_reply(std::chrono::milliseconds(300))) << what;
         EXPECT_FALSE(c.wait_closed(std::chrono::milliseconds(100))) << "a silent node keeps the connection open";
       }},
      {"latency=150",
       [](harness::Connection& c, const std::string& what) {
         // The added delay is a lower bound on the reply time (no upper bound is asserted).
         const auto start = std::chrono::steady_clock::now();
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_EQ(r->status, 200);
         // The clock starts after the request was sent, so part of the 150 ms may already have
         // passed. The 10 ms of slack allows for that.
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
         EXPECT_TRUE(json::parse(r->body).at("result").is_object());
       }},
      {"error=1,methods=getBlsMerkleProof",
       [](harness::Connection& c, const std::string& what) {
         auto r = c.read_reply();
         ASSERT_TRUE(r) << what;
         EXPECT_TRUE(json::parse(r->body).at("result").is_object()) << "the filter spares other methods";
       }},
  };
  for (const auto& c : cases) {
    auto o = pinned_options(2);
    // The same fault goes to signer 0 and to the configured node, while signer 1 stays without one
    // as the control sample.
    o.faults = {{"0", c.text}, {"configured", c.text}};
    Network net(o);
    for (std::uint16_t port : {net->signer_port(0), net->port()}) {
      const bool signer = port != net->port();
      harness::Connection conn(port);
      ASSERT_TRUE(conn.connected());
      // The configured node doesn't sign, so it is sent a method that it does serve.
      const std::string body = signer ? request_body("signCrossChainSwap", "[\"" + account + "\"]")
                                      : request_body("getEpochInfo", "[{\"commitment\":\"finalized\"}]");
      ASSERT_TRUE(conn.send(post_request(body, "/", false)));
      // The wrong_shape check reads members of a signing reply, which getEpochInfo doesn't have.
      // That combination is skipped here, and the next test looks at the configured node's wrong
      // shapes.
      if (signer || c.text != "wrong_shape=1") c.check(conn, c.text + (signer ? " on a signer" : " on the configured node"));
    }
    // The unfaulted signer answers normally.
    EXPECT_TRUE(value_of(rpc(net->signer_port(1), "signCrossChainSwap", "[\"" + account + "\"]")).contains("bls_signature"));
  }
}

TEST(DevnetFaults, WrongShapesAreValidJsonThatReadersReject) {
  auto o = pinned_options(2);
  o.faults = {{"all", "wrong_shape=1"}};
  Network net(o);
  // Each method is distorted in its own way: a number turned into text, a member left out, or a
  // host name in place of an address. Every reply still parses, so only a reader that checks types
  // and members will notice.
  const auto epoch = rpc(net->port(), "getEpochInfo", "null").at("result").as_object();
  EXPECT_TRUE(epoch.at("epoch").is_string());
  EXPECT_FALSE(epoch.contains("blockHeight"));
  const auto nodes = rpc(net->port(), "getClusterNodes", "null").at("result").as_array();
  EXPECT_EQ(std::string_view(nodes.at(0).at("rpc").as_string()).substr(0, 10), "localhost:");
  const auto roots = rpc(net->port(), "getBlsMerkleRootSignatures", "[\"500\"]").at("result").as_object();
  EXPECT_FALSE(roots.at("context").as_object().contains("apiVersion"));
  const auto proof = rpc(net->signer_port(1), "getBlsMerkleProof", "[\"" + net->signers()[0].pubkey_b58 + "\"]");
  EXPECT_TRUE(proof.at("result").at("value").at("leaf_index").is_string());
}

// The same seed gives the same sequence of outcomes; control changes restart it.
TEST(DevnetFaults, SequencesRepeatUnderTheSeed) {
  // Runs a new one-signer network and returns 40 outcomes as text, 'E' for an error and '.' for an
  // answer. The fault is set either at startup or through the control endpoint.
  auto outcomes = [](std::uint64_t seed, bool via_control) {
    auto o = pinned_options(1, seed);
    if (!via_control) o.faults = {{"0", "error=0.5,methods=signCrossChainSwap"}};
    Network net(o);
    if (via_control) {
      // Draws taken before the change must not shift the sequence after it.
      post(net->port(), R"({"faults":{"0":{"error":0.5}}})", "/control");
      for (int i = 0; i < 5; ++i) rpc(net->signer_port(0), "signCrossChainSwap", "[\"" + account_text(1) + "\"]");
      // This ends at the same settings as the startup text above, so both ways must give the same
      // sequence. If the change didn't restart the draws, the five calls before it would have
      // moved the sequence on.
      post(net->port(), R"({"faults":{"0":{"error":0.5,"methods":["signCrossChainSwap"]}}})", "/control");
    }
    std::string seq;
    for (int i = 0; i < 40; ++i) {
      rpc(net->signer_port(0), "getHealth", "null");  // outside the filter: draws nothing
      seq += rpc(net->signer_port(0), "signCrossChainSwap", "[\"" + account_text(1) + "\"]").contains("error") ? 'E' : '.';
    }
    return seq;
  };
  const auto a = outcomes(11, false);
  EXPECT_EQ(a, outcomes(11, false));
  EXPECT_EQ(a, outcomes(11, true));
  // The seeds are fixed, so this comparison has the same result on every run and doesn't depend on
  // luck.
  EXPECT_NE(a, outcomes(12, false));
  // Both outcomes must occur. A sequence of one kind only would satisfy the equalities above even
  // if nothing were being drawn.
  EXPECT_NE(a.find('E'), std::string::npos);
  EXPECT_NE(a.find('.'), std::string::npos);
}

}  // namespace
