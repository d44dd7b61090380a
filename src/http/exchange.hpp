// One request and its reply on an open connection: the write, interim replies passed over,
// the body read within the call's cap and charged to its client's reply account.
// Threading: runs on the connection's event loop, in the calling coroutine.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "http/call.hpp"
#include "http/client.hpp"
#include "http/connection.hpp"

namespace http_client::detail {

struct Exchange {
  std::optional<boost::system::result<HttpResponse, HttpError>> result;  // set unless the connection was stale
  bool reusable = false;
};

// Sends `req` (head and body in one buffer) on `conn`, whose stream is `stream`. A connection
// taken from the pool (`reused`) that fails before any reply byte was most likely closed by the
// server while idle: then `result` is empty and the caller tries another connection.
template <class Stream>
boost::asio::awaitable<Exchange> exchange(const Call& call, Connection& conn, Stream& stream,
                                          std::string& req, bool reused, ReadBody read_body);

extern template boost::asio::awaitable<Exchange> exchange(const Call&, Connection&, Connection::Plain&,
                                                          std::string&, bool, ReadBody);
extern template boost::asio::awaitable<Exchange> exchange(const Call&, Connection&, Connection::Tls&,
                                                          std::string&, bool, ReadBody);

}  // namespace http_client::detail
