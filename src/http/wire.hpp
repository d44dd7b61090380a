// HTTP/1.1 pieces shared by the service's server, the node client and korvax-devnet.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace http_wire {

// The Date header value, "Tue, 15 Dec 2026 13:10:36 GMT", recomputed at most once a second.
// One per thread (not synchronised).
class DateCache {
 public:
  std::string_view get();

 private:
  std::time_t last_ = -1;
  char buf_[64]{};
  std::size_t len_ = 0;
};

// True when Beast's parser refused the bytes as HTTP (a bad request line, header or framing),
// as opposed to the peer closing the stream.
bool is_http_parse_error(const boost::system::error_code& ec);

// ASCII letters lowered, other bytes unchanged (header names, URL schemes and host names).
std::string ascii_lower(std::string_view s);

// The one writer of response heads: the status line "HTTP/1.1 <status> <reason>" on
// construction, then one "name: value" line per header() in the order given, and the blank
// line on end(). Names and values are written as given: the caller keeps them free of CR and
// LF. Appends to `out`, which must outlive the writer.
class ResponseHead {
 public:
  ResponseHead(std::string& out, unsigned status);
  ResponseHead& header(std::string_view name, std::string_view value);
  ResponseHead& header(std::string_view name, std::uint64_t value);
  // Header lines already formatted, each ending in CRLF.
  ResponseHead& lines(std::string_view formatted);
  void end();

 private:
  std::string& out_;
};

}  // namespace http_wire
