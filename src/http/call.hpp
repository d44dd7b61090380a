// One call in progress: its URL, deadline, reply body cap, reply account and watch, and the
// errors it reports.
// Threading: lives in the call's coroutine frame, on the caller's event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "http/deadlines.hpp"
#include "http/error.hpp"
#include "http/limits.hpp"
#include "http/url.hpp"

namespace http_client::detail {

struct Call {
  const HttpUrl& url;
  TransportLimits::Account& account;  // charged with the reply bytes as they arrive
  Clock::time_point deadline;
  std::size_t body_limit;
  Sweeper::Watch* watch = nullptr;  // set when the call has a deadline

  // The connection whose operations the deadline cancels.
  void attach(Connection& c) const {
    if (watch != nullptr) watch->attach(&c);
  }
  bool expired(boost::system::error_code ec) const {
    return ec == boost::beast::error::timeout || (watch != nullptr && watch->fired()) ||
           (deadline != Clock::time_point::max() && Clock::now() >= deadline);
  }

  HttpError before_head(boost::system::error_code ec, std::string detail = {}) const {
    bool timeout = expired(ec);
    if (detail.empty()) detail = timeout ? "operation timed out" : ec.message();
    return HttpError(HttpError::Kind::Request,
                     fmt::format("error sending request for url ({}): {}", url.text(), detail), ec,
                     std::nullopt, timeout);
  }

  HttpError in_body(boost::system::error_code ec, unsigned status, std::string detail = {}) const {
    bool timeout = expired(ec);
    if (detail.empty()) {
      if (timeout)
        detail = "operation timed out";
      else if (ec == boost::beast::http::error::body_limit)
        detail = fmt::format("reply body exceeds {} bytes", body_limit);
      else
        detail = ec.message();
    }
    return HttpError(HttpError::Kind::Body,
                     fmt::format("error reading response body for url ({}): {}", url.text(), detail),
                     ec, status, timeout);
  }
};

}  // namespace http_client::detail
