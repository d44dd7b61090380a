// An absolute http or https URL, split for sending.
// Threading: a plain value; parse() and the accessors may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include "http/error.hpp"

namespace http_client {

class HttpUrl {
 public:
  // Fails (HttpError::Kind::InvalidUrl) unless the text is an absolute URL with scheme http
  // or https (any case), a non-empty host (name, IPv4, or IPv6 in brackets) and a valid
  // port. A fragment is ignored; user information is not sent.
  static boost::system::result<HttpUrl, HttpError> parse(std::string_view text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] bool tls() const noexcept { return tls_; }
  // Host name, or the address text (IPv6 without brackets).
  [[nodiscard]] const std::string& host() const noexcept { return host_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // Set when the host is an IP address literal (no name resolution, no SNI).
  [[nodiscard]] const std::optional<boost::asio::ip::address>& ip() const noexcept { return ip_; }
  // Origin-form request target: path ("/" when empty) and query.
  [[nodiscard]] const std::string& target() const noexcept { return target_; }
  // Value of the Host header: host as in the URL, and ":port" unless it is the default.
  [[nodiscard]] const std::string& host_header() const noexcept { return host_header_; }
  // Connections are pooled per scheme, host and port.
  [[nodiscard]] const std::string& pool_key() const noexcept { return pool_key_; }

 private:
  std::string text_;
  bool tls_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<boost::asio::ip::address> ip_;
  std::string target_;
  std::string host_header_;
  std::string pool_key_;
};

}  // namespace http_client
