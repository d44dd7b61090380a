// The error of the HTTP client and of the transport's HTTP-level checks.
// Threading: a plain value; copies may go to any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

namespace http_client {

class HttpError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,  // the URL is not an absolute http/https URL; nothing was sent
    Request,     // failed before the reply head arrived: resolve, connect, TLS, write, head
    Body,        // the head arrived; reading the body failed (broken, time-out, over the cap)
    Status,      // the reply status is not one the caller accepts
    Decode,      // the body is not what the caller expects (not JSON)
  };

  HttpError() = default;  // for result<T, HttpError>
  HttpError(Kind kind, std::string message, boost::system::error_code cause = {},
            std::optional<unsigned> status = std::nullopt, bool timeout = false)
      : kind_(kind),
        timeout_(timeout),
        status_(status),
        cause_(cause),
        message_(std::move(message)) {}

  // A reply body that is not JSON; `reason` is the JSON parser's message.
  static HttpError decode(std::string_view url, std::string_view reason, unsigned status) {
    std::string text = "error decoding response body for url (";
    text.append(url).append("): ").append(reason);
    return HttpError(Kind::Decode, std::move(text), {}, status);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // True when no part of a reply was received (the request may or may not have been sent).
  [[nodiscard]] bool before_head() const noexcept {
    return kind_ == Kind::InvalidUrl || kind_ == Kind::Request;
  }
  [[nodiscard]] bool is_timeout() const noexcept { return timeout_; }
  // The reply status, when a reply head was received.
  [[nodiscard]] std::optional<unsigned> status() const noexcept { return status_; }
  // The underlying system, TLS or parser error, when there is one.
  [[nodiscard]] boost::system::error_code cause() const noexcept { return cause_; }
  // The whole display text, naming the URL.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string to_string() const { return message_; }

  bool operator==(const HttpError&) const = default;

 private:
  Kind kind_ = Kind::Request;
  bool timeout_ = false;
  std::optional<unsigned> status_;
  boost::system::error_code cause_;
  std::string message_;
};

}  // namespace http_client
