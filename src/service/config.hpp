// Service configuration, read from the environment once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "log/log.hpp"

namespace service {

inline constexpr std::string_view kDefaultRpcUrl = "https://api.mainnet.korvax.network";
inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::chrono::milliseconds kDefaultNodeCallTimeout{30000};
// Largest NODE_CALL_TIMEOUT_MS: about 24.8 days, far from any clock overflow.
inline constexpr std::int64_t kMaxNodeCallTimeoutMs = 2147483647;
// Largest MAX_REQUESTS_IN_FLIGHT.
inline constexpr std::int64_t kMaxRequestsInFlight = 1000000;

// A setting that is ignored (WARN) or can never work (ERROR): what the service does with it is
// unchanged, but the operator is told.
struct SettingNotice {
  logging::Level level = logging::Level::Warn;
  std::string text;
  bool operator==(const SettingNotice&) const = default;
};
inline constexpr std::string_view kConfigTarget = "signature_service::config";

struct Config {
  std::string rpc_url;  // KORVAX_RPC_URL, verbatim; unset or not UTF-8 gives the default
  std::uint16_t port;   // PORT; anything that does not parse gives 8080
  // NODE_CALL_TIMEOUT_MS: the time limit of one call to a signer node.
  std::chrono::milliseconds node_call_timeout = kDefaultNodeCallTimeout;
  // MAX_REQUESTS_IN_FLIGHT: the signing requests in progress at once; nullopt: sized from the
  // node-call bound and the node count.
  std::optional<std::size_t> max_requests_in_flight;

  // ACCESS_LOG: "1" writes one line per answered request ("signature_service::access"); unset, empty
  // or "0": none.
  bool access_log = false;

  // KORVAX_RPC_URL and PORT fall back to the defaults (each fallback, and a URL that can never
  // work, appends a notice when `notices` is given); NODE_CALL_TIMEOUT_MS and
  // MAX_REQUESTS_IN_FLIGHT, when set and not empty, must parse, otherwise the error is its
  // text (for "Error: ...").
  static boost::system::result<Config, std::string> from_env(std::vector<SettingNotice>* notices = nullptr);
};

// Why `url` can never serve as the node's URL (the node client's own rule: an absolute http or
// https URL with a host); nullopt when it can.
std::optional<std::string> rpc_url_problem(std::string_view url);

// Unsigned 16-bit decimal: one optional leading '+', then ASCII digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// ASCII digits only, 1 to kMaxNodeCallTimeoutMs.
std::optional<std::chrono::milliseconds> parse_timeout_ms(std::string_view text) noexcept;

// ASCII digits only, 1 to `max`.
std::optional<std::int64_t> parse_positive(std::string_view text, std::int64_t max) noexcept;

bool is_valid_utf8(std::string_view s);

}  // namespace service
