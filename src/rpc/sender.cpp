/*
 * Sends JSON-RPC calls over HTTP and turns each reply into a result document or a ClientError. A
 * call serialises its body once, posts it, and on a 2xx status parses the reply and has its
 * envelope interpreted; a 429 leads to a pause and another post of the same body, and other
 * statuses end the call. The URL, client, policy and statistics sit in a shared state that each
 * call keeps alive for itself. A guard object in the call's frame adds its time and pauses to the
 * statistics when the frame ends.
 */
#include "rpc/sender.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/tls.hpp"
#include "http/wire.hpp"
#include "log/log.hpp"
#include "rpc/json.hpp"

namespace rpc {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using boost::system::in_place_error;

constexpr std::string_view kLogTarget = "korvax_rpc_client::http_sender";
// Implementation tag of the "korvax-client" header.
constexpr std::string_view kClientTag = "cpp";
constexpr int kMaxRetries = 5;
constexpr std::chrono::milliseconds kDefaultPause{500};
constexpr std::uint64_t kMaxRetryAfterSeconds = 120;  // exclusive

SendResult fail(ErrorKind kind) { return SendResult(in_place_error, ClientError(std::move(kind))); }

// Response { url: "...", status: 429, headers: {"retry-after": "3", ...} }
std::string debug_response(const std::string& url, const HttpResponse& r) {
  std::string headers;
  for (const auto& f : r.headers) {
    if (!headers.empty()) headers += ", ";
    headers += fmt::format("\"{}\": \"{}\"", http_wire::ascii_lower(f.name_string()), std::string_view(f.value()));
  }
  // Doubled braces print as single ones; the triple ones enclose the header list in literal
  // braces.
  return fmt::format("Response {{ url: \"{}\", status: {}, headers: {{{}}} }}", url, r.status,
                     headers);
}

// The reason phrase comes from Beast's table rather than from the server, and the numeric status
// is also stored in the error for callers to test.
HttpError status_error(const std::string& url, unsigned status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return HttpError(HttpError::Kind::Status,
                   fmt::format("HTTP status {} {} for url ({})", status, std::string_view(reason), url),
                   {}, status);
}

// The envelope of a 2xx reply: an "error" object wins over "result"; anything else is a
// null result.
SendResult interpret(json::Document reply) {
  bj::object* obj = reply.value().if_object();
  if (obj == nullptr) return json::Document();  // null, arrays, scalars: no result

  // An "error" member that is not an object, such as null, does not count as a failure, and the
  // reply is then judged by its "result".
  if (bj::value* error = obj->if_contains("error"); error != nullptr && error->is_object()) {
    auto read = json::read<RpcErrorObject>(*error);
    if (!read) {
      return fail(RpcError{RpcError::ForUser{
          fmt::format("Failed to deserialize RPC error response: {} [{}]",
                      clip_node_text(json::to_compact_string(*error)), read.error().to_string())}});
    }
    // Lets a missing "data" member take the same path as an explicit null; static, because a
    // reference to it is bound below.
    static const bj::value kNull;
    const bj::value* data_member = error->get_object().if_contains("data");
    const bj::value& data = data_member != nullptr ? *data_member : kNull;

    RpcResponseErrorData detail;
    // The detail is an extra: when data does not fit the shape expected for the code, it stays at
    // its default and the caller still gets the code and message.
    if (read->code == -32005) {
      if (auto nu = json::read<NodeUnhealthyErrorData>(data))
        detail.value = RpcResponseErrorData::NodeUnhealthy{nu->num_slots_behind};
    } else if (read->code == -32002) {
      if (auto sim = json::read<RpcSimulateTransactionResult>(data)) {
        detail.value = RpcResponseErrorData::SendTransactionPreflightFailure{std::move(*sim)};
      } else {
        LOG_DEBUG(kLogTarget, "Failed to deserialize RpcSimulateTransactionResult: {}",
                  sim.error().to_debug_string());
      }
    }
    return fail(RpcError{RpcError::RpcResponseError{read->code, std::move(read->message),
                                                    std::move(detail)}});
  }

  if (bj::value* result = obj->if_contains("result")) {
    // The result travels inside the document it was parsed into, since typed reading later needs
    // what that document remembers about duplicated members.
    reply.keep_only(*result);
    return reply;
  }
  return json::Document();
}

}  // namespace

// ---- statistics ------------------------------------------------------------------------

StatsUpdater::StatsUpdater(std::shared_ptr<SharedTransportStats> stats)
    : stats_(std::move(stats)), start_(std::chrono::steady_clock::now()) {}

// The time is taken before the lock is requested, so waiting for other calls is not counted. All
// three totals change under one exclusive lock, which keeps a reader from seeing a call counted
// without its time.
StatsUpdater::~StatsUpdater() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  if (elapsed.count() < 0) elapsed = {};
  std::unique_lock lock(stats_->mu);
  stats_->stats.request_count += 1;
  stats_->stats.total_elapsed += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  stats_->stats.total_rate_limited += rate_limited_;
}

// ---- Retry-After -----------------------------------------------------------------------

std::optional<std::uint64_t> parse_retry_after(std::string_view value) noexcept {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
  }
  // Strips a single sign: "+3" gives 3, while "+" alone and "++3" give nullopt.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// A value of "119" pauses for 119 seconds, "120" falls back to 500 milliseconds, and "0" is
// accepted as no pause at all.
std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after) noexcept {
  if (retry_after) {
    if (auto secs = parse_retry_after(*retry_after); secs && *secs < kMaxRetryAfterSeconds)
      return std::chrono::seconds(*secs);
  }
  return kDefaultPause;
}

// ---- reply limits ----------------------------------------------------------------------

std::size_t reply_body_limit(RpcRequest request) noexcept {
  // A method not listed here gets 0, so a new request kind has no cap of its own until it is added
  // to a case.
  switch (request.kind()) {
    case RpcRequest::SignCrossChainSwap:
    case RpcRequest::SignCrossChainWithdrawal:
    case RpcRequest::SignCrossChainInvalidation:
    case RpcRequest::GetBlsMerkleProof:
    case RpcRequest::GetEpochInfo:
    case RpcRequest::GetHealth:
    case RpcRequest::GetVersion:
    case RpcRequest::GetSlot:
    case RpcRequest::GetIdentity: return kSmallReplyLimit;
    case RpcRequest::GetClusterNodes:
    case RpcRequest::GetBlsMerkleRootSignatures: return kNetworkReplyLimit;
    default: return 0;
  }
}

// ---- HttpSender ------------------------------------------------------------------------

struct HttpSender::State {
  std::string url;
  boost::system::result<HttpUrl, HttpError> target;  // parsed once
  HttpClient client;
  RateLimitPolicy policy = RateLimitPolicy::PerAttempt;
  // A separate shared object, so that a StatsUpdater can hold the statistics without holding the
  // whole State.
  std::shared_ptr<SharedTransportStats> stats = std::make_shared<SharedTransportStats>();
};

std::unique_ptr<HttpSender> HttpSender::new_with_timeout(
    std::string url, std::chrono::steady_clock::duration timeout,
    std::optional<std::chrono::steady_clock::duration> idle_timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.idle_timeout = idle_timeout.value_or(timeout);
  return new_with_options(std::move(url), std::move(options));
}

std::unique_ptr<HttpSender> HttpSender::new_with_options(std::string url, HttpClientOptions options,
                                                         RateLimitPolicy policy) {
  // This assigns rather than merges: default headers the caller had put into options are replaced.
  options.default_headers = default_headers();
  // Parsed before url is moved into the state below. A failure is kept in target and reported by
  // send.
  auto target = HttpUrl::parse(url);
  if (target && target->tls()) {
    // Built here rather than on the first call: a client that cannot verify certificates
    // must not exist at all.
    try {
      (options.transport ? options.transport : http_client::Transport::process_default())->tls_context();
    } catch (const std::exception& e) {
      fmt::print(stderr, "build rpc client: {}\n", e.what());
      std::abort();
    }
  }
  auto state = std::make_shared<State>(
      State{std::move(url), std::move(target), HttpClient(std::move(options)), policy});
  return std::unique_ptr<HttpSender>(new HttpSender(std::move(state)));
}

HttpHeaders HttpSender::default_headers() {
  // Formatted once, on first use; initialisation of a function-local static is thread-safe.
  static const std::string value = fmt::format("{}/{}", kClientTag, kClientVersion.to_string());
  return {{"korvax-client", value}};
}

// Returns a copy made under the shared lock. Calls still in flight are missing from it, as they
// are added when their updater is destroyed.
RpcTransportStats HttpSender::get_transport_stats() const {
  std::shared_lock lock(state_->stats->mu);
  return state_->stats->stats;
}

std::string HttpSender::url() const { return state_->url; }

asio::awaitable<SendResult> HttpSender::send(RpcRequest request, bj::value params) {
  // Everything used after the first suspension is held by the frame itself.
  std::shared_ptr<State> state = state_;
  // Created ahead of the first early return, so a call that fails on an unusable URL is counted as
  // well.
  StatsUpdater updater(state->stats);
  // Relaxed order is enough because ids need to be distinct, not to order other memory. Retries
  // reuse the id, as it is part of the body.
  const std::uint64_t id = next_request_id_.fetch_add(1, std::memory_order_relaxed);
  // Serialised once; every attempt sends these exact bytes.
  const std::string body = request_body_text(request, id, params);

  if (!state->target) co_return fail(state->target.error());
  const HttpUrl& target = *state->target;
  CallLimits limits{reply_body_limit(request), std::nullopt};
  const auto& timeout = state->client.options().timeout;
  // Fixed once before the loop, so all attempts and pauses draw on the same time. Under
  // PerAttempt, or without a time-out, no deadline is set.
  if (state->policy == RateLimitPolicy::WithinTimeout && timeout) limits.deadline = std::chrono::steady_clock::now() + *timeout;

  // Five retries allow six posts in total; a 429 to the sixth is returned as a status error.
  int retries_left = kMaxRetries;
  while (true) {
    auto reply = co_await state->client.post(target, body, "application/json", ReadBody::OnSuccess, limits);
    if (!reply) co_return fail(std::move(reply).error());
    const unsigned status = reply->status;

    if (status >= 200 && status <= 299) {
      auto parsed = json::parse(reply->body);
      if (!parsed) {
        co_return fail(HttpError::decode(state->url, parsed.error().message, status));
      }
      co_return interpret(std::move(*parsed));
    }

    if (status != 429 || retries_left <= 0) co_return fail(status_error(state->url, status));

    auto it = reply->headers.find("retry-after");
    std::optional<std::string_view> retry_after;
    // This view points into reply's headers, so it must not outlive the current pass of the loop.
    if (it != reply->headers.end()) retry_after = std::string_view(it->value());
    const std::chrono::milliseconds pause = rate_limit_pause(retry_after);
    // With a 10 second time-out, a 429 after 4 seconds that asks for 7 would end at 11, so the
    // call fails at once instead of sleeping in vain.
    if (limits.deadline && std::chrono::steady_clock::now() + pause >= *limits.deadline)
      co_return fail(status_error(state->url, status));  // no time left to retry in
    retries_left -= 1;
    LOG_DEBUG(kLogTarget,
              "Too many requests: server responded with {}, {} retries left, pausing for {}",
              debug_response(state->url, *reply), retries_left, logging::format_duration(pause));

    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    // as_tuple delivers a cancelled wait as an error code instead of an exception.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec);  // cancelled by the caller
    // Added after the wait has completed, so a pause cut short by cancellation does not enter
    // total_rate_limited.
    updater.add_rate_limited(pause);
  }
}

}  // namespace rpc
