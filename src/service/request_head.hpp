// The request-head rules of the HTTP server, for its sessions and for read_head(): the parser
// (bodies are counted against the limit and dropped), its limits and the verdict on a head.
// Threading: plain functions, callable from any thread.
#pragma once

#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include "service/http_server.hpp"

namespace service::http::detail {

// Request bodies are never used: count them against the limit and drop them.
struct discard_body {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

using RequestParser = boost::beast::http::request_parser<discard_body>;

// The settings' head and body limits on `parser`.
void apply_limits(RequestParser& parser, const Settings& settings);

// The answer to a request that could not be read; 0 for none (the peer left or went silent).
unsigned status_for_read_error(const boost::beast::error_code& ec, bool bytes_seen);

// The rules of read_head() for a head the parser accepted. `parser` tells the framing it
// derived (chunked, declared length, whether a body follows).
HeadVerdict judge_head(const boost::beast::http::request_header<>& head,
                       const boost::beast::http::basic_parser<true>& parser);

}  // namespace service::http::detail
