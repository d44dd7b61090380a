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

bool is_valid_utf8(std::string_view s) {
  // The lossy conversion changes exactly the texts that are not UTF-8.
  return api::utf8_lossy(s) == s;
}

Config Config::from_env() {
  Config c{std::string(kDefaultRpcUrl), kDefaultPort};
  if (const char* url = std::getenv("KORVAX_RPC_URL"); url && is_valid_utf8(url)) c.rpc_url = url;
  if (const char* port = std::getenv("PORT"); port && is_valid_utf8(port)) {
    c.port = parse_port(port).value_or(kDefaultPort);
  }
  return c;
}

}  // namespace service
