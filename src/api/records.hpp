// Every record that crosses the HTTP API, each described once: the description drives the
// JSON writer here and the OpenAPI schema, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/json_writer.hpp"
#include "api/traits.hpp"

namespace api {

// Declaration order is also the order of the OpenAPI enum and of error texts.
enum class IntentExecutionRequestType : std::uint8_t { Withdrawal, Swap, RequestInvalidation };

// Parsing and the "unknown variant" text both walk this list, so a new enumerator must be added
// here as well as in to_string; otherwise its text is rejected on input.
inline constexpr IntentExecutionRequestType kAllRequestTypes[] = {
    IntentExecutionRequestType::Withdrawal, IntentExecutionRequestType::Swap,
    IntentExecutionRequestType::RequestInvalidation};

// "Withdrawal", "Swap", "RequestInvalidation".
std::string_view to_string(IntentExecutionRequestType t) noexcept;
// Exact, case-sensitive match of the text form.
std::optional<IntentExecutionRequestType> parse_request_type(std::string_view s) noexcept;

// Filled by decode_signature_query once both keys have been seen. There request_pda is only
// percent-decoded and made valid UTF-8; nothing in that step checks that it is Base58.
struct SignatureQueryParams {
  std::string request_pda;
  IntentExecutionRequestType request_type{};
};

// A node's merkle proof, passed through unchanged.
struct BlsMerkleProofResponse {
  std::uint64_t leaf_index = 0;
  std::vector<std::string> proof_hashes;
  std::uint64_t epoch = 0;
  bool operator==(const BlsMerkleProofResponse&) const = default;
};

// The JSON layout comes from Describe<SignatureResponse>, not from this struct: a member added
// here without a field entry there compiles but is missing from the output.
struct SignatureResponse {
  std::string aggregated_signature;
  std::string aggregated_pubkey;
  std::uint8_t bump = 0;
  // When empty, the key is still written, with null as its value, so clients see the same set of
  // keys either way.
  std::optional<BlsMerkleProofResponse> merkle_proof;
  std::optional<std::uint64_t> current_epoch;
  std::string evm_expanded_pubkey;
  std::string evm_expanded_signature;
};

struct MerkleRootResponse {
  std::uint64_t latest_korvax_epoch = 0;
  std::string bls_merkle_root;
  std::uint32_t leaf_index = 0;
  std::vector<std::string> merkle_proof_hashes;
  std::string aggregated_pubkey;
  std::string aggregated_signature;
  std::uint8_t bump = 0;
  std::string evm_expanded_pubkey;
  std::string evm_expanded_signature;
};

struct HealthResponse {
  std::string status;
  std::string service;
};

struct ErrorResponse {
  std::string error;
};

// One member of a record: its JSON key, where it lives, and its documentation text
// (empty when the member is undocumented).
template <class Record, class Member>
struct Field {
  using record_type = Record;
  using member_type = Member;
  // Written between quotes as it stands, without escaping, so a key must not hold quotes,
  // backslashes or control characters. The view does not own its text; the string literals used
  // below live for the whole program.
  std::string_view key;
  // A pointer to member rather than a value, so one constexpr table serves all instances: the
  // writer applies it to a record with v.*(f.member).
  Member Record::*member;
  std::string_view description;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      std::string_view description = {}) {
  return {key, member, description};
}

// Specialised for every record: `name` and `fields` (in JSON key order).
template <class T>
struct Describe;

template <>
struct Describe<SignatureQueryParams> {
  static constexpr std::string_view name = "SignatureQueryParams";
  // decode_signature_query compares against its own literals for these two keys, so renaming one
  // here requires the same change there.
  static constexpr auto fields = std::tuple{
      field("request_pda", &SignatureQueryParams::request_pda),
      field("request_type", &SignatureQueryParams::request_type)};
};

// Documentation of the parameters in the OpenAPI operation (not of the schema).
inline constexpr std::string_view kRequestPdaDoc = "Base58-encoded Program Derived Address";
inline constexpr std::string_view kRequestTypeDoc = "Type of intent execution request";

template <>
struct Describe<BlsMerkleProofResponse> {
  static constexpr std::string_view name = "BlsMerkleProofResponse";
  static constexpr auto fields = std::tuple{
      field("leaf_index", &BlsMerkleProofResponse::leaf_index),
      field("proof_hashes", &BlsMerkleProofResponse::proof_hashes),
      field("epoch", &BlsMerkleProofResponse::epoch)};
};

template <>
struct Describe<SignatureResponse> {
  using R = SignatureResponse;
  static constexpr std::string_view name = "SignatureResponse";
  // This order decides the order of the keys in the JSON text; moving members within the struct
  // does not change it.
  static constexpr auto fields = std::tuple{
      field("aggregated_signature", &R::aggregated_signature,
            "The aggregated BLS signature encoded in base58"),
      field("aggregated_pubkey", &R::aggregated_pubkey,
            "The aggregated BLS public key encoded in base58"),
      field("bump", &R::bump, "The bump seed used for PDA derivation"),
      field("merkle_proof", &R::merkle_proof, "Optional merkle proof for the BLS public key"),
      field("current_epoch", &R::current_epoch,
            "The current Korvax consensus epoch used for this signature request\n"
            "This epoch is automatically determined by the background polling service"),
      field("evm_expanded_pubkey", &R::evm_expanded_pubkey,
            "EVM-specific expanded pubkey (128 bytes) encoded in base58"),
      field("evm_expanded_signature", &R::evm_expanded_signature,
            "EVM-specific expanded signature (64 bytes) encoded in base58")};
};

template <>
struct Describe<MerkleRootResponse> {
  using R = MerkleRootResponse;
  static constexpr std::string_view name = "MerkleRootResponse";
  static constexpr auto fields = std::tuple{
      field("latest_korvax_epoch", &R::latest_korvax_epoch),
      field("bls_merkle_root", &R::bls_merkle_root),
      field("leaf_index", &R::leaf_index),
      field("merkle_proof_hashes", &R::merkle_proof_hashes),
      field("aggregated_pubkey", &R::aggregated_pubkey),
      field("aggregated_signature", &R::aggregated_signature),
      field("bump", &R::bump),
      field("evm_expanded_pubkey", &R::evm_expanded_pubkey,
            "EVM-specific aggregated pubkey encoded in base58"),
      field("evm_expanded_signature", &R::evm_expanded_signature,
            "EVM-specific aggregated signature encoded in base58")};
};

template <>
struct Describe<HealthResponse> {
  static constexpr std::string_view name = "HealthResponse";
  static constexpr auto fields = std::tuple{field("status", &HealthResponse::status),
                                            field("service", &HealthResponse::service)};
};

template <>
struct Describe<ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields = std::tuple{field("error", &ErrorResponse::error)};
};

// Satisfied once Describe<T> is specialised with fields. The primary template is only declared, so
// for other types the expression is ill-formed and the concept is false rather than a compile
// error.
template <class T>
concept DescribedRecord = requires { Describe<T>::fields; };


// ---- writer -------------------------------------------------------------------------

template <class T>
void write_json(std::string& out, const T& v);

// The branch is chosen at compile time from the static type, and only that branch is instantiated.
// Optionals and records call back into this template, so a SignatureResponse with a merkle proof
// nests one object in another through the same buffer.
template <class T>
void write_json(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    json::append_string(out, v);
  } else if constexpr (std::is_same_v<T, IntentExecutionRequestType>) {
    json::append_string(out, to_string(v));
  } else if constexpr (std::is_unsigned_v<T>) {
    // Numbers pass through a 64-bit parameter, so a std::uint8_t bump of 254 is written as 254 and
    // not as a character. Signed integers match no branch and stop at the static_assert below.
    json::append_uint(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_json(out, *v);
    else
      out.append("null");
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      json::append_string(out, v[i]);
    }
    out.push_back(']');
  } else {
    // Evaluated only for types that no branch above takes, so a record with an unsupported member
    // type fails to compile with this text.
    static_assert(DescribedRecord<T>, "no JSON form for this type");
    out.push_back('{');
    bool first = true;
    // The comma fold runs left to right over the fields, which keeps the table's order and clears
    // first after the opening key. A HealthResponse holding a and b yields
    // {"status":"a","service":"b"}.
    std::apply(
        [&](const auto&... f) {
          ((out.append(first ? "\"" : ",\""), first = false, out.append(f.key),
            out.append("\":"), write_json(out, v.*(f.member))),
           ...);
        },
        Describe<T>::fields);
    out.push_back('}');
  }
}

// The record as one compact JSON object.
template <DescribedRecord T>
std::string to_json(const T& record) {
  std::string out;
  out.reserve(256);
  write_json(out, record);
  return out;
}

}  // namespace api
