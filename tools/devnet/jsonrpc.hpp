// JSON-RPC 2.0 as the nodes speak it: reading a request into its id, method and params, and
// rendering the reply envelopes. `id` arguments are the request id's JSON text ("null", "7",
// "\"a\"").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/system/error_code.hpp>

namespace devnet {

// Error codes of the devnet besides the standard -32700..-32600 ones.
inline constexpr int kInjectedError = -32000;
inline constexpr int kNotALeaf = -32001;
inline constexpr int kQuorumNotReached = -32003;
inline constexpr int kFutureEpoch = -32004;

// A request as read, before any method runs. `method` and `params` point into the parsed body.
struct Call {
  std::string id = "null";
  std::string_view method;
  const boost::json::value* params = nullptr;
  std::string early;  // the error reply decided while reading (-32700, -32600); empty otherwise
};

// `parse_error` is the parser's verdict on the body and `body` what it produced.
Call read_call(const boost::system::error_code& parse_error, const boost::json::value& body);

std::string envelope_head();  // {"jsonrpc":"2.0","result":
std::string finish(std::string out, std::string_view id);  // closes an envelope begun with envelope_head()
std::string result_reply(std::string_view result, std::string_view id);
std::string error_reply(int code, std::string_view message, std::string_view id);
std::string invalid_params(std::string_view what, std::string_view id);  // -32602
// A result of the form {"context":{"slot":S,"apiVersion":...},"value":V}.
std::string context_reply(std::uint64_t slot, std::string_view value, std::string_view id);

// The single string of a one-element params array, or nullptr.
const boost::json::string* single_string(const boost::json::value* params);
// Absent, null or an empty array.
bool no_params(const boost::json::value* params);

}  // namespace devnet
