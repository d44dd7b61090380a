#include "http/wire.hpp"

#include <boost/beast/http/error.hpp>

namespace http_wire {

std::string_view DateCache::get() {
  std::time_t now = std::time(nullptr);
  if (now != last_) {
    last_ = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len_ = std::strftime(buf_, sizeof buf_, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {buf_, len_};
}

bool is_http_parse_error(const boost::system::error_code& ec) {
  namespace bhttp = boost::beast::http;
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace http_wire
