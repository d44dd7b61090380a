/*
 * Builds the OpenAPI document as a boost::json tree, renders it to text once and serves that text
 * beside the Swagger UI files. Schemas come from the api::Describe field tuples: record_schema
 * walks a record's fields, describe_type maps each C++ type to SchemaParts, and build turns the
 * parts into JSON. A boost::json object keeps insertion order and write follows it, so the order
 * of the assignments here is the order of the text. SwaggerUi runs the whole chain in its
 * constructor; afterwards its methods only read the two stored strings.
 */
#include "service/openapi.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/json_writer.hpp"
#include "api/records.hpp"
#include "service/swagger_assets.hpp"

namespace service {
namespace {

namespace json = boost::json;
using api::Describe;

// The answer beyond the admission bound (with a Retry-After header).
constexpr std::string_view kOverloadedDoc = "Service overloaded: too many signing requests in progress; retry after the Retry-After seconds";

template <class T>
struct Schema;  // schema of a member type: fills `out` in the fixed member order

// The name must be a key that openapi_document puts under components/schemas, or the pointer leads
// nowhere: "ErrorResponse" gives {"$ref":"#/components/schemas/ErrorResponse"}.
json::object ref(std::string_view name) {
  json::object o;
  o["$ref"] = "#/components/schemas/" + std::string(name);
  return o;
}

// Member order inside a schema: type, format, description, enum, required, properties, items,
// nullable, minimum.
struct SchemaParts {
  // Views, not copies: the text behind them must live until build() copies it into the JSON.
  std::string_view type, format, description;
  // Unset leaves the member out; set but empty still writes it, so a record with only optional
  // fields gets "required":[].
  std::optional<json::array> enumeration, required;
  std::optional<json::object> properties, items, reference;
  bool nullable = false;
  bool minimum_zero = false;

  // The sequence of the ifs fixes the member order in the output, so a new member has to be
  // inserted at its intended place.
  json::object build() const {
    // Whatever else was set is dropped here, including nullable: an optional request type comes
    // out as the bare reference.
    if (reference) return *reference;  // a reference stands alone
    json::object o;
    if (!type.empty()) o["type"] = type;
    if (!format.empty()) o["format"] = format;
    if (!description.empty()) o["description"] = description;
    if (enumeration) o["enum"] = *enumeration;
    if (required) o["required"] = *required;
    if (properties) o["properties"] = *properties;
    if (items) o["items"] = *items;
    if (nullable) o["nullable"] = true;
    // A double, not an integer, so that write renders it as 0.0 and not 0.
    if (minimum_zero) o["minimum"] = 0.0;
    return o;
  }
};


// Picks the branch at compile time from the member's type and adds to p without clearing it. A
// type that matches no branch and is not a described record stops the build at the static_assert,
// so a new kind of member needs a branch here first.
template <class T>
void describe_type(SchemaParts& p) {
  if constexpr (std::is_same_v<T, std::string>) {
    p.type = "string";
  } else if constexpr (std::is_same_v<T, api::IntentExecutionRequestType>) {
    p.reference = ref("IntentExecutionRequestType");
  } else if constexpr (std::is_unsigned_v<T>) {
    p.type = "integer";
    // The width alone picks the format and the zero minimum carries the unsignedness: uint32_t
    // gives int32, uint64_t gives int64.
    p.format = sizeof(T) <= 4 ? "int32" : "int64";
    p.minimum_zero = true;
  } else if constexpr (api::is_optional<T>::value) {
    // The wrapped type fills the same parts, then the flag is added: optional<uint64_t> yields
    // type integer, format int64, nullable true, minimum 0.0.
    describe_type<typename T::value_type>(p);
    p.nullable = true;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    p.type = "array";
    json::object item;
    item["type"] = "string";
    p.items = item;
  } else {
    static_assert(api::DescribedRecord<T>, "no schema for this type");
    p.type = "object";  // nested records are documented as free-form objects
  }
}

// Expands the record's field tuple with a comma fold, which visits the fields in declaration
// order. The list of required keys keeps that order while the properties are sorted by key:
// required fields b, a give "required":["b","a"] but properties a, b.
template <class Record>
json::object record_schema() {
  json::array required;
  std::vector<std::pair<std::string_view, json::object>> props;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::decay_t<decltype(f)>::member_type;
              SchemaParts p;
              describe_type<M>(p);
              if (!f.description.empty() && !p.reference) p.description = f.description;
              // Being optional in C++ is the sole test: such a member is left out of the list.
              if (!api::is_optional<M>::value) required.emplace_back(f.key);
              props.emplace_back(f.key, p.build());
            }(),
            ...);
      },
      Describe<Record>::fields);
  // Sorted before insertion because the JSON object would otherwise keep declaration order. The
  // comparison is bytewise, so capitals come before small letters.
  std::sort(props.begin(), props.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object properties;
  for (auto& [k, v] : props) properties[k] = std::move(v);
  SchemaParts p;
  p.type = "object";
  p.required = std::move(required);
  p.properties = std::move(properties);
  return p.build();
}

json::object request_type_schema() {
  json::array values;
  for (auto t : api::kAllRequestTypes) values.emplace_back(api::to_string(t));
  SchemaParts p;
  p.type = "string";
  p.enumeration = std::move(values);
  return p.build();
}

json::object json_content(std::string_view schema) {
  json::object media;
  media["schema"] = ref(schema);
  json::object content;
  content["application/json"] = std::move(media);
  return content;
}

json::object response(std::string_view description, std::string_view schema) {
  json::object r;
  r["description"] = description;
  r["content"] = json_content(schema);
  return r;
}

// Returns the whole path item, with the operation under "get". Without parameters the key is
// omitted, not written as an empty array.
json::object operation(std::string_view tag, std::string_view id,
                       std::optional<json::array> parameters, json::object responses) {
  json::object op;
  // The tag has to equal a name in the document's top-level tags list for the operation to fall
  // under that entry's description.
  op["tags"] = json::array{json::value(tag)};
  op["operationId"] = id;
  if (parameters) op["parameters"] = std::move(*parameters);
  op["responses"] = std::move(responses);
  json::object item;
  item["get"] = std::move(op);
  return item;
}

json::object query_parameter(std::string_view name, std::string_view description,
                             json::object schema) {
  json::object p;
  p["name"] = name;
  p["in"] = "query";
  p["description"] = description;
  p["required"] = true;
  p["schema"] = std::move(schema);
  return p;
}

json::object tag(std::string_view name, std::string_view description) {
  json::object t;
  t["name"] = name;
  t["description"] = description;
  return t;
}

// Appends to out and recurses once per nesting level, adding no whitespace.
void write(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out.append("null"); break;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case json::kind::int64: out.append(std::to_string(v.get_int64())); break;
    case json::kind::uint64: api::json::append_uint(out, v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      char buf[64];
      // Gives the shortest text that reads back as the same double. That fits well within 64
      // bytes, so the error code can be ignored.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
      (void)ec;
      out.append(buf, end);
      // Only text that would read as an integer gets the suffix: 0.0 prints as "0" and becomes
      // "0.0", while 0.5 has a point already and 100000.0 prints as "1e+05", so both stay as they
      // are.
      if (std::isfinite(d) && std::trunc(d) == d && std::string_view(buf, end).find_first_of(".e") ==
                                                        std::string_view::npos)
        out.append(".0");
      break;
    }
    case json::kind::string: api::json::append_string(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        api::json::append_string(out, kv.key());
        out.push_back(':');
        write(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// The comparison is exact, and an unknown name yields an empty object, not an error. A misspelt
// name in openapi_document's list would therefore publish {} as its schema.
boost::json::object record_schema_by_name(std::string_view name) {
  if (name == Describe<api::ErrorResponse>::name) return record_schema<api::ErrorResponse>();
  if (name == Describe<api::HealthResponse>::name) return record_schema<api::HealthResponse>();
  if (name == Describe<api::MerkleRootResponse>::name) return record_schema<api::MerkleRootResponse>();
  if (name == Describe<api::SignatureQueryParams>::name)
    return record_schema<api::SignatureQueryParams>();
  if (name == Describe<api::SignatureResponse>::name) return record_schema<api::SignatureResponse>();
  if (name == "IntentExecutionRequestType") return request_type_schema();
  return {};
}

json::object openapi_document() {
  json::object doc;
  doc["openapi"] = "3.0.3";

  json::object info;
  info["title"] = "Signature Service API";
  info["description"] =
      "API for retrieving BLS signatures and merkle proofs with automatic epoch polling";
  json::object license;
  license["name"] = "";
  info["license"] = std::move(license);
  info["version"] = "1.0.0";
  doc["info"] = std::move(info);

  // Nothing sorts these later: a new path must be added at its alphabetical place.
  json::object paths;  // sorted by path
  {
    json::object r;
    r["200"] = response("Service is healthy", Describe<api::HealthResponse>::name);
    paths["/health"] = operation("Health", "health", std::nullopt, std::move(r));
  }
  {
    json::array params;
    SchemaParts pda;
    pda.type = "string";
    params.emplace_back(query_parameter("request_pda", api::kRequestPdaDoc, pda.build()));
    params.emplace_back(
        query_parameter("request_type", api::kRequestTypeDoc, ref("IntentExecutionRequestType")));
    json::object r;
    r["200"] = response("Successfully retrieved signature", Describe<api::SignatureResponse>::name);
    r["500"] = response("Internal server error", Describe<api::ErrorResponse>::name);
    r["503"] = response(kOverloadedDoc, Describe<api::ErrorResponse>::name);
    paths["/intent-signature"] =
        operation("Signatures", "get_signature", std::move(params), std::move(r));
  }
  {
    json::object r;
    r["200"] = response("Successfully retrieved merkle root state",
                        Describe<api::MerkleRootResponse>::name);
    r["500"] = response("Internal server error", Describe<api::ErrorResponse>::name);
    r["503"] = response(kOverloadedDoc, Describe<api::ErrorResponse>::name);
    paths["/merkle-root-update-signature"] =
        operation("Merkle Root", "get_merkle_root", std::nullopt, std::move(r));
  }
  doc["paths"] = std::move(paths);

  json::object schemas;  // sorted by name
  // Each name passed to ref or response above must appear in this list, kept in alphabetical order
  // by hand.
  for (std::string_view name : {"ErrorResponse", "HealthResponse", "IntentExecutionRequestType",
                                "MerkleRootResponse", "SignatureQueryParams", "SignatureResponse"})
    schemas[name] = record_schema_by_name(name);
  json::object components;
  components["schemas"] = std::move(schemas);
  doc["components"] = std::move(components);

  doc["tags"] = json::array{tag("Health", "Health check endpoints"),
                            tag("Signatures", "BLS signature operations"),
                            tag("Merkle Root", "Merkle root state operations")};
  return doc;
}

std::string serialize_document(const boost::json::value& v) {
  std::string out;
  write(out, v);
  return out;
}

// Both texts are made once here. Since responses may view them, the object must not be moved or
// destroyed while one is in use; a short string's text moves with its object.
SwaggerUi::SwaggerUi()
    : document_(serialize_document(openapi_document())),
      initializer_(swagger_initializer(kOpenApiPath)) {}

http::Response SwaggerUi::document() const { return http::Response::json(document_); }

http::Response SwaggerUi::file(std::string_view rest) const {
  if (rest.empty()) rest = "index.html";
  // Tested before the embedded assets, so the generated initializer, which is given kOpenApiPath,
  // wins over an asset of the same name.
  if (rest == "swagger-initializer.js") return {200, content_type_for(rest), {}, false, initializer_};
  auto asset = find_swagger_asset(rest);
  if (!asset) return http::Response::empty(404);
  return {200, content_type_for(rest), {}, false, *asset};
}

SwaggerUi configure_swagger() { return SwaggerUi(); }

}  // namespace service
