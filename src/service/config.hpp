// Service configuration, read from the environment once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace service {

inline constexpr std::string_view kDefaultRpcUrl = "https://api.mainnet.korvax.network";
inline constexpr std::uint16_t kDefaultPort = 8080;
inline constexpr std::chrono::milliseconds kDefaultNodeCallTimeout{30000};
// Largest NODE_CALL_TIMEOUT_MS: about 24.8 days, far from any clock overflow.
inline constexpr std::int64_t kMaxNodeCallTimeoutMs = 2147483647;
// Largest MAX_REQUESTS_IN_FLIGHT.
inline constexpr std::int64_t kMaxRequestsInFlight = 1000000;

struct Config {
  std::string rpc_url;  // KORVAX_RPC_URL, verbatim; unset or not UTF-8 gives the default
  std::uint16_t port;   // PORT; anything that does not parse gives 8080
  // NODE_CALL_TIMEOUT_MS: the time limit of one call to a signer node.
  std::chrono::milliseconds node_call_timeout = kDefaultNodeCallTimeout;
  // MAX_REQUESTS_IN_FLIGHT: the signing requests in progress at once; nullopt: sized from the
  // node-call bound and the node count.
  std::optional<std::size_t> max_requests_in_flight;

  // KORVAX_RPC_URL and PORT fall back to the defaults silently; NODE_CALL_TIMEOUT_MS and
  // MAX_REQUESTS_IN_FLIGHT, when set and not empty, must parse, otherwise the error is its
  // text (for "Error: ...").
  static boost::system::result<Config, std::string> from_env();
};

// Unsigned 16-bit decimal: one optional leading '+', then ASCII digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

// ASCII digits only, 1 to kMaxNodeCallTimeoutMs.
std::optional<std::chrono::milliseconds> parse_timeout_ms(std::string_view text) noexcept;

// ASCII digits only, 1 to `max`.
std::optional<std::int64_t> parse_positive(std::string_view text, std::int64_t max) noexcept;

bool is_valid_utf8(std::string_view s);

}  // namespace service
