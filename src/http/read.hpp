// Reading an HTTP message with Beast's parser but without its composed-operation layers: one
// awaited read per system call. Used by the node client and korvax-devnet.
#pragma once

#include <algorithm>
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace http_wire {

// Room offered to each read: at least kMinRead bytes (most node messages arrive in one read),
// at most kMaxRead per system call.
inline constexpr std::size_t kMinRead = 1536;
inline constexpr std::size_t kMaxRead = 64 * 1024;

// Feeds `parser` what `buf` holds, without reading. True when that made progress or failed
// (`ec` then says which); false when the parser needs bytes from the stream.
template <class Parser>
bool put_buffered(boost::beast::flat_buffer& buf, Parser& parser, boost::system::error_code& ec) {
  if (buf.size() == 0) return false;
  const std::size_t used = parser.put(buf.data(), ec);
  buf.consume(used);
  if (ec != boost::beast::http::error::need_more && (ec || used != 0 || parser.is_done())) return true;
  ec = {};
  return false;
}

// One step: feeds `parser` what `buf` holds and, while it needs more, reads from `stream`;
// returns once the parser has made progress, or with the error. The end of the stream before
// any byte of the message is http::error::end_of_stream; after some, it ends the message if its
// framing allows (else the parser's error). Loop until is_header_done() or is_done().
template <class Stream, class Parser>
boost::asio::awaitable<boost::system::error_code> read_some(Stream& stream, boost::beast::flat_buffer& buf,
                                                            Parser& parser) {
  namespace http = boost::beast::http;
  boost::system::error_code ec;
  for (;;) {
    if (put_buffered(buf, parser, ec)) co_return ec;
    const std::size_t room = std::clamp(buf.capacity() - buf.size(), kMinRead, kMaxRead);
    auto [rec, n] = co_await stream.async_read_some(buf.prepare(room), boost::asio::as_tuple(boost::asio::use_awaitable));
    buf.commit(n);
    if (n != 0) continue;  // an error with data comes again on the next read
    if (rec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    co_return rec;
  }
}

}  // namespace http_wire
