// Opening a connection for one call: name resolution (raced with the call's deadline), connect
// (once more after shedding idle connections when the process is out of descriptors), and the
// TLS handshake with the server's certificate verified.
// Threading: runs on the calling coroutine's event loop, whose sweeper is given.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "http/call.hpp"
#include "http/connection.hpp"
#include "http/deadlines.hpp"
#include "http/error.hpp"

namespace http_client::detail {

// A connection of `transport` ready for a request, attached to the call's watch; or the call's
// error.
boost::asio::awaitable<boost::system::result<std::shared_ptr<Connection>, HttpError>> connect(
    const Call& call, const boost::asio::any_io_executor& ex, Sweeper& sweeper,
    const std::shared_ptr<Transport>& transport);

}  // namespace http_client::detail
