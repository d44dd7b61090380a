/*
 * Checks the OpenAPI document against a hand-written contract, the record schemas against the JSON
 * that the record writers emit, and the replies of the Swagger UI file server. The document tests
 * start from the serialised text and parse it back, so they judge what a client would read and not
 * the value in memory. A recursive comparison walks the served and expected trees together and
 * names the place of a mismatch. The last test ties the UI to the same text, byte for byte, so the
 * contract checks hold for the document the UI hands out too.
 */
#include "service/openapi.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "api/records.hpp"

namespace service {
namespace {

namespace json = boost::json;

// The published contract, written out by hand.
constexpr std::string_view kExpected = R"json({
 "openapi": "3.0.3",
 "info": {
  "title": "Signature Service API",
  "description": "API for retrieving BLS signatures and merkle proofs with automatic epoch polling",
  "license": {"name": ""},
  "version": "1.0.0"
 },
 "paths": {
  "/health": {"get": {
   "tags": ["Health"], "operationId": "health",
   "responses": {"200": {"description": "Service is healthy",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/HealthResponse"}}}}}}},
  "/intent-signature": {"get": {
   "tags": ["Signatures"], "operationId": "get_signature",
   "parameters": [
    {"name": "request_pda", "in": "query", "description": "Base58-encoded Program Derived Address",
     "required": true, "schema": {"type": "string"}},
    {"name": "request_type", "in": "query", "description": "Type of intent execution request",
     "required": true, "schema": {"$ref": "#/components/schemas/IntentExecutionRequestType"}}],
   "responses": {
    "200": {"description": "Successfully retrieved signature",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/SignatureResponse"}}}},
    "500": {"description": "Internal server error",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
    "503": {"description": "Service overloaded: too many signing requests in progress; retry after the Retry-After seconds",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}}}}},
  "/merkle-root-update-signature": {"get": {
   "tags": ["Merkle Root"], "operationId": "get_merkle_root",
   "responses": {
    "200": {"description": "Successfully retrieved merkle root state",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/MerkleRootResponse"}}}},
    "500": {"description": "Internal server error",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}},
    "503": {"description": "Service overloaded: too many signing requests in progress; retry after the Retry-After seconds",
     "content": {"application/json": {"schema": {"$ref": "#/components/schemas/ErrorResponse"}}}}}}}
 },
 "components": {"schemas": {
  "ErrorResponse": {"type": "object", "required": ["error"],
   "properties": {"error": {"type": "string"}}},
  "HealthResponse": {"type": "object", "required": ["status", "service"],
   "properties": {"service": {"type": "string"}, "status": {"type": "string"}}},
  "IntentExecutionRequestType": {"type": "string", "enum": ["Withdrawal", "Swap", "RequestInvalidation"]},
  "MerkleRootResponse": {"type": "object",
   "required": ["latest_korvax_epoch", "bls_merkle_root", "leaf_index", "merkle_proof_hashes",
                "aggregated_pubkey", "aggregated_signature", "bump", "evm_expanded_pubkey",
                "evm_expanded_signature"],
   "properties": {
    "aggregated_pubkey": {"type": "string"},
    "aggregated_signature": {"type": "string"},
    "bls_merkle_root": {"type": "string"},
    "bump": {"type": "integer", "format": "int32", "minimum": 0.0},
    "evm_expanded_pubkey": {"type": "string", "description": "EVM-specific aggregated pubkey encoded in base58"},
    "evm_expanded_signature": {"type": "string", "description": "EVM-specific aggregated signature encoded in base58"},
    "latest_korvax_epoch": {"type": "integer", "format": "int64", "minimum": 0.0},
    "leaf_index": {"type": "integer", "format": "int32", "minimum": 0.0},
    "merkle_proof_hashes": {"type": "array", "items": {"type": "string"}}}},
  "SignatureQueryParams": {"type": "object", "required": ["request_pda", "request_type"],
   "properties": {"request_pda": {"type": "string"},
                  "request_type": {"$ref": "#/components/schemas/IntentExecutionRequestType"}}},
  "SignatureResponse": {"type": "object",
   "required": ["aggregated_signature", "aggregated_pubkey", "bump", "evm_expanded_pubkey",
                "evm_expanded_signature"],
   "properties": {
    "aggregated_pubkey": {"type": "string", "description": "The aggregated BLS public key encoded in base58"},
    "aggregated_signature": {"type": "string", "description": "The aggregated BLS signature encoded in base58"},
    "bump": {"type": "integer", "format": "int32", "description": "The bump seed used for PDA derivation", "minimum": 0.0},
    "current_epoch": {"type": "integer", "format": "int64",
     "description": "The current Korvax consensus epoch used for this signature request\nThis epoch is automatically determined by the background polling service",
     "nullable": true, "minimum": 0.0},
    "evm_expanded_pubkey": {"type": "string", "description": "EVM-specific expanded pubkey (128 bytes) encoded in base58"},
    "evm_expanded_signature": {"type": "string", "description": "EVM-specific expanded signature (64 bytes) encoded in base58"},
    "merkle_proof": {"type": "object", "description": "Optional merkle proof for the BLS public key", "nullable": true}}}
 }},
 "tags": [
  {"name": "Health", "description": "Health check endpoints"},
  {"name": "Signatures", "description": "BLS signature operations"},
  {"name": "Merkle Root", "description": "Merkle root state operations"}]
})json";

// Equal values with object members in the same order, reported by JSON path.
void expect_same_in_order(const json::value& got, const json::value& want, const std::string& path) {
  // Numbers form one class here, whether parsed as double, int64 or uint64: both sides must be
  // numeric or neither. That keeps the number branch below from converting a string or an object.
  // A failed ASSERT returns from this call only, so the caller still goes on to the next sibling
  // and one run can report several mismatches.
  ASSERT_EQ(got.kind() == json::kind::double_ || got.kind() == json::kind::int64 ||
                got.kind() == json::kind::uint64,
            want.kind() == json::kind::double_ || want.kind() == json::kind::int64 ||
                want.kind() == json::kind::uint64)
      << path;
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << path;
    const auto& g = got.get_object();
    const auto& w = want.get_object();
    // Comparing two JSON objects with == ignores member order, so the keys are collected in
    // iteration order, which after parsing is document order, and compared as lists.
    std::vector<std::string> gk, wk;
    for (const auto& kv : g) gk.emplace_back(kv.key());
    for (const auto& kv : w) wk.emplace_back(kv.key());
    // Must stop here on a difference: g.at() below throws for a key the served object lacks.
    ASSERT_EQ(gk, wk) << "member order at " << path;
    // The path is a label for messages, not an escaped JSON pointer: a key that itself starts with
    // a slash gives two in a row, as in "/paths//health/get".
    for (const auto& kv : w) expect_same_in_order(g.at(kv.key()), kv.value(), path + "/" + std::string(kv.key()));
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << path;
    // Equal sizes are needed before the loop, which indexes both arrays up to the expected size.
    ASSERT_EQ(got.get_array().size(), want.get_array().size()) << path;
    for (std::size_t i = 0; i < want.get_array().size(); ++i)
      expect_same_in_order(got.get_array()[i], want.get_array()[i], path + "/" + std::to_string(i));
  } else if (want.is_number()) {
    // Compared by value, so 0 and 0.0 are equal here; the spelling is left to the text test below.
    EXPECT_EQ(got.to_number<double>(), want.to_number<double>()) << path;
  } else {
    // Strings, booleans and null. An object or array served in place of one of them passes the
    // numeric check above and fails here.
    EXPECT_EQ(got, want) << path;
  }
}

TEST(OpenApi, DocumentMatchesTheContractMemberByMember) {
  auto served = json::parse(serialize_document(openapi_document()));
  expect_same_in_order(served, json::parse(kExpected), "");
}

TEST(OpenApi, TextDetailsOfTheCompactForm) {
  auto text = serialize_document(openapi_document());
  // Compact: the same as a plain re-serialisation, apart from how 0.0 is spelled.
  auto plain = json::serialize(json::parse(text));
  // Boost.JSON writes a double zero as 0E0. Each pass replaces one occurrence, and as the
  // replacement does not contain the searched text the loop ends when none is left.
  for (std::size_t p; (p = plain.find("0E0")) != std::string::npos;) plain.replace(p, 3, "0.0");
  EXPECT_EQ(text, plain);
  EXPECT_NE(text.find(R"("minimum":0.0)"), std::string::npos);
  // The character after the zero is part of the search, a comma here and a brace in the next line,
  // so that "minimum":0.0 does not match and only an integer zero does.
  EXPECT_EQ(text.find(R"("minimum":0,)"), std::string::npos);
  EXPECT_EQ(text.find(R"("minimum":0})"), std::string::npos);
  // Parsing must turn the escape in the description into one real newline. Were the backslash
  // escaped twice, the text would hold a backslash and an n, and the count would be 0.
  auto epoch_doc = json::parse(text).at_pointer("/components/schemas/SignatureResponse/properties/current_epoch/description").as_string();
  EXPECT_EQ(std::count(epoch_doc.begin(), epoch_doc.end(), '\n'), 1);
}

// Each record's JSON writer and its schema come from one description; a key that one has and
// the other lacks fails here.
template <class Record>
void expect_schema_covers(const Record& sample) {
  // Only the top-level keys of the written object are compared; the members of a nested record are
  // not looked at.
  auto body = json::parse(api::to_json(sample)).as_object();
  auto schema = record_schema_by_name(api::Describe<Record>::name);
  const auto& props = schema.at("properties").as_object();
  std::vector<std::string> written, documented, required, non_null;
  for (const auto& kv : body) {
    written.emplace_back(kv.key());
    if (!kv.value().is_null()) non_null.emplace_back(kv.key());
  }
  for (const auto& kv : props) documented.emplace_back(kv.key());
  for (const auto& r : schema.at("required").as_array()) required.emplace_back(r.as_string());
  // Only the written keys are sorted, so the comparison also demands that the schema lists its
  // properties alphabetically. HealthResponse writes status, service; sorted, that is service,
  // status, the order in its schema.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, documented) << api::Describe<Record>::name;
  for (const auto& kv : props) {
    bool nullable = kv.value().as_object().contains("nullable");
    bool in_required = std::count(required.begin(), required.end(), std::string(kv.key())) == 1;
    // A property must be either nullable or required, never both and never neither. In
    // SignatureResponse, current_epoch is nullable and not required (true, false), while bump is
    // required and not nullable (false, true).
    EXPECT_NE(nullable, in_required) << api::Describe<Record>::name << "." << kv.key();
  }
}

TEST(OpenApi, SchemasCoverEveryKeyTheWritersProduce) {
  // The optional proof and epoch are both filled in, so the result does not depend on how the
  // writer treats an absent value.
  expect_schema_covers(api::SignatureResponse{"s", "k", 1, api::BlsMerkleProofResponse{1, {"h"}, 2}, 3, "e", "f"});
  expect_schema_covers(api::MerkleRootResponse{1, "r", 2, {"h"}, "k", "s", 3, "e", "f"});
  expect_schema_covers(api::HealthResponse{"ok", "signature-service"});
  expect_schema_covers(api::ErrorResponse{"x"});
}

TEST(SwaggerUi, FilesAndInitializer) {
  auto ui = configure_swagger();
  struct Case {
    std::string rest;
    unsigned status;
    std::string content_type;
  };
  // The empty name stands for the index page. The last two rows end in the name of a file that
  // exists, yet must give 404: a name with a directory part is not cut down to its last component.
  const Case cases[] = {
      {"", 200, "text/html; charset=utf-8"},
      {"index.html", 200, "text/html; charset=utf-8"},
      {"swagger-ui-bundle.js", 200, "text/javascript; charset=utf-8"},
      {"swagger-ui.css", 200, "text/css; charset=utf-8"},
      {"favicon-32x32.png", 200, "image/png"},
      {"swagger-initializer.js", 200, "text/javascript; charset=utf-8"},
      {"missing.js", 404, ""},
      {"../index.html", 404, ""},
      {"sub/index.html", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = ui.file(c.rest);
    EXPECT_EQ(r.status, c.status) << c.rest;
    EXPECT_EQ(r.content_type, c.content_type) << c.rest;
    // A payload must be present exactly when the status is 200, so a 404 has neither body nor
    // content type.
    EXPECT_EQ(r.payload().empty(), c.status != 200) << c.rest;
  }
  auto index = ui.file("");
  EXPECT_NE(index.payload().find("swagger-initializer.js"), std::string_view::npos);
  // Copied while the temporary reply is still alive, so the searches below do not depend on what
  // payload() refers to.
  auto init = std::string(ui.file("swagger-initializer.js").payload());
  for (const char* needle : {"url: \"/api-docs/openapi.json\"", "dom_id: '#swagger-ui'",
                             "deepLinking: true", "layout: \"StandaloneLayout\""})
    EXPECT_NE(init.find(needle), std::string::npos) << needle;
  // The initializer shipped with Swagger UI points at the public Petstore sample; no trace of that
  // may remain beside the service's own URL.
  EXPECT_EQ(init.find("petstore"), std::string::npos);
  auto doc = ui.document();
  EXPECT_EQ(doc.content_type, "application/json");
  EXPECT_EQ(doc.body, serialize_document(openapi_document()));
}

}  // namespace
}  // namespace service
