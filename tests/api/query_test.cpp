/*
 * Pins how a query string becomes a request_pda and a request type, which error is reported when
 * several apply, and how decoded bytes that are not UTF-8 are replaced. Each test walks a table of
 * inputs: the first two tests call decode_signature_query(), the last one parse_form(). Error
 * texts are compared whole, so a change of wording fails here.
 */
#include "api/query.hpp"

#include <gtest/gtest.h>

namespace api {
namespace {

constexpr std::string_view kVariants = ", expected one of `Withdrawal`, `Swap`, `RequestInvalidation`";

TEST(SignatureQuery, Decodes) {
  struct Case {
    std::string query, pda;
    IntentExecutionRequestType type;
  };
  // The rows fix these rules: unknown keys are ignored, empty pairs are skipped, a key without '='
  // has an empty value, and only the first '=' splits. Keys are decoded like values, '+' is a
  // space and "%2B" a plus, so "a+b%20c%2B" gives "a b c+". Malformed escapes such as "%zz" stay
  // as written.
  const Case cases[] = {
      {"request_pda=ABC&request_type=Swap", "ABC", IntentExecutionRequestType::Swap},
      {"request_type=Withdrawal&request_pda=ABC", "ABC", IntentExecutionRequestType::Withdrawal},
      {"request_pda=ABC&request_type=Swap&extra=1", "ABC", IntentExecutionRequestType::Swap},
      {"request_pda=&request_type=RequestInvalidation", "",
       IntentExecutionRequestType::RequestInvalidation},
      {"request_pda&request_type=Swap", "", IntentExecutionRequestType::Swap},
      {"&&request_pda=a+b%20c%2B&&request_type=%53wap&", "a b c+", IntentExecutionRequestType::Swap},
      {"request_pda=100%&request_type=Swap", "100%", IntentExecutionRequestType::Swap},
      {"request_pda=%zz%4&request_type=Swap", "%zz%4", IntentExecutionRequestType::Swap},
      {"request_pda=a=b&request_type=Swap", "a=b", IntentExecutionRequestType::Swap},
      {"request%5Fpda=x&request_type=Swap", "x", IntentExecutionRequestType::Swap},
  };
  for (const auto& c : cases) {
    auto r = decode_signature_query(c.query);
    // Ends the test on a failed decode, since the checks below dereference the result.
    ASSERT_TRUE(r) << c.query << " -> " << r.error();
    EXPECT_EQ(r->request_pda, c.pda) << c.query;
    EXPECT_EQ(r->request_type, c.type) << c.query;
  }
}

TEST(SignatureQuery, RejectsWithTheFirstFailureMet) {
  struct Case {
    std::string query, error;
  };
  // Pairs are judged from left to right, and missing keys only after the last pair, with
  // request_pda named before request_type: the empty query lacks both and reports request_pda.
  const Case cases[] = {
      {"", "missing field `request_pda`"},
      {"request_type=Swap", "missing field `request_pda`"},
      {"request_pda=ABC", "missing field `request_type`"},
      {"request_pda=ABC&request_type=swap", "unknown variant `swap`" + std::string(kVariants)},
      {"request_pda=ABC&request_type=", "unknown variant ``" + std::string(kVariants)},
      {"request_pda=A&request_pda=B&request_type=Swap", "duplicate field `request_pda`"},
      {"request_type=Swap&request_pda=A&request_type=Swap", "duplicate field `request_type`"},
      // A failing pair wins over a key that is missing at the end.
      {"request_type=nope", "unknown variant `nope`" + std::string(kVariants)},
      {"request_pda=A&request_pda=B", "duplicate field `request_pda`"},
      // The first failing pair wins over a later one.
      {"request_type=x&request_pda=A&request_pda=B", "unknown variant `x`" + std::string(kVariants)},
      // Once the type is set, a second one is a duplicate even when its value is bad.
      {"request_type=Swap&request_type=bad", "duplicate field `request_type`"},
  };
  for (const auto& c : cases) {
    auto r = decode_signature_query(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error(), c.error) << c.query;
  }
}

TEST(FormDecoding, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  // EF BF BD is U+FFFD in UTF-8. "%FF" can never start a sequence and "%C3" lacks its second byte,
  // so each gives one replacement, while the complete sequences in the first and last rows pass
  // unchanged.
  const Case cases[] = {
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},           // truncated 3-byte sequence: one replacement
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    auto pairs = parse_form("k=" + c.in);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, c.out) << c.in;
  }
}

}  // namespace
}  // namespace api
