// The typed layer over a sender: a call's "result" read as the caller's record type.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "rpc/errors.hpp"
#include "rpc/json.hpp"
#include "rpc/observer.hpp"
#include "rpc/request.hpp"
#include "rpc/sender.hpp"

namespace rpc {

inline constexpr std::chrono::seconds kDefaultRpcTimeout{30};

class RpcClient {
 public:
  // The "new" constructor: an HttpSender with a 30-second time-out, commitment finalized.
  // Does no I/O.
  explicit RpcClient(std::string url)
      : RpcClient(HttpSender::new_with_timeout(std::move(url), kDefaultRpcTimeout),
                  CommitmentConfig::finalized()) {}
  // `observer` (may be null) is told of every finished call.
  RpcClient(std::unique_ptr<RpcSender> sender, CommitmentConfig commitment,
            std::shared_ptr<CallObserver> observer = nullptr)
      : sender_(std::move(sender)), commitment_(commitment), observer_(std::move(observer)) {}

  [[nodiscard]] const CommitmentConfig& commitment() const noexcept { return commitment_; }
  [[nodiscard]] RpcSender& sender() const noexcept { return *sender_; }
  [[nodiscard]] std::string url() const { return sender_->url(); }
  [[nodiscard]] RpcTransportStats get_transport_stats() const {
    return sender_->get_transport_stats();
  }

  // Sends `request` with `params` (a JSON array or null) and reads the result as T.
  // Failures carry `request`: the sender's error as is, a result that does not read as T
  // as kind Json. No retry (beyond the sender's 429 rule), no logging. The client must
  // outlive the call. A finished call is reported to the client's observer, if any.
  template <class T>
  boost::asio::awaitable<boost::system::result<T, ClientError>> send(RpcRequest request,
                                                                     boost::json::value params) const {
    using R = boost::system::result<T, ClientError>;
    if (!params.is_array() && !params.is_null()) {
      // A caller bug, reported rather than sent.
      co_return R(boost::system::in_place_error,
                  ClientError(request, ErrorKind::custom("params must be a JSON array or null")));
    }
    const auto started = std::chrono::steady_clock::now();
    auto report = [&](const ClientError* error) {
      if (observer_)
        observer_->on_call(request.wire_name(), error ? classify(*error) : CallOutcome::Ok,
                   std::chrono::steady_clock::now() - started);
    };
    SendResult sent = co_await sender_->send(request, std::move(params));
    if (!sent) {
      ClientError e = std::move(sent).error();
      e.attach_request(request);
      report(&e);
      co_return R(boost::system::in_place_error, std::move(e));
    }
    auto read = json::read<T>(sent->value());
    if (!read) {
      ClientError e(request, std::move(read).error());
      report(&e);
      co_return R(boost::system::in_place_error, std::move(e));
    }
    report(nullptr);
    co_return std::move(*read);
  }

 private:
  std::unique_ptr<RpcSender> sender_;
  CommitmentConfig commitment_;
  std::shared_ptr<CallObserver> observer_;
};

}  // namespace rpc
