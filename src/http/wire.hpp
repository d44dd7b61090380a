// HTTP/1.1 pieces shared by the service's server, the node client and korvax-devnet.
#pragma once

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

}  // namespace http_wire
