// The JSON-RPC transport: one call is one POST (plus up to five retries after HTTP 429),
// its reply turned into the "result" value or a ClientError.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "rpc/errors.hpp"
#include "rpc/http_client.hpp"
#include "rpc/json.hpp"
#include "rpc/request.hpp"

namespace rpc {

struct RpcTransportStats {
  std::uint64_t request_count = 0;  // calls finished or abandoned
  std::chrono::nanoseconds total_elapsed{0};  // wall time of those calls, pauses included
  std::chrono::nanoseconds total_rate_limited{0};  // pauses after HTTP 429
  bool operator==(const RpcTransportStats&) const = default;
};

// Statistics of one sender, shared with its calls in flight.
struct SharedTransportStats {
  mutable std::shared_mutex mu;
  RpcTransportStats stats;  // guarded by mu
};

// Counts one call when destroyed: normal return, error, or the call's coroutine being
// destroyed while suspended (abandoned). Holds the stats by shared ownership, so it stays
// valid even if the sender goes first.
class StatsUpdater {
 public:
  explicit StatsUpdater(std::shared_ptr<SharedTransportStats> stats);
  ~StatsUpdater();
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;

  void add_rate_limited(std::chrono::nanoseconds pause) noexcept { rate_limited_ += pause; }

 private:
  std::shared_ptr<SharedTransportStats> stats_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds rate_limited_{0};
};

// Seconds asked for by a Retry-After value: visible ASCII only (tab, 0x20..0x7E), an
// optional '+' and decimal digits that fit in 64 bits. HTTP dates and anything else give
// nullopt.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept;
// The pause before retrying after HTTP 429: the Retry-After seconds when below 120,
// otherwise (absent, unreadable, 120 or more) 500 milliseconds.
std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after) noexcept;

// Reply body caps per method, sized to the largest legitimate reply with a wide margin. Signing,
// proof and epoch replies are well under 1 KiB. The node list (about 400 bytes per node) and
// the merkle-root signatures (about 140 bytes per signer) grow with the network: 8 MiB holds
// some 20,000 nodes.
inline constexpr std::size_t kSmallReplyLimit = std::size_t{64} * 1024;
inline constexpr std::size_t kNetworkReplyLimit = std::size_t{8} * 1024 * 1024;
// The cap of a reply to `request`; 0 for methods without a cap of their own (the client's
// body_limit applies).
std::size_t reply_body_limit(RpcRequest request) noexcept;

// The "result" value of a reply, in the document it was parsed into (which remembers
// duplicated members for the typed reading).
using SendResult = boost::system::result<json::Document, ClientError>;

class RpcSender {
 public:
  virtual ~RpcSender() = default;
  // The reply's "result" (null when absent), or an error without request attached.
  virtual boost::asio::awaitable<SendResult> send(RpcRequest request, boost::json::value params) = 0;
  [[nodiscard]] virtual RpcTransportStats get_transport_stats() const = 0;
  [[nodiscard]] virtual std::string url() const = 0;
};

// How the pauses after HTTP 429 relate to the time-out of a call.
enum class RateLimitPolicy : std::uint8_t {
  // Every attempt has the whole time-out; the pauses come on top of it.
  PerAttempt,
  // The time-out bounds the call as a whole, pauses included: a pause that would end after it
  // is not taken, and the call fails then with the status error of the 429.
  WithinTimeout,
};

class HttpSender final : public RpcSender {
 public:
  // The whole-attempt limit is `timeout`; pooled connections are closed after `idle_timeout`
  // (by default `timeout` too) without use.
  // An unusable URL does not fail here; every call then fails at once (kind HttpClient).
  // For an https URL the TLS context is built here; if that fails the process ends with
  // "build rpc client" on standard error.
  static std::unique_ptr<HttpSender> new_with_timeout(
      std::string url, std::chrono::steady_clock::duration timeout,
      std::optional<std::chrono::steady_clock::duration> idle_timeout = std::nullopt);
  // The same with every client option given; the default headers are added to `options`.
  static std::unique_ptr<HttpSender> new_with_options(std::string url, HttpClientOptions options,
                                                      RateLimitPolicy policy = RateLimitPolicy::PerAttempt);

  // Exactly one header: "korvax-client" = "<tag>/2.1.6".
  static HttpHeaders default_headers();

  // May run concurrently, from several threads (each call on its own executor). The sender
  // must exist when the call starts; it may be destroyed while the call is in flight.
  boost::asio::awaitable<SendResult> send(RpcRequest request, boost::json::value params) override;
  [[nodiscard]] RpcTransportStats get_transport_stats() const override;
  [[nodiscard]] std::string url() const override;

  struct State;

 private:
  explicit HttpSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // shared with calls in flight
  std::atomic<std::uint64_t> next_request_id_{0};
};

}  // namespace rpc
