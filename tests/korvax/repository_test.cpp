// The repository against scripted nodes on loopback: fan-out, retries, aggregation, proofs
// and the merkle-root state with its error texts.
#include "korvax/repository.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "node_fixture.hpp"
#include "loop.hpp"

namespace repo_test {
namespace {

using namespace std::chrono_literals;
using api::IntentExecutionRequestType;
using korvax::BlsSignatureRepository;
using korvax::KorvaxError;
using korvax::KorvaxRpcClient;

struct LogLine {
  logging::Level level;
  std::string target, message;
};

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::init(logging::Filter::parse("info"), false);
    logging::set_sink([this](logging::Level l, std::string_view t, std::string_view m) {
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    logging::set_sink({});
    logging::init(logging::Filter::parse(""), false);
  }

  std::vector<LogLine> lines_at(logging::Level level) const {
    std::vector<LogLine> out;
    for (const auto& l : lines_)
      if (l.level == level) out.push_back(l);
    return out;
  }

  BlsSignatureRepository repository() const {
    return BlsSignatureRepository(KorvaxRpcClient(configured_.server->url()), configured_.server->url());
  }

  static bls::Pubkey account() {
    bls::Pubkey p;
    p.bytes.fill(7);
    return p;
  }

  test_support::Loop loop_;
  Node configured_;
  std::vector<LogLine> lines_;
};

TEST_F(RepositoryTest, AggregatesTheNodesThatAnswerInListOrder) {
  Node a, b, c;
  a.signer(3, 5, 1);
  b.on([](const std::string&, const auto&) { return Reply::json(error_reply("node b is down")); });
  c.signer(11, 13, 9);
  auto repo = repository();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      {a.address(), b.address(), c.address()}, account(), IntentExecutionRequestType::Swap));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(14)));
  EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(18)));
  auto key_evm = bn254::g2_encode_uncompressed(key_point(14));
  auto sig_evm = bn254::g1_encode_uncompressed(sig_point(18));
  EXPECT_EQ(r->aggregates.expanded_pubkey, std::vector<std::uint8_t>(key_evm.begin(), key_evm.end()));
  EXPECT_EQ(r->aggregates.expanded_signature, std::vector<std::uint8_t>(sig_evm.begin(), sig_evm.end()));
  EXPECT_EQ(r->bump, 9);  // the last node that answered
  EXPECT_EQ(a.calls("signCrossChainSwap") + b.calls("signCrossChainSwap") + c.calls("signCrossChainSwap"), 3u);
  // A failing node among answering ones is dropped without a word.
  EXPECT_TRUE(lines_at(logging::Level::Warn).empty());
  EXPECT_TRUE(lines_at(logging::Level::Error).empty());
  auto info = lines_at(logging::Level::Info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].target, "signature_service::korvax::repository");
  EXPECT_TRUE(info[0].message.starts_with("Total time taken to retrieve Swap signatures for execution: "))
      << info[0].message;
}

TEST_F(RepositoryTest, TheSameAddressTwiceIsAskedTwiceAndCountsTwice) {
  Node a;
  a.signer(4, 6, 2);
  auto repo = repository();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      {a.address(), a.address()}, account(), IntentExecutionRequestType::Withdrawal));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(a.calls("signCrossChainWithdrawal"), 2u);
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(8)));
  EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(12)));
}

TEST_F(RepositoryTest, EmptyNodeListUsesEveryAttemptAndReportsNoNodeError) {
  auto repo = repository();
  auto start = std::chrono::steady_clock::now();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      std::vector<std::string>{}, account(), IntentExecutionRequestType::RequestInvalidation));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KorvaxError::Kind::MaxRetriesReached);
  EXPECT_EQ(r.error().to_string(),
            "Maximum retry count reached for retrieving RequestInvalidation request signatures: ");
  EXPECT_GE(elapsed, 3000ms);  // ten pauses of 300 ms
  auto warns = lines_at(logging::Level::Warn);
  ASSERT_EQ(warns.size(), 10u);
  for (std::size_t i = 0; i < warns.size(); ++i) {
    EXPECT_EQ(warns[i].message, "Failed to retrieve RequestInvalidation request signatures for account: " +
                                    account().to_base58() + " (attempt " + std::to_string(i + 1) + "): ");
  }
  auto errors = lines_at(logging::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "Maximum retry count reached for retrieving RequestInvalidation request signatures: ");
  EXPECT_TRUE(lines_at(logging::Level::Info).empty());
}

TEST_F(RepositoryTest, RetriesUntilANodeAnswersWithOneWarningPerFailedAttempt) {
  Node a, b;
  std::atomic<int> calls{0};
  a.on([&](const std::string&, const auto&) {
    return ++calls == 1 ? Reply::json(error_reply("warming up")) : Reply::json(sign_reply(key_text(2), sig_text(3), 5));
  });
  b.on([](const std::string&, const auto&) { return Reply::json(error_reply("always down")); });
  auto repo = repository();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      {a.address(), b.address()}, account(), IntentExecutionRequestType::Swap));
  ASSERT_TRUE(r) << r.error().to_string();
  auto warns = lines_at(logging::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  // The last failing node of the attempt gives the text.
  EXPECT_EQ(warns[0].message, "Failed to retrieve Swap request signatures for account: " + account().to_base58() +
                                  " (attempt 1): RPC response error -32000: always down; ");
  EXPECT_EQ(a.calls("signCrossChainSwap"), 2u);
  EXPECT_EQ(b.calls("signCrossChainSwap"), 2u);
}

TEST_F(RepositoryTest, AggregationFailureEndsAtOnceWithoutRetry) {
  struct Case {
    std::string key, sig, error;
  };
  const Case cases[] = {
      {key_text(2), "0OIl", "BLS aggregation failed: provided string contained invalid character '0' at byte 0"},
      {key_text(2), bls::base58_encode(std::vector<std::uint8_t>(33, 1)),
       "BLS aggregation failed: Failed to decode BLS signature: InvalidLength"},
      {"", sig_text(3), "BLS aggregation failed: Failed to decode BLS pubkey: could not convert slice to array"},
      // Signatures are decoded before keys.
      {"0", "0", "BLS aggregation failed: provided string contained invalid character '0' at byte 0"},
  };
  for (const auto& c : cases) {
    Node a;
    a.on([&](const std::string&, const auto&) { return Reply::json(sign_reply(c.key, c.sig, 1)); });
    auto repo = repository();
    auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution({a.address()}, account(),
                                                                               IntentExecutionRequestType::Swap));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KorvaxError::Kind::AggregationFailed);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(a.calls("signCrossChainSwap"), 1u);
  }
}

TEST_F(RepositoryTest, MerkleProofTakesTheFirstSuccessInListOrder) {
  Node slow, fast;
  slow.on([](const std::string&, const auto&) {
    auto r = Reply::json(proof_reply(1, {"a"}, 5));
    r.delay = 300ms;
    return r;
  });
  fast.on([](const std::string&, const auto&) { return Reply::json(proof_reply(2, {"b"}, 5)); });
  configured_.on([](const std::string&, const auto&) { return Reply::json(proof_reply(3, {}, 5)); });
  auto repo = repository();
  bls::BlsPubkey key{};
  auto r = loop_.run(repo.get_bls_merkle_proof({slow.address(), fast.address()}, key));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->leaf_index, 1u);
  EXPECT_EQ(r->proof_hashes, std::vector<std::string>{"a"});
  EXPECT_EQ(configured_.calls("getBlsMerkleProof"), 1u);  // asked too, though not needed
}

TEST_F(RepositoryTest, OneRequestReachesEachNodeOverOneConnection) {
  Node a;
  a.on([](const std::string& m, const auto&) {
    if (m == "getBlsMerkleProof") return Reply::json(proof_reply(0, {}, 1));
    return Reply::json(sign_reply(key_text(2), sig_text(3), 4));
  });
  auto repo = repository();
  const auto clients = korvax::clients_for({a.address()});
  auto signatures = loop_.run(
      repo.get_request_signatures_from_vantors_for_execution(clients, account(), IntentExecutionRequestType::Swap));
  ASSERT_TRUE(signatures);
  auto proof = loop_.run(repo.get_bls_merkle_proof(clients, signatures->aggregates.pubkey));
  ASSERT_TRUE(proof) << proof.error().to_string();
  EXPECT_EQ(a.server->request_count(), 2u);
  EXPECT_EQ(a.server->accepted_connections(), 1u);
}

TEST_F(RepositoryTest, MerkleProofFailureReportsTheConfiguredNodeLast) {
  Node a;
  a.on([](const std::string&, const auto&) { return Reply::json(error_reply("a has none")); });
  configured_.on([](const std::string&, const auto&) { return Reply::json(error_reply("not in tree", -32602)); });
  auto repo = repository();
  auto r = loop_.run(repo.get_bls_merkle_proof({a.address()}, bls::BlsPubkey{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Failed to retrieve BLS merkle proof: RPC response error -32602: not in tree; ");

  // With no nodes only the configured node is asked.
  auto only = loop_.run(repo.get_bls_merkle_proof(std::vector<std::string>{}, bls::BlsPubkey{}));
  ASSERT_FALSE(only);
  EXPECT_EQ(a.calls("getBlsMerkleProof"), 1u);
  EXPECT_EQ(configured_.calls("getBlsMerkleProof"), 2u);
}

}  // namespace
}  // namespace repo_test
