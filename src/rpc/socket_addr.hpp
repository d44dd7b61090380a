// A socket address in its usual text form: "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace rpc {

struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // Accepts an IPv4 address in dotted decimal (four decimal parts, no leading zeros) or an
  // IPv6 address in square brackets (no zone), then ":" and a decimal port of at most five
  // digits up to 65535. Nothing else: no host names, no missing port, no whitespace.
  static std::optional<SocketAddr> parse(std::string_view text);

  // The same form: "10.0.0.1:8899", "[::1]:8899" (IPv6 compressed).
  [[nodiscard]] std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

}  // namespace rpc
