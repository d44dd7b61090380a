// Command line, fault settings and the fault draw.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "devnet/faults.hpp"
#include "devnet/options.hpp"

namespace {

using devnet::ParsedArgs;

// For a Run or Help row error_part stays empty and is not looked at; for an Error row it is a
// piece of the message that must appear.
struct ArgsCase {
  std::vector<std::string> args;
  ParsedArgs::Outcome outcome;
  std::string error_part;  // for errors
};

// Most rows rely on the default of 4 signers, numbered 0 to 3, which is why '4:error=1' names a
// bad node. Ports run on from --port, one for the configured node and one per signer, so 65534
// with 4 signers would need 65538. Repeated --fault options add up on a node: error=0.7 and then
// close=0.7 on node 0 make 1.4, more than 1. They also apply in order, so setting offset_pair on
// all four signers and then clearing signer 1 leaves three, an odd number.
TEST(DevnetOptions, ParsesOrRejectsWithAReason) {
  const ArgsCase cases[] = {
      {{}, ParsedArgs::Outcome::Run, ""},
      {{"--help"}, ParsedArgs::Outcome::Help, ""},
      {{"--signers", "9", "-h"}, ParsedArgs::Outcome::Help, ""},
      {{"--signers", "1000", "--port", "40000", "--seed", "18446744073709551615"}, ParsedArgs::Outcome::Run, ""},
      {{"--signers=3", "--quorum=3", "--epoch-seconds", "0.5", "--threads", "1"}, ParsedArgs::Outcome::Run, ""},
      {{"--fault", "configured:latency=5-10,methods=getEpochInfo+getClusterNodes", "--fault", "0-2:error=0.5"},
       ParsedArgs::Outcome::Run, ""},
      {{"--signers", "0"}, ParsedArgs::Outcome::Error, "--signers"},
      {{"--signers", "10001"}, ParsedArgs::Outcome::Error, "--signers"},
      {{"--signers"}, ParsedArgs::Outcome::Error, "needs a value"},
      {{"--port", "65536"}, ParsedArgs::Outcome::Error, "--port"},
      {{"--port", "65534", "--signers", "4"}, ParsedArgs::Outcome::Error, "exceed 65535"},
      {{"--quorum", "5"}, ParsedArgs::Outcome::Error, "more than the 4 signers"},
      {{"--epoch-seconds", "0"}, ParsedArgs::Outcome::Error, "--epoch-seconds"},
      {{"--epoch-seconds", "1s"}, ParsedArgs::Outcome::Error, "--epoch-seconds"},
      {{"--seed", "-1"}, ParsedArgs::Outcome::Error, "--seed"},
      {{"--threads", "0"}, ParsedArgs::Outcome::Error, "--threads"},
      {{"--verbose"}, ParsedArgs::Outcome::Error, "unknown option '--verbose'"},
      {{"4"}, ParsedArgs::Outcome::Error, "unknown option"},
      {{"--fault", "error=1"}, ParsedArgs::Outcome::Error, "NODE:SETTINGS"},
      {{"--fault", "4:error=1"}, ParsedArgs::Outcome::Error, "bad node '4'"},
      {{"--fault", "0:eror=1"}, ParsedArgs::Outcome::Error, "unknown fault key 'eror'"},
      {{"--fault", "0:error=0.7", "--fault", "0:close=0.7"}, ParsedArgs::Outcome::Error, "more than 1"},
      {{"--fault", "signers:error=0.7", "--fault", "0:hostile=non_subgroup"}, ParsedArgs::Outcome::Run, ""},
      {{"--fault", "0:hostile=offcurve"}, ParsedArgs::Outcome::Error, "unknown hostile mode 'offcurve' (none, off_curve,"},
      // offset_pair pairs signers up, so it is checked once every --fault is applied.
      {{"--fault", "0:hostile=offset_pair", "--fault", "3:hostile=offset_pair"}, ParsedArgs::Outcome::Run, ""},
      {{"--fault", "0-2:hostile=offset_pair"}, ParsedArgs::Outcome::Error, "even number of signers (3 set)"},
      {{"--fault", "signers:hostile=offset_pair", "--fault", "1:none"}, ParsedArgs::Outcome::Error, "even number"},
      {{"--fault", "configured:hostile=offset_pair"}, ParsedArgs::Outcome::Run, ""},
      {{"--fault", "0-1:hostile=second_message,hostile_share=0.5"}, ParsedArgs::Outcome::Run, ""},
      {{"--close-after-reply", "--signers", "2"}, ParsedArgs::Outcome::Run, ""},
      {{"--close-after-reply=1"}, ParsedArgs::Outcome::Error, "takes no value"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The joined arguments identify the row when an expectation fails, since the table has no case
    // names.
    for (const auto& a : c.args) shown += a + " ";
    const auto r = devnet::parse_args(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << shown << "-> " << r.error;
    if (c.outcome == ParsedArgs::Outcome::Error) {
      // Searching for a part ties the row to the reason for the refusal, so a command line refused
      // for some other reason still fails the test.
      EXPECT_NE(r.error.find(c.error_part), std::string::npos) << shown << "-> " << r.error;
    }
  }
}

// The default options come from an empty command line. Port 0 means that no fixed port layout was
// asked for.
TEST(DevnetOptions, DefaultsAndDerivedQuorum) {
  const auto r = devnet::parse_args({});
  EXPECT_EQ(r.options.signers, 4u);
  EXPECT_EQ(r.options.port, 0);
  EXPECT_EQ(r.options.epoch_seconds, 60);
  // The pairs fit 2n/3 rounded down, plus 1, so a quorum is more than two thirds of the signers: 4
  // gives 2 + 1 = 3, 6 gives 4 + 1 = 5 and 1000 gives 666 + 1 = 667.
  for (auto [n, q] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 2}, {3, 3}, {4, 3}, {6, 5}, {1000, 667}}) {
    EXPECT_EQ(devnet::default_quorum(n), q) << n;
  }
  // An explicit --quorum wins over the derived one, even when it is smaller: the rule above would
  // give 7 for 10 signers.
  EXPECT_EQ(devnet::parse_args({"--signers", "10", "--quorum", "2"}).options.effective_quorum(), 2u);
  EXPECT_FALSE(r.options.close_after_reply);
  EXPECT_TRUE(devnet::parse_args({"--close-after-reply"}).options.close_after_reply);
}

// Here text is the SETTINGS half of a --fault option, without the node, and ok says whether it
// must be accepted on top of the starting settings in the loop.
struct TextCase {
  std::string text;
  bool ok;
};

// Each accepted text is also written out as JSON and read back, so a new setting has to be handled
// by the text reader, the JSON writer and the JSON reader alike.
TEST(DevnetFaults, TextAndJsonSettingsAgree) {
  const TextCase cases[] = {
      {"latency=50", true},          {"latency=10-100", true},      {"latency=100-10", false},
      {"latency=600001", false},     {"error=0.25,rate_limit=0.25", true}, {"error=1.5", false},
      {"error=-0.1", false},         {"error=x", false},            {"status=502", true},
      {"status=404", false},         {"retry_after=", true},        {"retry_after=7", true},
      {"methods=getBlsMerkleProof", true}, {"methods=a b", false},   {"error=0,silent=1", true}, {"silent=1", false},
      {"none", true},                {"close", false},              {"", true},
      {"hostile=off_curve", true},   {"hostile=huge_body,hostile_share=0.25", true}, {"hostile=none", true},
      {"error=1,hostile=x_ge_p", true}, {"hostile=bogus", false},   {"hostile_share=1.5", false},
      {"hostile=", false},           {"hostile=other_message", true}, {"hostile=stolen_signature", true},
      {"hostile=stolen_key", true},  {"hostile=offset_pair", true}, {"hostile=second_message,methods=signCrossChainSwap", true},
      {"hostile=slow_drip,drip_ms=5", true}, {"drip_ms=60000", true}, {"drip_ms=0", false},
      {"drip_ms=60001", false},      {"drip_ms=1.5", false},        {"drip_ms=", false},
  };
  for (const auto& c : cases) {
    devnet::FaultSettings s;
    // The nonzero start makes the limit on the sum visible: 'silent=1' alone would reach 1.5 and
    // is refused, while 'error=0,silent=1' clears the 0.5 and is accepted. The hostile share is
    // not part of that sum, so 'error=1,hostile=x_ge_p' passes.
    s.error = 0.5;
    const auto before = s;
    const auto err = devnet::apply_fault_text(s, c.text);
    // The returned optional holds the error message, so an empty one means success.
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.value_or("");
    if (err) {
      // This matters for 'silent=1', where the value is fine by itself and only the total is
      // wrong: neither the new share nor anything else may stick.
      EXPECT_EQ(s, before) << "failed settings must change nothing: " << c.text;
    }
    if (!err) {
      // The JSON form of the result reads back to the same settings.
      devnet::FaultSettings again;
      // The target starts from the defaults, not from error=0.5, so the JSON has to carry every
      // value that differs from a default. For the empty text that is the 0.5 itself.
      auto back = devnet::apply_fault_json(again, boost::json::parse(devnet::fault_json(s)).as_object());
      EXPECT_FALSE(back) << *back;
      EXPECT_EQ(again, s) << c.text;
    }
  }
  // From here on one object is reused, so each accepted change builds on those before it.
  devnet::FaultSettings s;
  // JSON gives the latency range as an array of minimum and maximum, and retry_after may be a date
  // with a comma in it, the character that separates settings in the text form.
  ASSERT_FALSE(devnet::apply_fault_json(s, boost::json::parse(R"({"latency":[5,9],"http5xx":0.5,"status":500,"retry_after":"Wed, 21 Oct 2015 07:28:00 GMT"})").as_object()));
  EXPECT_EQ(s.latency_min_ms, 5u);
  EXPECT_EQ(s.latency_max_ms, 9u);
  EXPECT_EQ(s.retry_after, "Wed, 21 Oct 2015 07:28:00 GMT");
  // The raw string leaves the \n to the JSON parser, so the value that arrives holds a real line
  // break, and that must be refused.
  EXPECT_TRUE(devnet::apply_fault_json(s, boost::json::parse(R"({"retry_after":"a\nb"})").as_object()));
  // A share has to be a JSON number; the same digits in a string are an error.
  EXPECT_TRUE(devnet::apply_fault_json(s, boost::json::parse(R"({"error":"0.5"})").as_object()));
  ASSERT_FALSE(devnet::apply_fault_json(s, boost::json::parse(R"({"hostile":"zero_key","hostile_share":0.5})").as_object()));
  EXPECT_EQ(s.hostile, devnet::HostileMode::ZeroKey);
  // A JSON null switches the hostile mode off, just as the name 'none' does in text, but a number
  // is no mode at all.
  ASSERT_FALSE(devnet::apply_fault_json(s, boost::json::parse(R"({"hostile":null})").as_object()));
  EXPECT_EQ(s.hostile, devnet::HostileMode::None);
  EXPECT_TRUE(devnet::apply_fault_json(s, boost::json::parse(R"({"hostile":3})").as_object()));
  // The range is the same as in the text form, whole numbers from 1 to 60000. Zero, a fraction, a
  // string and a negative number are each refused.
  for (const char* bad : {R"({"drip_ms":0})", R"({"drip_ms":2.5})", R"({"drip_ms":"5"})", R"({"drip_ms":-1})"}) {
    EXPECT_TRUE(devnet::apply_fault_json(s, boost::json::parse(bad).as_object())) << bad;
  }
  ASSERT_FALSE(devnet::apply_fault_json(s, boost::json::parse(R"({"drip_ms":250})").as_object()));
  EXPECT_EQ(s.drip_ms, 250u);
  // Every mode's name reads back as that mode, and --help lists it.
  for (int m = 0; m <= static_cast<int>(devnet::HostileMode::SecondMessage); ++m) {
    // The cast relies on the modes being numbered without gaps from 0 to SecondMessage. A mode
    // added after SecondMessage is covered only if the loop bound moves with it.
    const auto mode = static_cast<devnet::HostileMode>(m);
    EXPECT_EQ(devnet::hostile_mode_from(devnet::to_string(mode)), mode) << m;
    EXPECT_NE(devnet::usage_text().find(devnet::to_string(mode)), std::string_view::npos) << devnet::to_string(mode);
  }
}

// Two properties are checked in one run: the same seed gives the same sequence of draws, and over
// many draws each kind comes up as often as its share says.
TEST(DevnetFaults, DrawsAreRepeatableAndFollowTheShares) {
  devnet::FaultSettings s;
  ASSERT_FALSE(devnet::apply_fault_text(s, "error=0.2,rate_limit=0.1,silent=0.3,latency=10-20"));
  // Generators a and b share a seed and must stay in step, while c has another seed and must part
  // from them at some point.
  devnet::Prng a(42), b(42), c(43);
  std::map<devnet::FaultKind, int> counts;
  bool differs = false;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    const auto x = devnet::draw_fault(s, a), y = devnet::draw_fault(s, b), z = devnet::draw_fault(s, c);
    // ASSERT stops at the first mismatch; once two sequences are out of step, later draws would
    // only repeat the failure thousands of times.
    ASSERT_EQ(x.kind, y.kind);
    ASSERT_EQ(x.latency_ms, y.latency_ms);
    // Both ends of the latency range are allowed values.
    ASSERT_GE(x.latency_ms, 10u);
    ASSERT_LE(x.latency_ms, 20u);
    differs = differs || x.kind != z.kind;
    ++counts[x.kind];
  }
  EXPECT_TRUE(differs);
  // Expected 4000 / 2000 / 6000 / 8000; a seeded run lands well inside these bounds.
  EXPECT_NEAR(counts[devnet::FaultKind::Error], 4000, 300);
  // For 20000 draws the standard deviations of the four counts are about 57, 42, 65 and 69, so
  // each tolerance is at least five of them wide.
  EXPECT_NEAR(counts[devnet::FaultKind::RateLimit], 2000, 250);
  EXPECT_NEAR(counts[devnet::FaultKind::Silent], 6000, 350);
  EXPECT_NEAR(counts[devnet::FaultKind::None], 8000, 350);
  // Indexing the map creates a zero entry for a kind that was never drawn, so the comparison also
  // works when the key is absent.
  EXPECT_EQ(counts[devnet::FaultKind::Close], 0);
  EXPECT_EQ(counts[devnet::FaultKind::Hostile], 0);
}

// The hostile share splits the requests that draw no failure; a failure always comes first.
TEST(DevnetFaults, HostileAnswersTakeTheirShareOfWhatDoesNotFail) {
  // The expected shares are fractions of all draws. With error=0.5 and hostile_share=0.5, half the
  // draws fail and half of the other half are hostile, which is 0.25 or about 5000 of 20000.
  struct Case {
    std::string text;
    double error, hostile;  // expected shares
  };
  for (const auto& c : {Case{"hostile=zero_key", 0, 1}, Case{"error=0.5,hostile=zero_key,hostile_share=0.5", 0.5, 0.25},
                        Case{"error=1,hostile=zero_key", 1, 0}, Case{"hostile=zero_key,hostile_share=0", 0, 0}}) {
    devnet::FaultSettings s;
    ASSERT_FALSE(devnet::apply_fault_text(s, c.text));
    // Every case gets its own generator with the same seed, so adding or reordering cases does not
    // change the draws of the others.
    devnet::Prng prng(5);
    std::map<devnet::FaultKind, int> counts;
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
      const auto d = devnet::draw_fault(s, prng);
      // The mode is compared only on hostile draws, as the other kinds make no use of it here.
      if (d.kind == devnet::FaultKind::Hostile) {
        ASSERT_EQ(d.hostile, devnet::HostileMode::ZeroKey);
      }
      ++counts[d.kind];
    }
    EXPECT_NEAR(counts[devnet::FaultKind::Error], c.error * kDraws, 350) << c.text;
    EXPECT_NEAR(counts[devnet::FaultKind::Hostile], c.hostile * kDraws, 350) << c.text;
    // A hostile signer sits out root rounds unless its share is zero.
    EXPECT_EQ(s.may_fail_signing(), c.error > 0 || c.hostile > 0) << c.text;
  }
}

// Slot 0 is the configured node and slot k is signer k - 1, the numbering that parse_target also
// returns.
TEST(DevnetFaults, OffsetPairSignsAlternateInIndexOrderOverSigners) {
  std::vector<devnet::FaultSettings> slots(6);  // the configured node and five signers
  for (std::size_t s : {0, 1, 2, 4, 5}) slots[s].hostile = devnet::HostileMode::OffsetPair;
  // The sign flips from one marked signer to the next and skips the unmarked slot 3, so slots 4
  // and 5 get 1 and -1 again. Slot 0 is marked too but gets 0.
  EXPECT_EQ(devnet::offset_signs(slots), (std::vector<std::int8_t>{0, 1, -1, 0, 1, -1}));
  EXPECT_FALSE(devnet::check_slots(slots)) << "the configured node signs nothing and does not count";
  // Marking slot 3 makes five signers, which cannot be paired up, so check_slots must now return
  // an error.
  slots[3].hostile = devnet::HostileMode::OffsetPair;
  EXPECT_TRUE(devnet::check_slots(slots));
}

// Signers are numbered from 0 on the command line but start at slot 1, so '1-2' gives slots 2 and
// 3. Ranges include both ends, and 'all' adds the configured node to the signers.
TEST(DevnetFaults, TargetsNameNodeSlots) {
  std::string err;
  EXPECT_EQ(devnet::parse_target("configured", 3, err), (std::vector<std::size_t>{0}));
  EXPECT_EQ(devnet::parse_target("signers", 3, err), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(devnet::parse_target("all", 2, err), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(devnet::parse_target("1-2", 3, err), (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(devnet::parse_target("0", 3, err), (std::vector<std::size_t>{1}));
  // With 3 signers the highest number is 2, so '3' is out of range; the others are a reversed
  // range, ranges with one end missing, a word and an empty text. An empty list is the sign of
  // failure.
  for (const char* bad : {"3", "2-1", "-1", "x", "", "1-"}) {
    EXPECT_TRUE(devnet::parse_target(bad, 3, err).empty()) << bad;
  }
}

}  // namespace
