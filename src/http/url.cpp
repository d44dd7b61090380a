/*
 * Splits an absolute URL once into the pieces a request needs: host and port to connect to, target
 * and Host header to send, and a key for pooling connections. Parsing stops at the first failed
 * check and returns an InvalidUrl error quoting the text. The later pieces are built from the
 * earlier ones, so scheme, port and host must be settled before the header and key.
 */
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "http/wire.hpp"

namespace http_client {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using boost::system::in_place_error;

HttpError invalid_url(std::string_view text, std::string_view why) {
  return HttpError(HttpError::Kind::InvalidUrl,
                   fmt::format("invalid URL \"{}\": {}", text, why));
}

}  // namespace

boost::system::result<HttpUrl, HttpError> HttpUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return {in_place_error, invalid_url(text, "not an absolute URL")};
  const auto& u = *parsed;
  HttpUrl out;
  out.text_ = std::string(text);
  auto scheme = http_wire::ascii_lower(u.scheme());
  if (scheme == "https")
    out.tls_ = true;
  else if (scheme != "http")
    return {in_place_error, invalid_url(text, "scheme is neither http nor https")};
  if (!u.has_authority() || u.encoded_host().empty())
    return {in_place_error, invalid_url(text, "empty host")};

  std::uint16_t default_port = out.tls_ ? 443 : 80;
  out.port_ = default_port;
  if (u.has_port() && !u.port().empty()) {
    auto p = u.port();
    unsigned v = 0;
    for (char c : p) {
      // The bound is tested after each digit, so v cannot overflow however long the port is:
      // "65536" reaches 6553, then 65536, and is refused. Port 0 passes.
      if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 65535)
        return {in_place_error, invalid_url(text, "invalid port")};
    }
    out.port_ = static_cast<std::uint16_t>(v);
  }

  error_code ec;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      // The address is written out again from its parsed value, so different spellings share one
      // text: "[0:0:0:0:0:0:0:1]" and "[::1]" both give "::1".
      out.host_ = u.host_ipv4_address().to_string();
      out.ip_ = asio::ip::make_address(out.host_, ec);
      break;
    case boost::urls::host_type::ipv6:
      out.host_ = u.host_ipv6_address().to_string();
      out.ip_ = asio::ip::make_address(out.host_, ec);
      break;
    case boost::urls::host_type::name:
      // ip_ stays empty here, which is how callers tell a name from an address.
      out.host_ = http_wire::ascii_lower(u.host_name());
      break;
    default: return {in_place_error, invalid_url(text, "unsupported host")};
  }
  if (ec) return {in_place_error, invalid_url(text, "invalid address")};

  // Taken still percent-encoded, so an escaped "?" or space in the path cannot break the request
  // line.
  out.target_ = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out.target_.append("?").append(u.encoded_query());
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "literal" + std::string here.
  if (u.host_type() == boost::urls::host_type::ipv6)
    out.host_header_.append("[").append(out.host_).append("]");
  else
    out.host_header_ = out.host_;
  if (out.port_ != default_port) out.host_header_.append(":").append(std::to_string(out.port_));
  out.pool_key_ = scheme + "://" + out.host_ + ":" + std::to_string(out.port_);
  return out;
}

}  // namespace http_client
