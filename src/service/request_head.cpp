/*
 * Decides from the bytes of an HTTP request head whether it is incomplete, refused with a status
 * or accepted, and splits request targets. read_head() sets up a parser through apply_limits(),
 * turns a parse failure into a status with status_for_read_error() and passes a complete head to
 * judge_head(), which applies the Transfer-Encoding, Host and Expect rules. parse_target() stands
 * apart from that path and returns views into the caller's text. No state is kept between calls.
 */
#include "service/request_head.hpp"

#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "http/wire.hpp"

namespace service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace detail {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_tchar(char c) { return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Transfer-Encoding over all its field lines, as one list: true when it delimits a body,
// i.e. "chunked" is the final coding, given once, and every element is a plain token (empty
// elements are allowed by the list syntax).
bool chunked_is_final(const bhttp::request_header<>& head) {
  // Both run across all field lines: "gzip" on one line and "chunked" on the next end with last
  // "chunked" and a count of 1, which passes. "chunked, chunked" counts 2 and "chunked, gzip" ends
  // on gzip, so both fail.
  std::string_view last;
  int chunked = 0;
  auto [first, end] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto f = first; f != end; ++f) {
    std::string_view value(f->value().data(), f->value().size());
    while (true) {
      auto comma = value.find(',');
      // Without a comma the count is npos and substr() takes the whole rest, so the last element
      // is checked too before the loop ends.
      auto element = trim_ows(value.substr(0, comma));
      if (!element.empty()) {
        for (char c : element)
          if (!is_tchar(c)) return false;
        last = element;
        chunked += beast::iequals(element, "chunked");
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return chunked == 1 && beast::iequals(last, "chunked");
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// uri-host [ ":" port ] (RFC 3986): a bracketed IP literal or a registered name (IPv4 text is
// one), then optional decimal port digits. An empty value is allowed.
bool valid_host(std::string_view v) {
  std::size_t i = 0;
  if (!v.empty() && v[0] == '[') {
    auto close = v.find(']');
    // close == 1 is the empty literal "[]".
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1))
      if (!is_hex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    i = close + 1;
  } else {
    static constexpr std::string_view kRegName = "-._~!$&'()*+,;=";
    for (; i < v.size() && v[i] != ':'; ++i) {
      char c = v[i];
      if (c == '%') {
        // Both digits must lie inside the value: in "a%4" i is 1 and i + 2 equals the size 3, so
        // it is refused, while "a%41" passes. The loop's own ++i then steps past the second digit.
        if (i + 2 >= v.size() || !is_hex(v[i + 1]) || !is_hex(v[i + 2])) return false;
        i += 2;
      } else if (!is_alnum(c) && kRegName.find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  // A registered name can only stop at ':', so this catches text after a bracketed literal, such
  // as "[::1]x". A bare "host:" passes, as the digit loop below then has nothing to check.
  if (v[i] != ':') return false;
  for (char c : v.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

void apply_limits(RequestParser& parser, const Settings& settings) {
  parser.header_limit(static_cast<std::uint32_t>(settings.max_head_bytes));
  parser.body_limit(settings.max_body_bytes);
}

unsigned status_for_read_error(const beast::error_code& ec, bool bytes_seen) {
  // The two limit errors come first so that each keeps its own status. A parse error before any
  // byte was received falls through to 0.
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::header_limit) return 431;
  if (http_wire::is_http_parse_error(ec) && bytes_seen) return 400;
  return 0;
}

HeadVerdict judge_head(const bhttp::request_header<>& head, const bhttp::basic_parser<true>& parser) {
  // Beast gives the version as major * 10 + minor, so 11 is HTTP/1.1.
  const bool http11 = head.version() >= 11;
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    // The parser must agree that the body is chunked, or the two readings differ.
    if (!http11 || !chunked_is_final(head) || !parser.chunked()) return {400, false};
  }
  if (http11) {
    // Missing and repeated Host fields are both refused; an HTTP/1.0 head skips the check
    // altogether.
    if (head.count(bhttp::field::host) != 1) return {400, false};
    auto host = head[bhttp::field::host];
    if (!valid_host(std::string_view(host.data(), host.size()))) return {400, false};
  }
  bool expects = false;
  if (http11) {
    // An absent field reads as an empty string, which compares unequal below.
    auto expect = head[bhttp::field::expect];
    expects = beast::iequals(trim_ows(std::string_view(expect.data(), expect.size())), "100-continue");
  }
  // The parser is already done when no body follows the head, and then there is nothing to ask the
  // client to continue with.
  return {0, expects && !parser.is_done()};
}

}  // namespace detail

std::optional<HeadVerdict> read_head(std::string_view bytes, const Settings& settings) {
  detail::RequestParser parser;
  detail::apply_limits(parser, settings);
  // Makes put() stop after the head, so body bytes that came along in `bytes` are not parsed here.
  parser.eager(false);
  beast::error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  // need_more is an error code as well, so it must be tested before the general case or an
  // incomplete head would be taken for a failed one.
  if (ec == bhttp::error::need_more) return std::nullopt;
  if (ec) return HeadVerdict{detail::status_for_read_error(ec, !bytes.empty()), false};
  if (!parser.is_header_done()) return std::nullopt;
  return detail::judge_head(parser.get(), parser);
}

Request parse_target(std::string_view target) noexcept {
  Request r{Method::Other, target, target, {}};
  // Splits at the first '?': "/a?x=1?y" gives "/a" and "x=1?y". Without one, path stays the whole
  // target and query stays empty.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    r.path = target.substr(0, q);
    r.query = target.substr(q + 1);
  }
  if (!r.path.starts_with('/')) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
      if (!beast::iequals(r.path.substr(0, scheme.size()), scheme)) continue;
      auto slash = r.path.find('/', scheme.size());  // end of the authority
      r.path = slash == std::string_view::npos ? std::string_view("/") : r.path.substr(slash);
      break;
    }
  }
  return r;
}

}  // namespace service::http
