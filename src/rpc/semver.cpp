/*
 * Turns semantic version text into a SemVer and prints one back. Parsing goes once from left to
 * right: three numbers read through a shared index, then the pre-release, then the build, each
 * step leaving the rest of the text to the next. The helpers return nullptr on success or a fixed
 * reason text, which parse puts into the error side of its result.
 */
#include "rpc/semver.hpp"

namespace rpc {
namespace {

using boost::system::in_place_error;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads one version number at s[i..]; advances i.
const char* read_number(std::string_view s, std::size_t& i, std::uint64_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && is_digit(s[i])) {
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    // Tested before multiplying, so the sum cannot wrap: 18446744073709551615 still passes, while
    // a final digit of 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return "version number out of range";
    out = out * 10 + d;
    ++i;
  }
  if (i == start) return "expected three dot-separated numbers";
  if (i - start > 1 && s[start] == '0') return "leading zero in a version number";
  return nullptr;
}

// Dot-separated identifiers; numeric identifiers without leading zeros when `pre`.
const char* check_identifiers(std::string_view s, bool pre) {
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    // After a trailing dot, start equals s.size(), which substr accepts, so "rc." yields an empty
    // identifier and the error below.
    auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return pre ? "empty pre-release identifier" : "empty build identifier";
    bool numeric = true;
    for (char c : id) {
      if (!is_ident_char(c)) return pre ? "invalid character in pre-release" : "invalid character in build";
      numeric = numeric && is_digit(c);
    }
    if (pre && numeric && id.size() > 1 && id[0] == '0')
      return "leading zero in a numeric pre-release identifier";
    if (dot == std::string_view::npos) return nullptr;
    start = dot + 1;
  }
}

}  // namespace

boost::system::result<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::size_t i = 0;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '.')
        return {in_place_error, "expected three dot-separated numbers"};
      ++i;
    }
    if (const char* e = read_number(text, i, *parts[k])) return {in_place_error, e};
  }
  auto rest = text.substr(i);
  if (!rest.empty() && rest[0] == '-') {
    // The '+' is looked for first because a build may itself contain '-': "-rc.1+b-2" has plus at
    // 5, giving "rc.1" here and leaving "+b-2".
    auto plus = rest.find('+');
    auto pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    if (const char* e = check_identifiers(pre, true)) return {in_place_error, e};
    v.pre = pre;
    rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
  }
  if (!rest.empty() && rest[0] == '+') {
    auto build = rest.substr(1);
    // A second '+' is not an identifier character, so "1.0.0+a+b" fails here.
    if (const char* e = check_identifiers(build, false)) return {in_place_error, e};
    v.build = build;
    rest = {};
  }
  if (!rest.empty()) return {in_place_error, "unexpected character after the version"};
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out.append("-").append(pre);
  if (!build.empty()) out.append("+").append(build);
  return out;
}

}  // namespace rpc
