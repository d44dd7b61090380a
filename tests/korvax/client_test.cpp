/*
 * Runs a KorvaxRpcClient against a local HTTP server and checks both directions of the wire: the
 * exact bodies sent, and which replies are read or refused with which text. A test first gives the
 * server its reply, then drives the call's awaitable to its end on a Loop, and afterwards looks at
 * the result and at what the server recorded. Queued replies are used up in order, so they must be
 * queued in the order of the calls. Request ids rise by one per call of a client, which ties the
 * expected bodies to the call order as well.
 */
#include "korvax/client.hpp"

#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "loop.hpp"
#include "test_http_server.hpp"

namespace korvax {
namespace {

using namespace std::chrono_literals;
using api::IntentExecutionRequestType;
using test_support::Loop;
using test_support::Reply;
using test_support::TestHttpServer;

// Bytes count up from 1, so that a swapped, shifted or dropped byte changes the base58 text
// compared in the request bodies.
bls::Pubkey account() {
  bls::Pubkey p;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = static_cast<std::uint8_t>(i + 1);
  return p;
}

// Counts down from 200, so this key cannot be mistaken for the one from account() in a request.
bls::BlsPubkey bls_key() {
  bls::BlsPubkey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(200 - i);
  return k;
}

// `json` is pasted in as raw text, so a case can hold duplicate keys or other shapes a JSON
// builder would not produce. The envelope's id stays 0 while the client's request ids go on
// rising; later calls still succeed, so the reply's id is not matched against the request's.
Reply result(std::string json) {
  return Reply::json(R"({"jsonrpc":"2.0","id":0,"result":)" + json + "}");
}

const char* kSigned = R"({"context":{"slot":5},"value":{"bls_pubkey":"pk","bls_signature":"sig","bump":7}})";

// `params` is raw JSON, an array or null, and the result is compared byte for byte, so key order
// and the absence of spaces count. For 5, getClusterNodes and null it gives
// {"jsonrpc":"2.0","id":5,"method":"getClusterNodes","params":null}.
std::string expected_body(std::uint64_t id, std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// Six calls through one client, with ids 0 to 5; the bodies are checked together at the end, so a
// call added in between shifts the ids and indexes of those after it.
TEST(KorvaxRpcClient, SendsEachMethodWithItsExactParams) {
  TestHttpServer server;
  KorvaxRpcClient client(server.url());
  Loop loop;
  const std::string acct = "[\"" + account().to_base58() + "\"]";

  struct Kind {
    IntentExecutionRequestType type;
    const char* method;
  };
  // The request type selects only the method name; the params are the account alone in all three
  // cases.
  const Kind kinds[] = {{IntentExecutionRequestType::Swap, "signCrossChainSwap"},
                        {IntentExecutionRequestType::Withdrawal, "signCrossChainWithdrawal"},
                        {IntentExecutionRequestType::RequestInvalidation, "signCrossChainInvalidation"}};
  for (const auto& k : kinds) {
    server.enqueue(result(kSigned));
    auto r = loop.run(client.get_signature(account(), k.type));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (SignCrossChainResponse{"pk", "sig", 7}));
  }
  server.enqueue(result(R"({"context":{"slot":1},"value":{"leaf_index":3,"proof_hashes":["h1","h2"],"epoch":9}})"));
  auto proof = loop.run(client.get_bls_merkle_proof(bls_key()));
  ASSERT_TRUE(proof) << rpc::to_string(proof.error());
  EXPECT_EQ(*proof, (api::BlsMerkleProofResponse{3, {"h1", "h2"}, 9}));

  // This result comes bare, without the context and value wrapper of the calls above. The six
  // numbers all differ, so two fields read into each other's place would show.
  server.enqueue(result(R"({"epoch":12,"slotIndex":1,"slotsInEpoch":2,"absoluteSlot":3,"blockHeight":4,"transactionCount":5})"));
  auto epoch = loop.run(client.get_epoch_info());
  ASSERT_TRUE(epoch) << rpc::to_string(epoch.error());
  EXPECT_EQ(*epoch, (EpochInfo{12, 1, 2, 3, 4, 5}));

  // The nodes carry different address fields: an absent one must stay empty, and an IPv6 address
  // must keep its brackets when printed.
  server.enqueue(result(R"([{"pubkey":"A","rpc":"10.0.0.1:8899"},{"pubkey":"B","gossip":"[::1]:1"}])"));
  auto nodes = loop.run(client.get_cluster_nodes());
  ASSERT_TRUE(nodes) << rpc::to_string(nodes.error());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].pubkey, "A");
  EXPECT_EQ((*nodes)[0].rpc->to_string(), "10.0.0.1:8899");
  EXPECT_FALSE((*nodes)[1].rpc);
  EXPECT_EQ((*nodes)[1].gossip->to_string(), "[::1]:1");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].body, expected_body(0, "signCrossChainSwap", acct));
  EXPECT_EQ(reqs[1].body, expected_body(1, "signCrossChainWithdrawal", acct));
  EXPECT_EQ(reqs[2].body, expected_body(2, "signCrossChainInvalidation", acct));
  EXPECT_EQ(reqs[3].body, expected_body(3, "getBlsMerkleProof", "[\"" + bls_key().to_base58() + "\"]"));
  // The caller passed no commitment; the client adds the finalized one itself.
  EXPECT_EQ(reqs[4].body, expected_body(4, "getEpochInfo", R"([{"commitment":"finalized"}])"));
  // A method without parameters sends null, not an empty array.
  EXPECT_EQ(reqs[5].body, expected_body(5, "getClusterNodes", "null"));
  // Calls made one after another reuse a single connection.
  EXPECT_EQ(server.accepted_connections(), 1u);
}

// Every reply is read whole or the call fails; failures are kind Json with the request.
TEST(KorvaxRpcClient, ReadingRules) {
  enum class Call { Signature, Proof, Epoch, Nodes };
  struct Case {
    Call call;
    std::string result;
    std::string error;  // empty: reads
  };
  // A valid first element, so the faulty one behind it has index 1 and the expected path must say
  // [1].
  const std::string node = R"({"pubkey":"A","rpc":"10.0.0.1:8899"})";
  // Error texts end in the path of the offending value; at the top level there is no path.
  // Integers are held to their width: a bump of 255 reads, 256 and -1 do not. Unknown fields are
  // skipped, repeated ones refused. A struct may also come as an array in field order:
  // [{"slot":5},["p","s",9]] reads with bump 9, while ["p","s"] fails for its length of 2. Among
  // the epoch fields transactionCount may be missing, blockHeight may not.
  const Case cases[] = {
      {Call::Signature, kSigned, ""},
      {Call::Signature, R"({"context":{"slot":5},"value":{"bls_pubkey":"p","bls_signature":"s","bump":255}})", ""},
      {Call::Signature, R"({"context":{"slot":5},"value":{"bls_pubkey":"p","bls_signature":"s","bump":256}})",
       "invalid value: integer `256`, expected u8 at value.bump"},
      {Call::Signature, R"({"context":{"slot":5},"value":{"bls_pubkey":"p","bls_signature":"s","bump":-1}})",
       "invalid value: integer `-1`, expected u8 at value.bump"},
      {Call::Signature, R"({"context":{"slot":5,"apiVersion":"2.1.6"},"value":{"bls_pubkey":"p","bls_signature":"s","bump":1,"extra":[1]}})", ""},
      {Call::Signature, R"({"context":{"slot":5,"apiVersion":"1.18"},"value":{"bls_pubkey":"p","bls_signature":"s","bump":1}})",
       "invalid value: string \"1.18\", expected a semantic version (expected three dot-separated numbers) at context.apiVersion"},
      {Call::Signature, R"({"context":{"slot":5,"apiVersion":2},"value":{"bls_pubkey":"p","bls_signature":"s","bump":1}})",
       "invalid type: integer `2`, expected a semantic version string at context.apiVersion"},
      {Call::Signature, R"({"value":{"bls_pubkey":"p","bls_signature":"s","bump":1}})", "missing field `context`"},
      {Call::Signature, R"({"context":{"slot":5}})", "missing field `value`"},
      {Call::Signature, R"({"context":{},"value":{"bls_pubkey":"p","bls_signature":"s","bump":1}})",
       "missing field `slot` at context"},
      {Call::Signature, R"({"context":{"slot":5},"value":{"bls_pubkey":"p","bls_signature":"s","bump":1,"bump":2}})",
       "duplicate field `bump` at value"},
      {Call::Signature, R"({"context":{"slot":5},"value":{"bls_pubkey":"p","bls_signature":7,"bump":1}})",
       "invalid type: integer `7`, expected a string at value.bls_signature"},
      {Call::Signature, R"([{"slot":5},["p","s",9]])", ""},
      {Call::Signature, R"({"context":[5,null],"value":["p","s"]})",
       "invalid length 2, expected struct SignCrossChainResponse with 3 elements at value"},
      {Call::Signature, "null", "invalid type: null, expected struct Response"},
      {Call::Proof, R"({"context":{"slot":1},"value":{"leaf_index":0,"proof_hashes":[],"epoch":1}})", ""},
      {Call::Proof, R"({"context":{"slot":1},"value":{"leaf_index":0,"proof_hashes":[]}})",
       "missing field `epoch` at value"},
      {Call::Proof, R"({"context":{"slot":1},"value":{"leaf_index":0,"proof_hashes":["a",null],"epoch":1}})",
       "invalid type: null, expected a string at value.proof_hashes[1]"},
      {Call::Epoch, R"({"epoch":1,"slotIndex":1,"slotsInEpoch":1,"absoluteSlot":1,"blockHeight":1})", ""},
      {Call::Epoch, R"({"epoch":1,"slotIndex":1,"slotsInEpoch":1,"absoluteSlot":1})", "missing field `blockHeight`"},
      {Call::Epoch, R"({"epoch":1.5,"slotIndex":1,"slotsInEpoch":1,"absoluteSlot":1,"blockHeight":1})",
       "invalid type: floating point `1.5`, expected u64 at epoch"},
      {Call::Nodes, "[]", ""},
      {Call::Nodes, "[" + node + R"(,{"pubkey":"B","rpc":null,"featureSet":4294967295,"shredVersion":65535}])", ""},
      {Call::Nodes, "[" + node + R"(,{"pubkey":"B","rpc":"node.example:8899"}])",
       "invalid value: string \"node.example:8899\", expected a socket address (IPv4 or [IPv6], then a port) at [1].rpc"},
      {Call::Nodes, "[" + node + R"(,{"pubkey":"B","tpu":"10.0.0.1"}])",
       "invalid value: string \"10.0.0.1\", expected a socket address (IPv4 or [IPv6], then a port) at [1].tpu"},
      {Call::Nodes, R"([{"pubkey":"B","shredVersion":65536}])",
       "invalid value: integer `65536`, expected u16 at [0].shredVersion"},
      {Call::Nodes, R"([{"rpc":"10.0.0.1:1"}])", "missing field `pubkey` at [0]"},
      {Call::Nodes, "{}", "invalid type: map, expected a sequence"},
  };
  TestHttpServer server;
  KorvaxRpcClient client(server.url());
  Loop loop;
  for (const auto& c : cases) {
    server.enqueue(result(c.result));
    std::optional<rpc::ClientError> error;
    // A start value that none of the calls below uses; each branch replaces it with its own
    // request.
    rpc::RpcRequest expected_request = rpc::RpcRequest::GetSlot;
    // The four calls return different result types; each branch reduces its own to an optional
    // client error, so the checks below are shared. A successful value is dropped: the cases with
    // no error text check only that the reply reads.
    switch (c.call) {
      case Call::Signature: {
        auto r = loop.run(client.get_signature(account(), IntentExecutionRequestType::Swap));
        // Signature calls fail with a SignatureError that wraps the client error; the other calls
        // return the client error directly.
        if (!r) error = r.error().client_error();
        expected_request = rpc::RpcRequest::SignCrossChainSwap;
        break;
      }
      case Call::Proof: {
        auto r = loop.run(client.get_bls_merkle_proof(bls_key()));
        if (!r) error = r.error();
        expected_request = rpc::RpcRequest::GetBlsMerkleProof;
        break;
      }
      case Call::Epoch: {
        auto r = loop.run(client.get_epoch_info());
        if (!r) error = r.error();
        expected_request = rpc::RpcRequest::GetEpochInfo;
        break;
      }
      case Call::Nodes: {
        auto r = loop.run(client.get_cluster_nodes());
        if (!r) error = r.error();
        expected_request = rpc::RpcRequest::GetClusterNodes;
        break;
      }
    }
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when `error`
      // holds a value, so the dereference never meets an empty optional.
      EXPECT_FALSE(error) << c.result << " -> " << rpc::to_string(*error);
    } else {
      // Must be an ASSERT: the lines below dereference `error`. A failure here also ends the test
      // before the remaining cases run.
      ASSERT_TRUE(error) << c.result;
      EXPECT_EQ(error->kind().tag(), rpc::ErrorKind::Tag::Json) << c.result;
      EXPECT_EQ(rpc::to_string(*error), c.error) << c.result;
      EXPECT_EQ(error->request(), expected_request) << c.result;
    }
  }
}

TEST(KorvaxRpcClient, SignatureErrorShowsTheClientErrorText) {
  TestHttpServer server;
  server.enqueue(Reply::json(R"({"jsonrpc":"2.0","id":0,"error":{"code":-32000,"message":"not a vantor"}})"));
  // With an empty body, the status has to be reported rather than a failure to parse JSON.
  server.enqueue(Reply::json("", 503));
  KorvaxRpcClient client(server.url());
  Loop loop;
  auto rpc_error = loop.run(client.get_signature(account(), IntentExecutionRequestType::Withdrawal));
  ASSERT_FALSE(rpc_error);
  // The trailing "; " belongs to the text even though this reply has nothing beyond code and
  // message.
  EXPECT_EQ(rpc_error.error().to_string(), "RPC response error -32000: not a vantor; ");
  EXPECT_EQ(rpc_error.error().request(), rpc::RpcRequest(rpc::RpcRequest::SignCrossChainWithdrawal));

  auto status = loop.run(client.get_signature(account(), IntentExecutionRequestType::RequestInvalidation));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(),
            "HTTP status 503 Service Unavailable for url (" + server.url() + ")");
  EXPECT_EQ(status.error().request(), rpc::RpcRequest(rpc::RpcRequest::SignCrossChainInvalidation));

  // A malformed URL does not fail in the constructor; the first call reports it, as an HttpClient
  // error.
  KorvaxRpcClient nowhere("not a url");
  auto invalid = loop.run(nowhere.get_epoch_info());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind().tag(), rpc::ErrorKind::Tag::HttpClient);
}

// Copies must share the id counter and the statistics, not just the URL.
TEST(KorvaxRpcClient, CopiesShareOneClientAcrossThreads) {
  TestHttpServer server;
  // A default reply answers any number of requests, so the threads need no agreed order.
  server.set_default_reply(result(kSigned));
  KorvaxRpcClient client(server.url());
  constexpr int kThreads = 3, kCalls = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its copy and its own Loop; the rest is captured by reference and stays
    // valid because the threads are joined before the test ends.
    threads.emplace_back([&, copy = client] {
      Loop loop;
      for (int i = 0; i < kCalls; ++i)
        ok += loop.run(copy.get_signature(account(), IntentExecutionRequestType::Swap)) ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // Read from the original handle, which made no call itself: 3 threads of 10 calls must show as
  // 30.
  EXPECT_EQ(client.rpc_client().get_transport_stats().request_count,
            static_cast<std::uint64_t>(kThreads * kCalls));
  // The set drops repeats, so 30 entries mean 30 distinct ids. Had each copy counted from 0 on its
  // own, only 10 would remain.
  std::set<std::uint64_t> ids;
  for (const auto& r : server.requests())
    ids.insert(boost::json::parse(r.body).at("id").to_number<std::uint64_t>());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kCalls));
}

// An awaitable does not start until it is run, so here the client is gone before the call's first
// step. The coroutine has to keep alive whatever it needs and must not refer back to the handle.
TEST(KorvaxRpcClient, CallOutlivesItsHandle) {
  TestHttpServer server;
  server.set_default_reply(result(kSigned));
  Loop loop;
  // Declared outside the block and filled inside it, so the pending call survives the client's
  // destruction.
  std::optional<boost::asio::awaitable<boost::system::result<SignCrossChainResponse, SignatureError>>> call;
  {
    KorvaxRpcClient client(server.url());
    call.emplace(client.get_signature(account(), IntentExecutionRequestType::Swap));
  }
  // An awaitable can only be moved, and is used up by running it once.
  auto r = loop.run(std::move(*call));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->bump, 7);
}

}  // namespace
}  // namespace korvax
