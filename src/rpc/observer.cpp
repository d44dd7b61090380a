/*
 * Reduces the error that ended a node call to one CallOutcome and gives each outcome a fixed text
 * label. classify() probes the error's kind for one alternative after another, and the first match
 * decides.
 */
#include "rpc/observer.hpp"

#include <boost/asio/error.hpp>

namespace rpc {
std::string_view to_string(CallOutcome outcome) noexcept {
  switch (outcome) {
    case CallOutcome::Ok: return "ok";
    case CallOutcome::RpcError: return "rpc_error";
    case CallOutcome::HttpError: return "http_error";
    case CallOutcome::Timeout: return "timeout";
    case CallOutcome::ConnectionError: return "connection_error";
    case CallOutcome::BodyError: return "body_error";
    case CallOutcome::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "body_error";
}

CallOutcome classify(const ClientError& error) noexcept {
  const ErrorKind& kind = error.kind();
  if (kind.get_if<RpcError>() != nullptr) return CallOutcome::RpcError;
  if (const auto* http = kind.get_if<HttpError>()) {
    // Tested before the cause, so an error that is a timeout counts as Timeout even if its cause
    // is operation_aborted.
    if (http->is_timeout()) return CallOutcome::Timeout;
    if (http->cause() == boost::asio::error::operation_aborted) return CallOutcome::Cancelled;
    switch (http->kind()) {
      case HttpError::Kind::InvalidUrl:
      case HttpError::Kind::Request: return CallOutcome::ConnectionError;
      case HttpError::Kind::Status: return CallOutcome::HttpError;
      case HttpError::Kind::Body:
      case HttpError::Kind::Decode: return CallOutcome::BodyError;
    }
  }
  // An aborted operation means Cancelled here too, matching the HTTP branch.
  if (const auto* io = kind.get_if<ErrorKind::Io>()) {
    return io->code == boost::asio::error::operation_aborted ? CallOutcome::Cancelled : CallOutcome::ConnectionError;
  }
  return CallOutcome::BodyError;  // Json (a record that does not read) and the rest
}

}  // namespace rpc
