/*
 * Turns a raw query string into SignatureQueryParams or an error text. decode_signature_query
 * walks the pairs from parse_form, which cuts the string at its separators first and only then
 * decodes the parts, so an escaped %26 or %3D stays inside its key or value. Each decoded part
 * passes through utf8_lossy, so the values, and the error text that quotes one, are valid UTF-8.
 */
#include "api/query.hpp"

namespace api {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // %41 gives 4 * 16 + 1 = 65, the letter A. A cut-off escape such as a final %4 fails the
      // bound above and is kept as text.
      raw.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  // The UTF-8 check waits until all escapes are joined, since one character may span several:
  // %C3%A9 is two bytes but one letter.
  return utf8_lossy(raw);
}

using QueryResult = boost::system::result<SignatureQueryParams, std::string>;

QueryResult fail(std::string text) { return QueryResult(boost::system::in_place_error, std::move(text)); }

std::string backquoted(std::string_view s) {
  std::string out = "`";
  out.append(s).push_back('`');
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (Unicode table 3-7).
    std::size_t len = 0;
    // The narrower bounds after E0 and F0 reject overlong forms, after ED surrogates, and after F4
    // code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Stray continuation bytes, C0, C1 and anything from F5 up cannot start a sequence.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < in.size(); ++j) {
      unsigned char c = byte(i + j);
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
    } else {
      out.append(kReplacement);  // the maximal valid prefix is replaced once
    }
    // j is at least 1, so the loop advances. The byte that broke a sequence is not consumed but
    // read again as a possible start: E2 82 41 gives one U+FFFD and then A.
    i += j;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(decode_component(piece), std::string{});
    else
      pairs.emplace_back(decode_component(piece.substr(0, eq)),
                         decode_component(piece.substr(eq + 1)));
  }
  return pairs;
}

boost::system::result<SignatureQueryParams, std::string> decode_signature_query(
    std::string_view query) {
  std::optional<std::string> pda;
  std::optional<IntentExecutionRequestType> type;
  // Keys other than the two below are ignored, even when repeated.
  for (auto& [key, value] : parse_form(query)) {
    if (key == "request_pda") {
      if (pda) return fail("duplicate field " + backquoted("request_pda"));
      pda = std::move(value);
    } else if (key == "request_type") {
      if (type) return fail("duplicate field " + backquoted("request_type"));
      type = parse_request_type(value);
      if (!type) {
        std::string text = "unknown variant " + backquoted(value) + ", expected one of ";
        for (std::size_t i = 0; i < std::size(kAllRequestTypes); ++i) {
          if (i) text.append(", ");
          text.append(backquoted(to_string(kAllRequestTypes[i])));
        }
        return fail(std::move(text));
      }
    }
  }
  // With both keys absent, request_pda is the one reported.
  if (!pda) return fail("missing field " + backquoted("request_pda"));
  if (!type) return fail("missing field " + backquoted("request_type"));
  return SignatureQueryParams{std::move(*pda), *type};
}

}  // namespace api
