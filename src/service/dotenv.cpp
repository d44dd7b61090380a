/*
 * Reads a ".env" file and copies its assignments into the process environment. load_dotenv()
 * climbs from a starting folder to the first regular ".env" file, reads it whole and hands the
 * text to parse_dotenv(), which runs a one-pass Parser over it. The Parser moves a single position
 * through the text and gives up at the first bad line, recording where that was in a DotenvStop.
 * The parsing is complete before the first variable is set, so references see the environment as
 * it was before the file, plus the file's own earlier lines.
 */
#include "service/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <iterator>

namespace service {
namespace {

// Longest value a line may produce. Expansion can double a value per reference, so without a
// bound a few lines of $A$A$A... would need gigabytes; a longer value ends the loading.
constexpr std::size_t kMaxValueBytes = 64 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// A recursive-descent parser over one text, meant for a single run(). Its helpers share pos_ and
// move it past what they accept; after a failure pos_ may be anywhere, so run() does not resume.
class Parser {
 public:
  Parser(std::string_view text,
         const std::function<std::optional<std::string>(const std::string&)>& lookup)
      : s_(text), lookup_(lookup) {}

  std::vector<std::pair<std::string, std::string>> run(DotenvStop* stop) {
    std::vector<std::pair<std::string, std::string>> out;
    while (pos_ < s_.size()) {
      // Kept because assignment() moves pos_ before it fails, and a quoted value may have carried
      // it several lines down; the stop is reported at the line where the assignment began.
      const std::size_t line_start = pos_;
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        next_line();
        continue;
      }
      std::string key, value;
      if (!assignment(key, value)) {  // a bad line ends the file
        if (stop) describe_stop(line_start, *stop);
        break;
      }
      // The copy must come before the moves below, which leave key and value unspecified. Later
      // lines find it here through expand().
      earlier_[key] = value;
      out.emplace_back(std::move(key), std::move(value));
      // A successful assignment() leaves pos_ at a line end, so this steps over exactly one line
      // break, or nothing at the end of the text.
      next_line();
    }
    return out;
  }

 private:
  // The 1-based number of the line at `at`, and the keys of the assignment-like lines from it.
  void describe_stop(std::size_t at, DotenvStop& stop) const {
    stop.line = 1;
    for (std::size_t i = 0; i < at; ++i) {
      // Counts "\r\n" once, at its '\n', and a lone '\r' as a break of its own, in step with
      // next_line().
      if (s_[i] == '\n' || (s_[i] == '\r' && (i + 1 >= s_.size() || s_[i + 1] != '\n'))) ++stop.line;
    }
    // Starts with the failing line itself, so its key is listed too when it looks like an
    // assignment. Values are not parsed here, only the part up to '='.
    while (at < s_.size()) {
      std::size_t end = at;
      while (end < s_.size() && s_[end] != '\n' && s_[end] != '\r') ++end;
      std::string_view line = s_.substr(at, end - at);
      while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
      if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) {
        line.remove_prefix(6);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
      }
      std::size_t n = 0;
      if (!line.empty() && is_key_start(line.front())) {
        while (n < line.size() && is_key_char(line[n])) ++n;
      }
      std::size_t eq = n;
      while (eq < line.size() && is_blank(line[eq])) ++eq;
      if (n > 0 && eq < line.size() && line[eq] == '=') {
        std::string key(line.substr(0, n));
        if (std::find(stop.keys.begin(), stop.keys.end(), key) == stop.keys.end()) stop.keys.push_back(std::move(key));
      }
      at = end;
      // The inner scan stopped at '\r', '\n' or the end, so these two steps always move on or
      // finish the loop.
      if (at < s_.size() && s_[at] == '\r') ++at;
      if (at < s_.size() && s_[at] == '\n') ++at;
    }
  }

  // The '\0' at the end of the text matches none of the characters callers test for, so they need
  // no bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  void next_line() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  }

  bool assignment(std::string& key, std::string& value) {
    // The blank after the word is required: "export=1" assigns to a key named "export".
    if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
      pos_ += 6;
      skip_blanks();
    }
    if (!is_key_start(peek())) return false;
    std::size_t start = pos_;
    while (pos_ < s_.size() && is_key_char(s_[pos_])) ++pos_;
    key.assign(s_.substr(start, pos_ - start));
    skip_blanks();
    if (peek() != '=') return false;
    ++pos_;
    skip_blanks();
    // A quoted value fails the whole line when other text follows the closing quote, as in A='x'y.
    if (peek() == '\'') return single_quoted(value) && rest_of_line_is_empty();
    if (peek() == '"') return double_quoted(value) && rest_of_line_is_empty();
    return unquoted(value);
  }

  // After a closing quote only blanks and a comment may follow.
  bool rest_of_line_is_empty() {
    // Unlike in an unquoted value, the '#' needs no blank before it here: A="x"#note is accepted.
    skip_blanks();
    if (peek() == '#') skip_to_line_end();
    return at_line_end();
  }

  bool single_quoted(std::string& value) {
    // The search runs over line breaks and knows no escapes, so the next single quote closes the
    // value whatever precedes it.
    auto close = s_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return false;
    value.assign(s_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return true;
  }

  bool double_quoted(std::string& value) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        switch (e) {
          case 'n': value.push_back('\n'); break;
          case 'r': value.push_back('\r'); break;
          case 't': value.push_back('\t'); break;
          case '\\': case '"': case '$': case '\'': value.push_back(e); break;
          // An unknown escape, including a backslash before a line break, fails the line rather
          // than being kept as written.
          default: return false;
        }
        pos_ += 2;
        continue;
      }
      if (c == '$') {
        if (!expand(value)) return false;
        // expand() has already moved pos_ past the reference. The text it appended is not scanned
        // again, so a '$' or quote inside an expanded value stays literal.
        continue;
      }
      value.push_back(c);
      ++pos_;
    }
    return false;  // no closing quote
  }

  bool unquoted(std::string& value) {
    while (!at_line_end()) {
      char c = s_[pos_];
      // A '#' opens a comment only at the start of the value or after a blank: "a#b" stays whole,
      // while "a #b" gives "a" once the trailing blank is trimmed below.
      if (c == '#' && (value.empty() || is_blank(value.back()))) {
        skip_to_line_end();
        break;
      }
      if (c == '"' || c == '\'' || c == '\\') return false;
      if (c == '$') {
        if (!expand(value)) return false;
        continue;
      }
      value.push_back(c);
      ++pos_;
    }
    while (!value.empty() && is_blank(value.back())) value.pop_back();
    return true;
  }

  // At '$': appends the value of $NAME or ${NAME} (empty when unknown); a lone '$' stays.
  bool expand(std::string& value) {
    // Names here stop at a '.', although keys may contain one: "$A.txt" is the value of A followed
    // by ".txt", and "${A.B}" fails the line. A digit may come first, so "$5" is a reference and
    // adds nothing when unknown.
    ++pos_;
    bool braced = peek() == '{';
    if (braced) ++pos_;
    std::size_t start = pos_;
    while (pos_ < s_.size() && (is_key_char(s_[pos_]) && s_[pos_] != '.')) ++pos_;
    std::string name(s_.substr(start, pos_ - start));
    if (braced) {
      if (peek() != '}' || name.empty()) return false;
      ++pos_;
    } else if (name.empty()) {
      value.push_back('$');
      return true;
    }
    std::optional<std::string> v = lookup_(name);
    // The lookup wins over the file's own lines. In load_dotenv() this agrees with setenv, which
    // leaves variables already set as they are.
    if (!v) {
      if (auto it = earlier_.find(name); it != earlier_.end()) v = it->second;
    }
    if (v) {
      // Checked before appending, so the value never grows past the bound here. With A holding
      // 40000 bytes, "$A$A" fails at the second reference, as 80000 exceeds 65536. Literal text is
      // not measured.
      if (value.size() + v->size() > kMaxValueBytes) return false;
      value.append(*v);
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  // Only a reference, so the function must outlive the Parser; parse_dotenv() ensures this by
  // finishing the run within the call.
  const std::function<std::optional<std::string>(const std::string&)>& lookup_;
  std::map<std::string, std::string> earlier_;
};

std::optional<std::string> from_environment(const std::string& name) {
  // Copied at once, since a later setenv may invalidate the pointer. A variable set to empty gives
  // an empty string, not nullopt, and so still hides an earlier line of the file.
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

// 0, or the errno of the failure.
int read_file(const std::filesystem::path& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int error = std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  return error;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(
    std::string_view text,
    const std::function<std::optional<std::string>(const std::string&)>& lookup, DotenvStop* stop) {
  if (stop) *stop = {};
  return Parser(text, lookup).run(stop);
}

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& start,
                                                 std::vector<std::string>* warnings) {
  std::error_code ec;
  std::filesystem::path dir = start;
  for (;;) {
    auto candidate = dir / ".env";
    // The error_code form does not throw on a file system error: a candidate that cannot be
    // examined counts as absent and the climb goes on.
    if (std::filesystem::is_regular_file(candidate, ec)) {  // a folder named ".env" is passed over
      std::string text;
      // A file that is found but cannot be read ends the search; parent folders are not tried in
      // its place.
      if (const int error = read_file(candidate, text); error != 0) {
        if (warnings) {
          warnings->push_back(candidate.string() + ": cannot be read (" + std::strerror(error) +
                              "); none of its variables were loaded");
        }
        return std::nullopt;
      }
      DotenvStop stop;
      for (const auto& [key, value] : parse_dotenv(text, from_environment, &stop)) {
        ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
      }
      if (stop.line != 0 && warnings) {
        std::string w = candidate.string() + ":" + std::to_string(stop.line) +
                        ": this line does not parse, so it and the lines after it were not loaded";
        if (stop.keys.empty()) {
          w += " (they set no variable)";
        } else {
          w += ": ";
          for (std::size_t i = 0; i < stop.keys.size(); ++i) w += (i ? ", " : "") + stop.keys[i];
        }
        warnings->push_back(std::move(w));
      }
      // Returned even when parsing stopped early, as the lines before the stop have been applied.
      return candidate;
    }
    // A root folder is its own parent, which ends the climb. A relative start ends at its first
    // component: "a/b" tries "a/b" and "a" only.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace service
