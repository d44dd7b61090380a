// Service configuration, read from the environment once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace service {

inline constexpr std::string_view kDefaultRpcUrl = "https://api.mainnet.korvax.network";
inline constexpr std::uint16_t kDefaultPort = 8080;

struct Config {
  std::string rpc_url;  // KORVAX_RPC_URL, verbatim; unset or not UTF-8 gives the default
  std::uint16_t port;   // PORT; anything that does not parse gives 8080

  // Never fails: unusable values fall back to the defaults silently.
  static Config from_env();
};

// Unsigned 16-bit decimal: one optional leading '+', then ASCII digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) noexcept;

bool is_valid_utf8(std::string_view s);

}  // namespace service
