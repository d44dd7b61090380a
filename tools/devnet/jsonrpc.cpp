/*
 * Turns a parsed request body into a Call and builds reply envelopes by appending strings.
 * read_call does not fail: a malformed request comes back with its finished error reply in
 * `early`, which the caller must look at before using method or params. Ids and results are pasted
 * in as ready JSON text.
 */
#include "devnet/jsonrpc.hpp"

#include <boost/json/value.hpp>

#include "api/json_writer.hpp"
#include "devnet/devnet.hpp"

namespace devnet {

Call read_call(const boost::system::error_code& parse_error, const boost::json::value& body) {
  Call c;
  // Checked first, because the body means nothing after a failed parse.
  if (parse_error) {
    c.early = error_reply(-32700, "Parse error", c.id);
    return c;
  }
  if (!body.is_object()) {
    c.early = error_reply(-32600, "Invalid request", c.id);
    return c;
  }
  const auto& o = body.get_object();
  // The id is kept as JSON text: 7 stays 7, a string is quoted again, and an absent or null id
  // keeps the default "null". Other types, such as 1.5 or true, are refused.
  if (auto* v = o.if_contains("id")) {
    if (v->is_int64()) c.id = std::to_string(v->get_int64());
    else if (v->is_uint64()) c.id = std::to_string(v->get_uint64());
    else if (v->is_string()) c.id.clear(), api::json::append_string(c.id, v->get_string());
    else if (!v->is_null()) c.early = error_reply(-32600, "Invalid request", "null");
  }
  const auto* version = o.if_contains("jsonrpc");
  const auto* m = o.if_contains("method");
  // An error already found for the id is kept. Passing this test also proves m non-null for the
  // dereference below.
  if (c.early.empty() && (!version || !version->is_string() || version->get_string() != "2.0" || !m || !m->is_string())) {
    c.early = error_reply(-32600, "Invalid request", c.id);
  }
  if (c.early.empty()) {
    c.method = m->get_string();
    c.params = o.if_contains("params");
  }
  return c;
}

std::string envelope_head() { return "{\"jsonrpc\":\"2.0\",\"result\":"; }

// The id is not escaped here, so it must already be valid JSON.
std::string finish(std::string out, std::string_view id) {
  out.append(",\"id\":").append(id).push_back('}');
  return out;
}

std::string result_reply(std::string_view result, std::string_view id) {
  std::string out = envelope_head();
  out.append(result);
  return finish(std::move(out), id);
}

std::string error_reply(int code, std::string_view message, std::string_view id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":";
  out.append(std::to_string(code)).append(",\"message\":");
  // Unlike the id, the message is raw text and gets quoted and escaped here.
  api::json::append_string(out, message);
  out.push_back('}');
  return finish(std::move(out), id);
}

std::string invalid_params(std::string_view what, std::string_view id) {
  return error_reply(-32602, "Invalid params: " + std::string(what), id);
}

std::string context_reply(std::uint64_t slot, std::string_view value, std::string_view id) {
  std::string out = envelope_head();
  out.append("{\"context\":{\"slot\":");
  api::json::append_uint(out, slot);
  out.append(",\"apiVersion\":\"").append(kApiVersion).append("\"},\"value\":");
  out.append(value).push_back('}');
  return finish(std::move(out), id);
}

// The result points into params and lives only as long as the parsed body.
const boost::json::string* single_string(const boost::json::value* params) {
  if (!params || !params->is_array() || params->get_array().size() != 1) return nullptr;
  const auto& v = params->get_array()[0];
  return v.is_string() ? &v.get_string() : nullptr;
}

bool no_params(const boost::json::value* params) {
  return !params || params->is_null() || (params->is_array() && params->get_array().empty());
}

}  // namespace devnet
