/*
 * Small building blocks for HTTP/1.1 messages: a cached date text, a test for parser errors, ASCII
 * lowering, and a writer that appends a response head straight to the caller's string. The writer
 * keeps no state beyond that string, so the order of its calls is the order of the bytes, and
 * end() must come last.
 */
#include "http/wire.hpp"

#include <charconv>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

namespace http_wire {

std::string_view DateCache::get() {
  std::time_t now = std::time(nullptr);
  // last_ starts at -1, so the first call formats. The returned view points into buf_, whose bytes
  // a later call may overwrite: copy the text to keep it.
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
  // Beast's HTTP errors share one category object, so the address of any one member's category
  // identifies them all. end_of_stream belongs to it too and is excluded by hand.
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Compares byte ranges rather than calling tolower, so the locale has no say and UTF-8 bytes
  // pass through.
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

ResponseHead::ResponseHead(std::string& out, unsigned status) : out_(out) {
  namespace bhttp = boost::beast::http;
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out_.append("HTTP/1.1 ");
  char digits[16];
  // to_chars writes no terminating zero; the length comes from the end pointer.
  const auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
  out_.append(digits, static_cast<std::size_t>(end - digits));
  out_.push_back(' ');
  out_.append(reason.data(), reason.size()).append("\r\n");
}

ResponseHead& ResponseHead::header(std::string_view name, std::string_view value) {
  out_.append(name).append(": ").append(value).append("\r\n");
  return *this;
}

ResponseHead& ResponseHead::header(std::string_view name, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the error code needs no
  // check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return header(name, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

ResponseHead& ResponseHead::lines(std::string_view formatted) {
  out_.append(formatted);
  return *this;
}

void ResponseHead::end() { out_.append("\r\n"); }

}  // namespace http_wire
