// What the transport tells an observer about each finished node call (for metrics). Each
// client is given its observer when made.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "rpc/errors.hpp"

namespace rpc {

enum class CallOutcome : std::uint8_t {
  Ok,
  RpcError,         // the node answered with a JSON-RPC error object
  HttpError,        // a reply status other than 2xx (after the 429 retries)
  Timeout,          // the call's time limit passed
  ConnectionError,  // no reply head: refused, reset, DNS, TLS, invalid URL
  BodyError,        // a reply that could not be read or is not the expected record
  Cancelled,        // the caller cancelled the call (its client left)
};

// "ok", "rpc_error", "http_error", "timeout", "connection_error", "body_error", "cancelled".
std::string_view to_string(CallOutcome outcome) noexcept;

// The outcome of a call that ended with `error`.
CallOutcome classify(const ClientError& error) noexcept;

class CallObserver {
 public:
  virtual ~CallObserver() = default;
  // `method` is the JSON-RPC method name. Called on the calling thread; must be thread-safe.
  virtual void on_call(std::string_view method, CallOutcome outcome,
                       std::chrono::nanoseconds duration) noexcept = 0;
};

}  // namespace rpc
