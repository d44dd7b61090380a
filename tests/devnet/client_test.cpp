// The service's own node client reads what the devnet answers: every call, and every fault as
// the error kind the service will see.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bls/messages.hpp"
#include "devnet/crypto.hpp"
#include "korvax/client.hpp"
#include "support.hpp"

namespace {

using namespace devnet_test;
using api::IntentExecutionRequestType;
using Tag = rpc::ErrorKind::Tag;

// Runs one client call to completion on a private event loop (bounded wait).
template <class T>
T run(boost::asio::awaitable<T> call) {
  boost::asio::io_context io{1};
  // Together with error this doubles as the completion flag: the loop below runs until one of them
  // is set or the time is up.
  std::optional<T> out;
  std::exception_ptr error;
  // An exception from the coroutine arrives here as e instead of escaping from the event loop; v
  // carries a result only when e is null.
  boost::asio::co_spawn(io, std::move(call), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  // The loop waits in slices of 10 ms, so the deadline is checked again even while no handler is
  // ready.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!out && !error && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(10));
  // Tested before the empty result, so a call that threw surfaces with its own exception and not
  // as a timeout.
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("client call did not complete");
  return std::move(*out);
}

// The decoded value is dereferenced unchecked, so account_text must return text that from_base58
// accepts.
bls::Pubkey account(std::uint8_t fill) { return *bls::Pubkey::from_base58(account_text(fill)); }

std::string url_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

TEST(DevnetWithServiceClient, EveryCallReadsAndSignaturesAggregateToALeaf) {
  Network net(pinned_options(4));
  korvax::KorvaxRpcClient configured(net->url());

  const auto epoch = run(configured.get_epoch_info());
  ASSERT_TRUE(epoch) << rpc::to_string(epoch.error());
  EXPECT_EQ(epoch->epoch, 500u);
  EXPECT_TRUE(epoch->transaction_count.has_value());

  const auto nodes = run(configured.get_cluster_nodes());
  ASSERT_TRUE(nodes) << rpc::to_string(nodes.error());
  std::vector<std::string> addresses;
  for (const auto& n : *nodes) {
    // Nodes that advertise no RPC address are skipped; the signing calls below go only to
    // addresses learned here.
    if (n.rpc) addresses.push_back(n.rpc->to_string());
  }
  // Fatal on a mismatch, because the next loop indexes all four entries; it also requires them in
  // signer order.
  ASSERT_EQ(addresses.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(addresses[i], "127.0.0.1:" + std::to_string(net->signer_port(i)));

  // Each request type gets its own set of four answers, so keys and signatures of different types
  // are never mixed.
  for (auto kind : api::kAllRequestTypes) {
    std::vector<bls::BlsPubkey> keys;
    std::vector<bls::BlsSignature> sigs;
    for (const auto& address : addresses) {
      korvax::KorvaxRpcClient signer("http://" + address);
      const auto answer = run(signer.get_signature(account(4), kind));
      ASSERT_TRUE(answer) << answer.error().to_string();
      EXPECT_EQ(answer->bump, devnet::bump_seed(account(4).bytes));
      auto key = bls::decode_bls_pubkey(answer->bls_pubkey);
      auto sig = bls::decode_bls_signature(answer->bls_signature);
      ASSERT_TRUE(key && sig);
      keys.push_back(*key);
      sigs.push_back(*sig);
    }
    const auto aggregate_key = bls::aggregate_pubkeys(keys);
    // The summed signature is only required to exist; it is not checked against the key or message
    // here.
    ASSERT_TRUE(aggregate_key && bls::aggregate_signatures(sigs));
    // The lookup uses the sum of all four keys, not one signer's key. The proof is not walked to
    // the root, only its epoch and non-empty hashes are checked.
    const auto proof = run(configured.get_bls_merkle_proof(*aggregate_key));
    ASSERT_TRUE(proof) << rpc::to_string(proof.error());
    EXPECT_EQ(proof->epoch, 500u);
    EXPECT_FALSE(proof->proof_hashes.empty());
  }
}

// One fault setting and the error tag that all four client calls must report under it.
struct ClientFaultCase {
  std::string text;
  Tag expected;
};

TEST(DevnetWithServiceClient, FaultsReachTheClientAsTheirErrorKinds) {
  // Only wrong_shape=1 is expected as Json; malformed=1 counts as HttpClient, like the 429, 5xx
  // and closed-connection cases.
  const ClientFaultCase cases[] = {
      {"error=1", Tag::RpcError},
      {"rate_limit=1,retry_after=0", Tag::HttpClient},  // six 429 replies, no pause between them
      {"http5xx=1", Tag::HttpClient},
      {"malformed=1", Tag::HttpClient},
      {"wrong_shape=1", Tag::Json},
      {"close=1", Tag::HttpClient},
  };
  for (const auto& c : cases) {
    auto o = pinned_options(1);
    // "all" has to cover the configured node as well as the signer, since calls to both are
    // expected to fail.
    o.faults = {{"all", c.text}};
    Network net(o);
    // The address is built from the port, as get_cluster_nodes fails under the same fault and
    // cannot supply it.
    korvax::KorvaxRpcClient signer(url_of(net->signer_port(0)));
    const auto sig = run(signer.get_signature(account(1), IntentExecutionRequestType::Swap));
    ASSERT_FALSE(sig) << c.text;
    // get_signature has its own error type that wraps the client error, hence the extra
    // client_error() step that the other calls do not need.
    EXPECT_EQ(sig.error().client_error().kind().tag(), c.expected) << c.text << ": " << sig.error().to_string();
    korvax::KorvaxRpcClient configured(net->url());
    const auto epoch = run(configured.get_epoch_info());
    ASSERT_FALSE(epoch) << c.text;
    EXPECT_EQ(epoch.error().kind().tag(), c.expected) << c.text << ": " << rpc::to_string(epoch.error());
    const auto nodes = run(configured.get_cluster_nodes());
    ASSERT_FALSE(nodes) << c.text;
    EXPECT_EQ(nodes.error().kind().tag(), c.expected) << c.text;
    const auto proof = run(configured.get_bls_merkle_proof(net->signers()[0].pubkey));
    ASSERT_FALSE(proof) << c.text;
    EXPECT_EQ(proof.error().kind().tag(), c.expected) << c.text;
  }
}

}  // namespace
