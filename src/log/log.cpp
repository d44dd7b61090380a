#include "log/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logging {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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

bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0)
    return false;
  return target.size() == directive.size() ||
         target.substr(directive.size()).starts_with("::");
}

struct State {
  Filter filter = Filter::parse("");
  Level max = Level::Error;
  bool color = true;
  std::mutex out;
  Sink sink;
};

State& state() {
  static State s;
  return s;
}

constexpr std::string_view kLevelText[] = {"  OFF", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColor[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                            "\x1b[35m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

Filter Filter::parse(std::string_view directives) {
  Filter f;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto entry = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (entry.empty()) continue;
    Level level;
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(entry, level)) f.default_level_ = level;
      continue;
    }
    auto target = trim(entry.substr(0, eq));
    if (!valid_target(target) || !parse_level(trim(entry.substr(eq + 1)), level)) continue;
    auto it = std::find_if(f.targets_.begin(), f.targets_.end(),
                           [&](const auto& d) { return d.first == target; });
    if (it != f.targets_.end())
      it->second = level;
    else
      f.targets_.emplace_back(std::string(target), level);
  }
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::Off) return false;
  for (const auto& [t, l] : targets_) {
    if (covers(t, target)) return level <= l;
  }
  return level <= default_level_;
}

Level Filter::max_level() const noexcept {
  Level m = default_level_;
  for (const auto& d : targets_) m = std::max(m, d.second);
  return m;
}

void init(Filter filter, bool color) {
  auto& s = state();
  s.max = filter.max_level();
  s.filter = std::move(filter);
  s.color = color;
}

void init_from_env() {
  const char* directives = std::getenv("LOG_LEVEL");
  const char* no_color = std::getenv("NO_COLOR");
  init(Filter::parse(directives ? directives : ""), !(no_color && *no_color));
}

bool enabled(Level level, std::string_view target) noexcept {
  const auto& s = state();
  return level <= s.max && s.filter.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool color) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(us / 1000000);
  auto frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[96];  // fits any int year
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(frac));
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

void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.out);
  s.sink = std::move(sink);
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& s = state();
  std::unique_lock lock(s.out);
  if (s.sink) {
    s.sink(level, target, message);
    return;
  }
  lock.unlock();
  auto line = format_line(std::chrono::system_clock::now(), level, target, message, s.color);
  lock.lock();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace logging
