// The repository against scripted nodes on loopback: fan-out, retries, aggregation, proofs
// and the merkle-root state with its error texts.
#include "korvax/repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "http/transport.hpp"
#include "korvax/observer.hpp"

#include "log/log.hpp"
#include "../bls/fixtures.hpp"
#include "node_fixture.hpp"
#include "loop.hpp"

namespace repo_test {
namespace {

using namespace std::chrono_literals;
using api::IntentExecutionRequestType;
using korvax::BlsSignatureRepository;
using korvax::KorvaxError;
using korvax::KorvaxRpcClient;

// The sink receives string views, so the target and message are copied here to stay readable after
// the logging call has returned.
struct LogLine {
  logging::Level level;
  std::string target, message;
};

// Gives each test its own transport, loop, configured node and captured log. GoogleTest builds a
// new fixture object per test, so lines_ starts empty; a test that loops over several cases clears
// it by hand before each case.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // At "info" the Info, Warn and Error lines reach the sink and Debug and Trace are filtered
    // out, so the exact line counts in the tests cover those three levels only.
    logging::init(logging::Filter::parse("info"), false);
    // The sink captures this and writes to lines_, so it must be taken out again before the
    // fixture is destroyed; TearDown does that.
    logging::set_sink([this](logging::Level l, std::string_view t, std::string_view m) {
      lines_.push_back({l, std::string(t), std::string(m)});
    });
  }
  void TearDown() override {
    logging::set_sink({});
    // An empty directive string leaves only ERROR enabled, so the "info" level set for this test
    // does not carry over into the next one.
    logging::init(logging::Filter::parse(""), false);
  }

  // Returns copies in the order they were logged, which is why tests may index the result and
  // match position i with attempt i + 1.
  std::vector<LogLine> lines_at(logging::Level level) const {
    std::vector<LogLine> out;
    for (const auto& l : lines_)
      if (l.level == level) out.push_back(l);
    return out;
  }

  // On the fixture's transport; `flows` (may be null) is told of the flows' outcomes.
  BlsSignatureRepository repository(std::shared_ptr<korvax::FlowObserver> flows = nullptr) const {
    // Works on a copy, so the observer belongs to this one repository while transport_ keeps none.
    // The http object behind the copy is still the fixture's, and RequestsReuseTheNodesConnections
    // reads its connection statistics through transport_.
    korvax::TransportContext context = transport_;
    context.flows = std::move(flows);
    // The 30 s is the limit for one node call. A test that needs a shorter one builds its
    // repository itself, as TheNodeCallTimeoutBoundsASilentSigner does.
    return BlsSignatureRepository(KorvaxRpcClient(configured_.server->url()), configured_.server->url(), 30s,
                                  std::move(context));
  }

  // A fixed account is enough: the scripted nodes ignore their parameters, and the tests only look
  // for its base58 text in the warnings.
  static bls::Pubkey account() {
    bls::Pubkey p;
    p.bytes.fill(7);
    return p;
  }

  korvax::TransportContext transport_;
  test_support::Loop loop_;
  // The node whose URL every repository here is built with. It is asked for merkle proofs beside
  // the listed nodes but adds nothing to signature aggregates, so only proof tests script it.
  Node configured_;
  std::vector<LogLine> lines_;
};

// Keys and signatures are written as multiples of a generator, so adding points adds their
// scalars: keys 3 and 11 give 14, and signatures 3 * kMessage and 11 * kMessage give 14 *
// kMessage. The failing node sits between the two answering ones, so the sum has to skip a gap in
// the list.
TEST_F(RepositoryTest, AggregatesTheNodesThatAnswerInListOrder) {
  Node a, b, c;
  a.signer(3, 3 * kMessage, 1);
  b.on([](const std::string&, const auto&) { return Reply::json(error_reply("node b is down")); });
  c.signer(11, 11 * kMessage, 9);
  auto repo = repository();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      {a.address(), b.address(), c.address()}, account(), IntentExecutionRequestType::Swap));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(14)));
  EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(14 * kMessage)));
  // The expanded forms are the uncompressed encodings of the same two sums, so both
  // representations must describe one point.
  auto key_evm = bn254::g2_encode_uncompressed(key_point(14));
  auto sig_evm = bn254::g1_encode_uncompressed(sig_point(14 * kMessage));
  EXPECT_EQ(r->aggregates.expanded_pubkey, std::vector<std::uint8_t>(key_evm.begin(), key_evm.end()));
  EXPECT_EQ(r->aggregates.expanded_signature, std::vector<std::uint8_t>(sig_evm.begin(), sig_evm.end()));
  EXPECT_EQ(r->bump, 9);  // the last node that answered
  // Three calls for three nodes: b's failure alone starts no retry, because the attempt already
  // has valid answers.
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

// The list is not deduplicated. One node answering with key 4 and signature 6 is added to itself,
// which gives 8 and 12. Both answers are identical, so neither can be dropped as a mismatch with
// the other.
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

// With no node there is no answer and no error text, so the messages end right after the colon.
// Eleven attempts are made: the first ten each log a warning and pause 300 ms, and the last one
// ends in the error line instead of an eleventh warning.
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

// The first attempt has two failures and so one warning; in the second, a answers and its single
// valid answer is enough. b fails again there, but an attempt that succeeds logs no warning.
TEST_F(RepositoryTest, RetriesUntilANodeAnswersWithOneWarningPerFailedAttempt) {
  Node a, b;
  // Counts across attempts inside the node's handler: the pre-increment makes the first call see 1
  // and fail, and every later call succeed.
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

// An answer whose signature or key does not decode and validate is that node's failure: it
// feeds the last-error text behind the node's address, and the others still count.
TEST_F(RepositoryTest, AnAnswerThatDoesNotValidateIsThatNodesFailure) {
  // The fixed seed makes the generated bad key and signature the same in every run, so a failure
  // can be reproduced.
  test_util::Rng rng(17);
  const std::string non_subgroup = fixtures::non_subgroup_key(rng).to_base58();
  const std::string no_point_sig = fixtures::no_point_signature(rng).to_base58();
  const std::string zero_key = bls::BlsPubkey{}.to_base58();
  const std::string infinity_key = fixtures::infinity_flag_form<bls::BlsPubkey>().to_base58();
  struct Case {
    std::string key, sig, error;
  };
  // The rows follow the order of the checks: signature text, key text, signature decompression,
  // key validation. Rows with both parts bad pin down which error is reported. For instance, '0'
  // is not in the base58 alphabet, so the row with "0" for both yields the signature's decoding
  // error at byte 0.
  const Case cases[] = {
      {key_text(2), "0OIl", "provided string contained invalid character '0' at byte 0"},
      {key_text(2), bls::base58_encode(std::vector<std::uint8_t>(33, 1)), "Failed to decode BLS signature: InvalidLength"},
      {"", sig_text(3), "Failed to decode BLS pubkey: could not convert slice to array"},
      // The signature is looked at before the key.
      {"0", "0", "provided string contained invalid character '0' at byte 0"},
      {key_text(2), no_point_sig, "Failed to aggregate signatures: InvalidSignature"},
      // Decompressed at the end of the attempt, the signature still outranks the key.
      {non_subgroup, no_point_sig, "Failed to aggregate signatures: InvalidSignature"},
      {non_subgroup, sig_text(3), "Failed to aggregate pubkeys: InvalidPublicKey"},
      {zero_key, sig_text(3), "Failed to aggregate pubkeys: InvalidPublicKey"},
      {infinity_key, sig_text(3), "Failed to aggregate pubkeys: InvalidPublicKey"},
  };
  for (const auto& c : cases) {
    // The captured lines would otherwise add up over the cases, and the check for exactly one
    // warning would fail from the second case on.
    lines_.clear();
    // The flaky node fails its first call, so the first attempt has no valid answer at all.
    Node flaky, bad;
    // Declared inside the loop so that the count starts at zero for each case and the first
    // attempt always finds the flaky node failing.
    std::atomic<int> calls{0};
    flaky.on([&](const std::string&, const auto&) {
      return ++calls == 1 ? Reply::json(error_reply("warming up")) : Reply::json(sign_reply(key_text(5), sig_text(7), 3));
    });
    // The same bad answer comes back in both attempts. In the first it supplies the warning's
    // text, since this node is last in the list; in the second the flaky node's valid answer
    // carries the request and the bad one is left out of the sum.
    bad.on([&](const std::string&, const auto&) { return Reply::json(sign_reply(c.key, c.sig, 9)); });
    auto repo = repository();
    auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
        {flaky.address(), bad.address()}, account(), IntentExecutionRequestType::Swap));
    ASSERT_TRUE(r) << c.error << ": " << r.error().to_string();
    EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(5))) << c.error;
    EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(7))) << c.error;
    EXPECT_EQ(r->bump, 3) << c.error;  // the bad node's bump is not taken
    auto warns = lines_at(logging::Level::Warn);
    ASSERT_EQ(warns.size(), 1u) << c.error;
    // A validation failure is prefixed with the node's address, unlike an RPC error, whose text
    // appears in the other tests without one.
    EXPECT_EQ(warns[0].message, "Failed to retrieve Swap request signatures for account: " + account().to_base58() +
                                    " (attempt 1): " + bad.address() + ": " + c.error);
    EXPECT_EQ(bad.calls("signCrossChainSwap"), 2u) << c.error;  // asked again in the retry
  }
}

// Signatures are decompressed together, eight at a time where the processor allows: over more
// than one group, with both y flags and two that have no point, each keeps its own root.
TEST_F(RepositoryTest, ManySignaturesDecompressedTogetherSumToTheValidOnes) {
  test_util::Rng rng(23);
  const std::string no_point_sig = fixtures::no_point_signature(rng).to_base58();
  // Nineteen answers fill two groups of eight and leave three over. The bad ones at index 4 and 13
  // fall into the first and the second group, so a root assigned to the wrong neighbour would
  // change the sum.
  constexpr std::size_t kNodes = 19;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> addresses;
  // The expected scalars are summed beside the scripting. Keys 1 to 19 add up to 190; without the
  // bad nodes' keys 5 and 14, 171 remains, and the signature sum is 171 * kMessage.
  std::uint64_t key_sum = 0, sig_sum = 0;
  for (std::size_t i = 0; i < kNodes; ++i) {
    // Nodes are held by pointer so that growing the vector does not move a node that is already
    // listening and has handed out its address.
    auto& n = *nodes.emplace_back(std::make_unique<Node>());
    addresses.push_back(n.address());
    const bool bad = i == 4 || i == 13;
    const std::uint64_t s = kMessage * (i + 1);
    if (!bad) {
      key_sum += i + 1;
      sig_sum += s;
    }
    const std::string sig = bad ? no_point_sig : sig_text(s);
    // sig and i are captured by value because the handler runs during the request, after this loop
    // iteration and its locals are gone.
    n.on([sig, i](const std::string&, const auto&) { return Reply::json(sign_reply(key_text(i + 1), sig, 1)); });
  }
  auto repo = repository();
  auto r = loop_.run(
      repo.get_request_signatures_from_vantors_for_execution(addresses, account(), IntentExecutionRequestType::Swap));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(key_sum)));
  EXPECT_EQ(r->aggregates.signature.bytes, bn254::g1_encode_compressed(sig_point(sig_sum)));
  EXPECT_TRUE(lines_at(logging::Level::Warn).empty());
}

// A sum that cannot be formed fails the request at once, without retry. B, -B, A, each with
// its signature of the one message: the running sum reaches the identity before the last
// addition.
TEST_F(RepositoryTest, AnInvalidSumEndsAtOnceWithoutRetry) {
  // The scalars are 4, -4 and 6. The full sum would be 6, a usable key, but after two additions
  // the running sum is the identity, and that alone makes the aggregation fail. The list order
  // below therefore matters: with a placed between the two, the identity would not come up.
  Node b, neg_b, a;
  const auto negated_b = fixtures::negated(bls::BlsPubkey{bn254::g2_encode_compressed(key_point(4))});
  const auto negated_sig = fixtures::negated(bls::BlsSignature{bn254::g1_encode_compressed(sig_point(4 * kMessage))});
  b.on([](const std::string&, const auto&) { return Reply::json(sign_reply(key_text(4), signed_text(4), 1)); });
  // Key and signature are negated together, so this answer still fits the common message. With
  // only one of them negated it would be dropped as a mismatch and the sum would never be tried.
  neg_b.on([&](const std::string&, const auto&) {
    return Reply::json(sign_reply(negated_b.to_base58(), negated_sig.to_base58(), 1));
  });
  a.on([](const std::string&, const auto&) { return Reply::json(sign_reply(key_text(6), signed_text(6), 1)); });
  auto repo = repository();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      {b.address(), neg_b.address(), a.address()}, account(), IntentExecutionRequestType::Swap));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KorvaxError::Kind::AggregationFailed);
  EXPECT_EQ(r.error().to_string(), "BLS aggregation failed: Failed to aggregate pubkeys: InvalidPublicKey");
  // One call shows that no second attempt was made: asking again would bring the same answers,
  // unlike the failures that end in MaxRetriesReached.
  EXPECT_EQ(a.calls("signCrossChainSwap"), 1u);
}

// Answers that decode but do not belong to the message the others signed are dropped as their
// node's failure ("mismatch"), named in a warning, and the rest make the aggregate; with no
// class of more than half, the attempt has no valid answer and the retries follow.
TEST_F(RepositoryTest, AnswersThatDoNotMatchTheOthersAreDropped) {
  struct Answer {
    std::string key, sig;
  };
  const auto negated_key = fixtures::negated(bls::BlsPubkey{bn254::g2_encode_compressed(key_point(5))}).to_base58();
  const auto negated_sig = fixtures::negated(bls::BlsSignature{bn254::g1_encode_compressed(sig_point(5 * kMessage))}).to_base58();
  // kept runs parallel to answers: kept[i] tells whether answer i must be part of the aggregate.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<bool> kept;  // empty: no class of more than half
  };
  // In the offset pair, 2 * kMessage + 1 and 3 * kMessage - 1 add up to the correct 5 * kMessage,
  // so a check of the total alone would accept both; they must be judged one by one, and the three
  // consistent answers out of five are more than half. In "half and half" each side has one of
  // two, which is not more than half, so nothing is kept.
  const std::vector<Case> cases = {
      {"another message", {{key_text(2), signed_text(2)}, {key_text(3), sig_text(3 * (kMessage + 1))}, {key_text(5), signed_text(5)}}, {true, false, true}},
      {"another signer's key", {{key_text(2), signed_text(2)}, {key_text(2), signed_text(3)}, {key_text(5), signed_text(5)}}, {true, false, true}},
      {"a negated signature", {{key_text(2), signed_text(2)}, {key_text(5), negated_sig}, {key_text(3), signed_text(3)}}, {true, false, true}},
      {"a negated key", {{negated_key, signed_text(5)}, {key_text(2), signed_text(2)}, {key_text(3), signed_text(3)}}, {false, true, true}},
      {"an offset pair", {{key_text(2), sig_text(2 * kMessage + 1)}, {key_text(3), sig_text(3 * kMessage - 1)}, {key_text(4), signed_text(4)}, {key_text(5), signed_text(5)}, {key_text(6), signed_text(6)}}, {false, false, true, true, true}},
      {"half and half", {{key_text(2), signed_text(2)}, {key_text(3), sig_text(3 * (kMessage + 1))}}, {}},
  };
  // Records each node failure with its reason. The address arrives as a view and is stored as a
  // string, since the list is read after the request has ended.
  struct Counting : korvax::FlowObserver {
    void on_signature_attempts(IntentExecutionRequestType, std::uint32_t) noexcept override {}
    void on_max_retries(IntentExecutionRequestType) noexcept override {}
    void on_aggregation_failed(std::string_view) noexcept override {}
    void on_node_failure(std::string_view address, korvax::NodeFailure reason) noexcept override {
      std::lock_guard lock(mu);
      failures.emplace_back(address, reason);
    }
    std::mutex mu;
    std::vector<std::pair<std::string, korvax::NodeFailure>> failures;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto counting = std::make_shared<Counting>();
    // A plain reference for the checks below. The local shared pointer keeps the observer alive
    // even after the repository has released its own.
    Counting& observer = *counting;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::string> addresses;
    for (const auto& a : c.answers) {
      auto& n = *nodes.emplace_back(std::make_unique<Node>());
      n.on([a](const std::string&, const auto&) { return Reply::json(sign_reply(a.key, a.sig, 1)); });
      addresses.push_back(n.address());
    }
    auto repo = repository(counting);
    auto r = loop_.run(
        repo.get_request_signatures_from_vantors_for_execution(addresses, account(), IntentExecutionRequestType::Swap));
    // Without a majority every attempt fails, which makes eleven: the first one and ten retries.
    // With a majority the first attempt succeeds.
    const std::size_t attempts = c.kept.empty() ? 11 : 1;
    if (c.kept.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), KorvaxError::Kind::MaxRetriesReached);
      EXPECT_TRUE(r.error().to_string().ends_with(": signature does not match the other signers'")) << r.error().to_string();
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      // The expected aggregate is built from the kept keys alone, through the library's own
      // decoding and addition, so a dropped key that slipped in would show as a different point.
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < c.answers.size(); ++i)
        if (c.kept[i]) keys.push_back(c.answers[i].key);
      std::vector<bls::BlsPubkey> decoded;
      for (const auto& k : keys) decoded.push_back(*bls::decode_bls_pubkey(k));
      EXPECT_EQ(r->aggregates.pubkey, *bls::aggregate_pubkey_points(decoded));
    }
    // With no majority nobody is kept, so both nodes count as dropped in each of the eleven
    // attempts, which makes 2 * 11 = 22 recorded failures. The offset pair gives 2 * 1 = 2.
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      if (!c.kept.empty() && c.kept[i]) continue;
      ++dropped;
      // Named in a warning of each attempt, and counted with its reason.
      std::size_t named = 0;
      // The prefix matters: the "Failed to retrieve" warning of an attempt can carry a node's
      // address too, and counting it would give one too many for that node.
      for (const auto& l : lines_at(logging::Level::Warn))
        named += l.message.starts_with("Dropped ") && l.message.find(addresses[i]) != std::string::npos;
      EXPECT_EQ(named, attempts) << addresses[i];
    }
    EXPECT_EQ(observer.failures.size(), dropped * attempts);
    for (const auto& [address, reason] : observer.failures) EXPECT_EQ(reason, korvax::NodeFailure::Mismatch) << address;
  }
}

// A lone node with an invalid key never makes a 200: its answers fail every attempt.
TEST_F(RepositoryTest, ALoneNodeWithAKeyOutsideTheSubgroupExhaustsTheRetries) {
  test_util::Rng rng(18);
  const std::string non_subgroup = fixtures::non_subgroup_key(rng).to_base58();
  Node bad;
  // The signature is valid, so each attempt gets as far as the key check and fails there. With no
  // other node there is nothing to fall back on.
  bad.on([&](const std::string&, const auto&) { return Reply::json(sign_reply(non_subgroup, sig_text(3), 1)); });
  auto repo = repository();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution({bad.address()}, account(),
                                                                             IntentExecutionRequestType::Withdrawal));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Maximum retry count reached for retrieving Withdrawal request signatures: " +
                                       bad.address() + ": Failed to aggregate pubkeys: InvalidPublicKey");
  // The first attempt and ten retries.
  EXPECT_EQ(bad.calls("signCrossChainWithdrawal"), 11u);
}

// A node that changes its key: the next request aggregates the new one.
TEST_F(RepositoryTest, AReKeyedNodeGivesTheNewAggregateAtTheNextRequest) {
  Node a;
  // Atomic because the test changes the key between requests while the node's handler reads it.
  std::atomic<std::uint64_t> k{3};
  a.on([&](const std::string&, const auto&) { return Reply::json(sign_reply(key_text(k.load()), sig_text(2), 1)); });
  auto repo = repository();
  // The sequence covers an unchanged key, a change and a return to the earlier key, so an
  // aggregate kept from a previous request would show up in one of the steps. The signature can
  // stay the same throughout: a lone answer has no others to disagree with.
  for (std::uint64_t key : {3, 3, 8, 3}) {
    k = key;
    auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution({a.address()}, account(),
                                                                               IntentExecutionRequestType::Swap));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(key)));
  }
}

// The leaf index tells which node's proof was taken: 1, 2 or 3. The first listed node answers 300
// ms late and still wins, so position in the list decides and not speed.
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

// Node clients outlive requests: request after request, each node is reached over the one
// connection kept alive.
TEST_F(RepositoryTest, RequestsReuseTheNodesConnections) {
  Node a, b;
  for (Node* n : {&a, &b}) {
    n->on([](const std::string& m, const auto&) {
      if (m == "getBlsMerkleProof") return Reply::json(proof_reply(0, {}, 1));
      return Reply::json(sign_reply(key_text(2), sig_text(3), 4));
    });
  }
  auto repo = repository();
  // Connections that are open but not idle, meaning those with a call still in progress.
  auto busy_connections = [this] {
    const auto s = transport_.http->connection_stats();
    return s.open - s.idle;
  };
  const std::size_t busy_before = busy_connections();
  for (int i = 0; i < 5; ++i) {
    auto signatures = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
        {a.address(), b.address()}, account(), IntentExecutionRequestType::Swap));
    ASSERT_TRUE(signatures);
    auto proof = loop_.run(repo.get_bls_merkle_proof({a.address(), b.address()}, signatures->aggregates.pubkey));
    ASSERT_TRUE(proof) << proof.error().to_string();
    // The result can be known before every connection has gone back to idle. Starting the next
    // round too early could open a second connection to a node, and the check for one accepted
    // connection would fail for the wrong reason.
    loop_.run_until([&] { return busy_connections() == busy_before; }, 5s);
  }
  // Five rounds with one signature call and one proof call each.
  EXPECT_EQ(a.server->request_count(), 10u);
  EXPECT_EQ(b.server->request_count(), 5u);  // a answers every proof alone
  EXPECT_EQ(a.server->accepted_connections(), 1u);
  EXPECT_EQ(b.server->accepted_connections(), 1u);
  // A node that leaves the list has its client dropped and its connection closed.
  repo.retain_nodes({a.address()});
  EXPECT_EQ(repo.node_clients().size(), 1u);
  // The node sees the close only after the loop has run, so the check waits for it with a limit of
  // 5 s.
  loop_.run_until([&] { return b.server->open_connections() == 0; }, 5s);
  EXPECT_EQ(b.server->open_connections(), 0u);
  EXPECT_EQ(a.server->open_connections(), 1u);
}

// The proof round returns as soon as the first success in list order is known, without
// waiting for a later node that does not answer.
TEST_F(RepositoryTest, MerkleProofDoesNotWaitForASilentLaterNode) {
  // The order is failure, success, silence. The result is settled once the first node's error
  // arrives after 100 ms, because the second node's proof is then the first success in the list.
  Node first_fails, answers, silent;
  first_fails.on([](const std::string&, const auto&) {
    auto r = Reply::json(error_reply("no proof here"));
    r.delay = 100ms;
    return r;
  });
  answers.on([](const std::string&, const auto&) { return Reply::json(proof_reply(4, {"x"}, 5)); });
  silent.on([](const std::string&, const auto&) {
    auto r = Reply::json(proof_reply(9, {}, 5));
    r.delay = 20s;
    return r;
  });
  configured_.on([](const std::string&, const auto&) { return Reply::json(proof_reply(7, {}, 5)); });
  auto repo = repository();
  const auto start = std::chrono::steady_clock::now();
  auto r = loop_.run(repo.get_bls_merkle_proof({first_fails.address(), answers.address(), silent.address()},
                                               bls::BlsPubkey{}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->leaf_index, 4u);  // not the configured node's, though it answered first
  // The bound lies far above the 100 ms really needed and well below the silent node's 20 s, so a
  // slow machine passes but waiting for that node does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The per-node limit drops a silent signer instead of waiting the default 30 s.
TEST_F(RepositoryTest, TheNodeCallTimeoutBoundsASilentSigner) {
  Node honest, silent;
  honest.signer(2, 3, 1);
  silent.on([](const std::string&, const auto&) {
    auto r = Reply::json(sign_reply(key_text(5), sig_text(5), 1));
    r.delay = 20s;
    return r;
  });
  // Built directly because the fixture's helper fixes the limit at 30 s, which would outlast the
  // node's 20 s delay.
  BlsSignatureRepository repo(KorvaxRpcClient(configured_.server->url()), configured_.server->url(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto r = loop_.run(repo.get_request_signatures_from_vantors_for_execution(
      {honest.address(), silent.address()}, account(), IntentExecutionRequestType::Swap));
  ASSERT_TRUE(r) << r.error().to_string();
  // Only the honest key 2 is in the aggregate. The timed-out node counts as failed, and one valid
  // answer ends the collection without a retry.
  EXPECT_EQ(r->aggregates.pubkey.bytes, bn254::g2_encode_compressed(key_point(2)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Counts the node failures the flows report.
struct FailureCount final : korvax::FlowObserver {
  std::atomic<int> failures{0};
  void on_signature_attempts(IntentExecutionRequestType, std::uint32_t) noexcept override {}
  void on_max_retries(IntentExecutionRequestType) noexcept override {}
  void on_aggregation_failed(std::string_view) noexcept override {}
  void on_node_failure(std::string_view, korvax::NodeFailure) noexcept override { ++failures; }
};

// When the caller cancels (its client left), the calls in progress end at once, no retry
// round starts, the operation returns Cancelled, and nothing more is logged or blamed on a
// node: between the rounds, and while the nodes take their time.
TEST_F(RepositoryTest, ACancelledCollectionMakesNoMoreCalls) {
  // With no delay the nodes fail at once, so during the 700 ms wait the collection spends its time
  // in the 300 ms pauses. With 20 s the first calls are still open when the cancellation arrives.
  const struct Case {
    const char* name;
    std::chrono::milliseconds node_delay;
  } cases[] = {
      {"cancelled between retry rounds (the nodes fail at once)", 0ms},
      {"cancelled while the calls are in progress", 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    Node a, b;
    for (Node* n : {&a, &b}) {
      n->on([&c](const std::string&, const auto&) {
        auto r = Reply::json(error_reply("down"));
        r.delay = c.node_delay;
        return r;
      });
    }
    auto counting = std::make_shared<FailureCount>();
    FailureCount& observer = *counting;
    auto repo = repository(counting);
    boost::asio::cancellation_signal cancel;
    // Empty means that the operation is still running; a value means that it has ended, whether
    // with signatures or with an error. The two checks around the cancellation depend on this
    // difference.
    std::optional<korvax::KorvaxResult<korvax::ExecutionSignatures>> result;
    // The slot is bound to the completion handler, which is how co_spawn connects the signal to
    // the coroutine. Nothing runs until the loop does, and the handler then stores the outcome in
    // result.
    boost::asio::co_spawn(loop_.io,
                          repo.get_request_signatures_from_vantors_for_execution({a.address(), b.address()}, account(),
                                                                                 IntentExecutionRequestType::Swap),
                          boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto r) {
                            result = std::move(r);
                          }));
    // A condition that never holds just runs the loop for the whole 700 ms.
    loop_.run_until([] { return false; }, 700ms);
    ASSERT_FALSE(result);
    // Coroutines started with co_spawn react to terminal cancellation by default; the weaker types
    // have to be enabled by the coroutine itself.
    cancel.emit(boost::asio::cancellation_type::terminal);
    loop_.run_until([&] { return result.has_value(); }, 5s);
    ASSERT_TRUE(result) << "the collection did not end after the cancellation";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind(), KorvaxError::Kind::Cancelled);
    // Calls, failures and warnings are noted after the operation has ended and compared again
    // after another 700 ms, so work left running in the background would be noticed.
    const std::size_t calls = a.calls("signCrossChainSwap") + b.calls("signCrossChainSwap");
    const int failures = observer.failures;
    const std::size_t warnings = lines_at(logging::Level::Warn).size();
    loop_.run_until([] { return false; }, 700ms);  // two retry rounds would have come
    EXPECT_EQ(a.calls("signCrossChainSwap") + b.calls("signCrossChainSwap"), calls);
    EXPECT_EQ(observer.failures, failures) << "a cancelled call is not the node's failure";
    EXPECT_EQ(lines_at(logging::Level::Warn).size(), warnings);
    EXPECT_TRUE(lines_at(logging::Level::Error).empty());
  }
}

// When every node fails, the text comes from the configured node, here with its own code -32602,
// and the listed node's "a has none" does not appear. The second request has an empty list, so a
// stays at one call while the configured node reaches two.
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
