/*
 * Builds the service configuration from environment variables, using small parsers that report bad
 * text as nullopt. from_env() starts from a Config full of defaults and replaces a field only once
 * its variable has passed its check. An ignored URL, port or access-log value leaves the default
 * in place and adds a notice, while a bad timeout or request bound returns an error instead of a
 * Config. Environment text quoted in a message goes through utf8_lossy first.
 */
#include "service/config.hpp"

#include <cstdlib>

#include "api/query.hpp"
#include "http/url.hpp"

namespace service {

std::optional<std::uint16_t> parse_port(std::string_view text) noexcept {
  // Only one '+' is dropped: "+8080" gives 8080, while "+" alone and "++1" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v cannot wrap however long the text is: "65536" reaches 6553,
    // then 65536, and is refused. Port 0 and leading zeros pass.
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
    // v is at most `max` before each step, so the product stays in range as long as `max` * 10 + 9
    // fits in 64 bits; both limits used here are far below that.
    if (v > max) return std::nullopt;
  }
  // Catches "0" and "000"; leading zeros before another digit are fine, so "007" gives 7.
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

std::optional<std::string> rpc_url_problem(std::string_view url) {
  auto parsed = http_client::HttpUrl::parse(url);
  if (parsed) return std::nullopt;
  return parsed.error().message();
}

namespace {
// The value as a quoted JSON-like string: bytes that are not UTF-8 shown as U+FFFD.
std::string quoted(std::string_view value) {
  std::string out(1, '"');
  out.append(api::utf8_lossy(value)).push_back('"');
  return out;
}
}  // namespace

boost::system::result<Config, std::string> Config::from_env(std::vector<SettingNotice>* notices) {
  Config c{std::string(kDefaultRpcUrl), kDefaultPort, kDefaultNodeCallTimeout, std::nullopt};
  const auto notice = [notices](logging::Level level, std::string text) {
    if (notices) notices->push_back({level, std::move(text)});
  };
  if (const char* url = std::getenv("KORVAX_RPC_URL")) {
    if (is_valid_utf8(url)) {
      c.rpc_url = url;
    } else {
      notice(logging::Level::Warn, "KORVAX_RPC_URL " + quoted(url) + " is not valid UTF-8; using the default " +
                                       std::string(kDefaultRpcUrl));
    }
  }
  // Runs on whichever URL was chosen above. A URL with a problem is still kept in the Config; only
  // the notice tells of it.
  if (auto problem = rpc_url_problem(c.rpc_url)) {
    notice(logging::Level::Error, "KORVAX_RPC_URL can never work: " + *problem +
                                      "; every call to the node will fail until it is corrected");
  }
  if (const char* port = std::getenv("PORT")) {
    // An empty PORT does not count as unset: parse_port() refuses it, so it brings the notice and
    // the default.
    auto parsed = is_valid_utf8(port) ? parse_port(port) : std::nullopt;
    if (parsed) {
      c.port = *parsed;
    } else {
      notice(logging::Level::Warn, "PORT " + quoted(port) + " is not a port number from 0 to 65535; using " +
                                       std::to_string(kDefaultPort));
    }
  }
  if (const char* access = std::getenv("ACCESS_LOG")) {
    const std::string_view v(access);
    if (v == "1") {
      c.access_log = true;
    } else if (!v.empty() && v != "0") {
      notice(logging::Level::Warn, "ACCESS_LOG " + quoted(v) + " is neither \"1\" nor \"0\"; the access log stays off");
    }
  }
  // Here an empty variable counts as unset and keeps the default without a word.
  if (const char* timeout = std::getenv("NODE_CALL_TIMEOUT_MS"); timeout && *timeout) {
    auto ms = parse_timeout_ms(timeout);
    if (!ms) {
      // Notices were appended straight to the caller's vector, so those gathered so far remain
      // available along with the error.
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
