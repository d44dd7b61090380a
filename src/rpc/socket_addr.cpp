/*
 * Converts between socket address text and SocketAddr. A leading '[' selects the IPv6 path, which
 * leaves the address to Asio after a character check; other text is split at its last colon and
 * read as IPv4 by hand. Both paths share the port reader, and a failure in any piece yields
 * nullopt.
 */
#include "rpc/socket_addr.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace rpc {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits keep v at 99999 or less, so it cannot overflow before the range check. Leading
  // zeros are allowed: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<boost::asio::ip::address_v4> parse_v4(std::string_view s) {
  // Parsed by hand so that the accepted set does not depend on the C library.
  unsigned parts = 0;
  std::size_t i = 0;
  boost::asio::ip::address_v4::bytes_type bytes{};
  while (true) {
    std::size_t start = i;
    unsigned v = 0;
    // Stops after three digits, so v stays below 1000. A fourth digit then fails the '.' test, or
    // the end-of-text test in the last part.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    bytes[parts++] = static_cast<unsigned char>(v);
    if (parts == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:80" close is 4, the colon is at 5 and the port starts at 6. The size test must
    // precede the read of text[close + 1].
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    std::string inside(text.substr(1, close - 1));
    if (inside.empty() || inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
      return std::nullopt;  // no zone ids, no whitespace
    boost::system::error_code ec;
    auto v6 = boost::asio::ip::make_address_v6(inside, ec);
    if (ec) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddr{v6, *port};
  }
  // Unbracketed IPv6 such as "::1:80" leaves "::1" for parse_v4, which refuses it.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = parse_v4(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return SocketAddr{*v4, *port};
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (ip.is_v6()) {
    out.append("[").append(ip.to_v6().to_string()).append("]");
  } else {
    out = ip.to_v4().to_string();
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace rpc
