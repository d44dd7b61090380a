/*
 * Pins the exact JSON text of the response records, including key order, nulls, integer limits and
 * string escapes, and the text forms of the request types. Whole strings are compared, so
 * reordering or renaming a key fails a test.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(RecordsJson, HealthIsTheFixedBody) {
  EXPECT_EQ(to_json(HealthResponse{"ok", "signature-service"}),
            R"({"status":"ok","service":"signature-service"})");
}

TEST(RecordsJson, SignatureResponseAbsentValuesAreNull) {
  // A bump of 0 is still written as a number; only the two empty optionals become null, and their
  // keys stay present.
  SignatureResponse r{"sig", "key", 0, std::nullopt, std::nullopt, "ek", "es"};
  EXPECT_EQ(to_json(r),
            R"({"aggregated_signature":"sig","aggregated_pubkey":"key","bump":0,)"
            R"("merkle_proof":null,"current_epoch":null,"evm_expanded_pubkey":"ek",)"
            R"("evm_expanded_signature":"es"})");
}

TEST(RecordsJson, SignatureResponseWithProofAndEpoch) {
  // 18446744073709551615 is 2^64 - 1. A detour through a double would round it to 2^64 and change
  // the last digit.
  SignatureResponse r{"s", "k", 255, BlsMerkleProofResponse{18446744073709551615ULL, {"a", "b"}, 7},
                      42, "ek", "es"};
  EXPECT_EQ(to_json(r),
            R"({"aggregated_signature":"s","aggregated_pubkey":"k","bump":255,)"
            R"("merkle_proof":{"leaf_index":18446744073709551615,"proof_hashes":["a","b"],"epoch":7},)"
            R"("current_epoch":42,"evm_expanded_pubkey":"ek","evm_expanded_signature":"es"})");
}

TEST(RecordsJson, MerkleRootResponseKeyOrder) {
  // 4294967295 is 2^32 - 1, which a signed 32-bit conversion would print as -1. An empty hash list
  // is written as [], not null.
  MerkleRootResponse r{9, "root", 4294967295U, {}, "k", "s", 1, "ek", "es"};
  EXPECT_EQ(to_json(r),
            R"({"latest_korvax_epoch":9,"bls_merkle_root":"root","leaf_index":4294967295,)"
            R"("merkle_proof_hashes":[],"aggregated_pubkey":"k","aggregated_signature":"s",)"
            R"("bump":1,"evm_expanded_pubkey":"ek","evm_expanded_signature":"es"})");
}

TEST(RecordsJson, ErrorTextIsEscaped) {
  struct Case {
    std::string text, json;
  };
  // The nul row passes its length, 6, because a plain C string would end at the nul. The last row
  // uses an ordinary literal, as a raw one would keep \xC3 as text; it shows that UTF-8, 0x7F and
  // '/' are not escaped.
  const Case cases[] = {
      {"plain", R"({"error":"plain"})"},
      {"quote \" and \\ back", R"({"error":"quote \" and \\ back"})"},
      {"line\nfeed\ttab\r\b\f", R"({"error":"line\nfeed\ttab\r\b\f"})"},
      {std::string("nul\0x\x1f", 6), R"({"error":"nul\u0000x\u001f"})"},
      {"caf\xC3\xA9 \x7f /", "{\"error\":\"caf\xC3\xA9 \x7f /\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(ErrorResponse{c.text}), c.json) << c.json;
}

TEST(RequestType, TextFormsAreExactAndCaseSensitive) {
  EXPECT_EQ(to_string(IntentExecutionRequestType::Withdrawal), "Withdrawal");
  EXPECT_EQ(to_string(IntentExecutionRequestType::Swap), "Swap");
  EXPECT_EQ(to_string(IntentExecutionRequestType::RequestInvalidation), "RequestInvalidation");
  // Parsing must invert to_string() for each listed type.
  for (auto t : kAllRequestTypes) EXPECT_EQ(parse_request_type(to_string(t)), t);
  for (const char* bad : {"swap", "SWAP", "Swap ", "", "Invalidation"})
    EXPECT_FALSE(parse_request_type(bad)) << bad;
}

}  // namespace
}  // namespace api
