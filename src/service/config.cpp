#include "service/config.hpp"

#include <cstdlib>

#include "api/query.hpp"

namespace service {

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::optional<std::int64_t> parse_positive(std::string_view text, std::int64_t max) noexcept {
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > max) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::chrono::milliseconds> parse_timeout_ms(std::string_view text) noexcept {
  auto v = parse_positive(text, kMaxNodeCallTimeoutMs);
  if (!v) return std::nullopt;
  return std::chrono::milliseconds(*v);
}

bool is_valid_utf8(std::string_view s) {
  // The lossy conversion changes exactly the texts that are not UTF-8.
  return api::utf8_lossy(s) == s;
}

boost::system::result<Config, std::string> Config::from_env() {
  Config c{std::string(kDefaultRpcUrl), kDefaultPort, kDefaultNodeCallTimeout, std::nullopt};
  if (const char* url = std::getenv("KORVAX_RPC_URL"); url && is_valid_utf8(url)) c.rpc_url = url;
  if (const char* port = std::getenv("PORT"); port && is_valid_utf8(port)) {
    c.port = parse_port(port).value_or(kDefaultPort);
  }
  if (const char* timeout = std::getenv("NODE_CALL_TIMEOUT_MS"); timeout && *timeout) {
    auto ms = parse_timeout_ms(timeout);
    if (!ms) {
      return boost::system::result<Config, std::string>(
          boost::system::in_place_error,
          "NODE_CALL_TIMEOUT_MS must be a whole number of milliseconds from 1 to " +
              std::to_string(kMaxNodeCallTimeoutMs) + ", got \"" + api::utf8_lossy(timeout) + "\"");
    }
    c.node_call_timeout = *ms;
  }
  if (const char* max = std::getenv("MAX_REQUESTS_IN_FLIGHT"); max && *max) {
    auto n = parse_positive(max, kMaxRequestsInFlight);
    if (!n) {
      return boost::system::result<Config, std::string>(
          boost::system::in_place_error, "MAX_REQUESTS_IN_FLIGHT must be a whole number from 1 to " +
                                             std::to_string(kMaxRequestsInFlight) + ", got \"" +
                                             api::utf8_lossy(max) + "\"");
    }
    c.max_requests_in_flight = static_cast<std::size_t>(*n);
  }
  return c;
}

}  // namespace service
