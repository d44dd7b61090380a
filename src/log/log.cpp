/*
 * Decides which log messages pass a directive filter and writes them as text or JSON lines.
 * Directives are parsed into a Filter, which init() stores with the output settings in one
 * process-wide State; enabled() consults it, while write() formats and emits whatever it is given.
 * A sink, once set, receives the raw message instead of stdout. init() changes the filter and
 * format without the mutex, and readers take no lock for them, so it must finish before other
 * threads log.
 */
#include "log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

// Folds ASCII capitals in `a` only, so `b` must already be lowercase: ("WARN", "warn") matches,
// ("warn", "WARN") does not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Leaves `out` untouched when the name is unknown.
bool parse_level(std::string_view s, Level& out) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto [name, level] : kNames) {
    if (iequals(s, name)) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A directive covers its own target and the paths below it, cut at "::": "korvax" covers
// "korvax::repository" but not "korvaxd".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
    return false;
  return target.size() == directive.size() ||
         target.substr(directive.size()).starts_with("::");
}

struct State {
  Filter filter = Filter::parse("");
  // Copy of filter.max_level(), set together with the filter by init(), so that enabled() can
  // reject a verbose message without walking the targets.
  Level max = Level::Error;
  bool color = true;
  Format format = Format::Text;
  // Guards `sink` and keeps output lines whole; the other fields are not covered by it.
  std::mutex out;
  Sink sink;
};

// A function-local static is built on first use, so logging also works during the static
// initialisation of other files.
State& state() {
  static State s;
  return s;
}

// This table and the two below are indexed by the numeric Level, so their entries must follow the
// enum's order.
constexpr std::string_view kLevelText[] = {"  OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColor[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                            "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kJsonLevel[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

// "2026-12-15T13:10:36.000042Z" into `out`; returns its length.
int timestamp(std::chrono::system_clock::time_point when, char (&out)[96]) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1000000);
  auto frac = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 us gives
  // secs 0 and frac -1, corrected here to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<long>(frac));
}

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), 0 if there is none.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0. The
  // narrowed second-byte ranges below likewise exclude overlong forms (0xE0, 0xF0) and code points
  // above U+10FFFF (0xF4).
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test must come first, as it keeps b(1) and the loop below inside `s`; a sequence cut
  // off by the end counts as malformed.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// A JSON string literal of `s`, quotes included.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no valid sequence
        // Only one byte is consumed, so scanning resumes at the very next one: E2 82 41 yields two
        // replacement characters and then "A".
        s.remove_prefix(1);
      } else {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          // The high digit is 0 or 1 here, so byte 0x1B ends in 001b.
          out.append("\\u00").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

}  // namespace

// Reads comma-separated entries, each a bare level (the default) or target=level, as in
// "info,korvax=debug". Later entries override earlier ones for the same target or the default.
// Malformed entries change nothing and are reported through `skipped` when it is given.
Filter Filter::parse(std::string_view directives, std::vector<std::string>* skipped) {
  Filter f;
  const auto skip = [skipped](std::string_view entry) {
    if (skipped) skipped->emplace_back(entry);
  };
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto entry = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Empty entries, as in "info,,bls=warn", are ignored without being reported.
    if (entry.empty()) continue;
    Level level;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(entry, level))
        f.default_level_ = level;
      else
        skip(entry);
      continue;
    }
    auto target = trim(entry.substr(0, eq));
    if (!valid_target(target) || !parse_level(trim(entry.substr(eq + 1)), level)) {
      skip(entry);
      continue;
    }
    auto it = std::find_if(f.targets_.begin(), f.targets_.end(),
                           [&](const auto& d) { return d.first == target; });
    if (it != f.targets_.end())
      it->second = level;
    else
      f.targets_.emplace_back(std::string(target), level);
  }
  // Longest target first, so that the first match in enabled() is the most specific:
  // "korvax::repository" is tried before "korvax". Different targets of equal length cannot both
  // cover one target, so their order does not matter.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Off is the lowest level and would otherwise pass the comparisons below.
  if (level == Level::Off) return false;
  for (const auto& [t, l] : targets_) {
    // The first covering target decides alone, even against a more verbose default: with
    // "debug,korvax=warn", an info message from korvax::repository is rejected.
    if (covers(t, target)) return level <= l;
  }
  return level <= default_level_;
}

// Takes the targets into account because one may be more verbose than the default:
// "error,bls=debug" gives Debug.
Level Filter::max_level() const noexcept {
  Level m = default_level_;
  for (const auto& d : targets_) m = std::max(m, d.second);
  return m;
}

// An unset or empty value means text. Matching is case-sensitive, unlike level names, and anything
// else gives nullopt.
std::optional<Format> parse_format(const char* value) noexcept {
  if (value == nullptr) return Format::Text;
  const std::string_view v(value);
  if (v.empty() || v == "text") return Format::Text;
  if (v == "json") return Format::Json;
  return std::nullopt;
}

void init(Filter filter, bool color, Format format) {
  auto& s = state();
  // Must be read before the filter is moved from on the next line.
  s.max = filter.max_level();
  s.filter = std::move(filter);
  s.color = color && format == Format::Text;
  s.format = format;
}

// Places `extra` before LOG_LEVEL, so the environment's entries override the program's own. A bad
// LOG_FORMAT does not stop initialisation: text format is installed and the error is returned for
// the caller to handle. NO_COLOR counts only when it is not empty.
std::optional<std::string> init_from_env(std::vector<std::string>* skipped, std::string_view extra) {
  const char* directives = std::getenv("LOG_LEVEL");
  const char* no_color = std::getenv("NO_COLOR");
  const char* format_text = std::getenv("LOG_FORMAT");
  const auto format = parse_format(format_text);
  std::string all(extra);
  if (directives && *directives) {
    if (!all.empty()) all.push_back(',');
    all.append(directives);
  }
  // `extra` is the program's own and valid: only LOG_LEVEL's entries can be skipped.
  init(Filter::parse(all, skipped), !(no_color && *no_color), format.value_or(Format::Text));
  if (format) return std::nullopt;
  std::string error = "LOG_FORMAT must be \"text\" or \"json\", got ";
  // format_text cannot be null here, since an unset variable parses as text.
  append_json_string(error, format_text);
  return error;
}

bool enabled(Level level, std::string_view target) noexcept {
  const auto& s = state();
  return level <= s.max && s.filter.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool color) {
  char stamp[96];  // fits any int year
  timestamp(when, stamp);
  auto idx = static_cast<std::size_t>(level);
  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (color) {
    line.append(kDim).append(stamp).append(kReset).append(" ");
    line.append(kLevelColor[idx]).append(kLevelText[idx]).append(kReset).append(" ");
    line.append(kDim).append(target).append(":").append(kReset).append(" ");
  } else {
    line.append(stamp).append(" ").append(kLevelText[idx]).append(" ");
    line.append(target).append(": ");
  }
  line.append(message).push_back('\n');
  return line;
}

// Escaping turns line breaks inside the message into \n, so each record stays on one physical
// line. The request_id member is left out when the id is empty.
std::string format_json_line(std::chrono::system_clock::time_point when, Level level,
                             std::string_view target, std::string_view message,
                             std::string_view request_id) {
  char stamp[96];
  const int n = timestamp(when, stamp);
  std::string line;
  line.reserve(80 + target.size() + message.size());
  line.append(R"({"timestamp":")").append(stamp, static_cast<std::size_t>(n));
  line.append(R"(","level":")").append(kJsonLevel[static_cast<std::size_t>(level)]);
  line.append(R"(","target":)");
  append_json_string(line, target);
  line.append(R"(,"message":)");
  append_json_string(line, message);
  if (!request_id.empty()) {
    line.append(R"(,"request_id":)");
    append_json_string(line, request_id);
  }
  line.append("}\n");
  return line;
}

namespace {
// Borrowed, not owned: the string must outlive the scope that set it.
thread_local const std::string* t_request_id = nullptr;
}  // namespace

// Remembers the outer id so that nested scopes restore it. Scopes must therefore end in reverse
// order, on the thread that created them.
RequestScope::RequestScope(const std::string* id) noexcept : previous_(t_request_id) { t_request_id = id; }
RequestScope::~RequestScope() { t_request_id = previous_; }
const std::string* current_request_id() noexcept { return t_request_id; }

// Bypasses the sink, the JSON format and colour, but shares the mutex with write().
void write_stderr(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  const auto line = format_line(std::chrono::system_clock::now(), level, target, message, false);
  std::lock_guard lock(s.out);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Taking the lock means the sink is not replaced while a call to it is running; an empty sink
// brings back stdout.
void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.out);
  s.sink = std::move(sink);
}

// Applies no level check of its own; that is left to enabled().
void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::unique_lock lock(s.out);
  if (s.sink) {
    // Runs with the mutex held, so sink calls are serialised. A sink must not call write(),
    // write_stderr() or set_sink(), which would lock the same non-recursive mutex again.
    s.sink(level, target, message);
    return;
  }
  // Formatting happens outside the lock so that threads do not wait for one another's string
  // building. Since the time is taken before relocking, lines from different threads can appear
  // slightly out of timestamp order.
  lock.unlock();
  const auto now = std::chrono::system_clock::now();
  const std::string* id = t_request_id;
  auto line = s.format == Format::Json ? format_json_line(now, level, target, message, id ? *id : std::string_view{})
                                       : format_line(now, level, target, message, s.color);
  lock.lock();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace logging
