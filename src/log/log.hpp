// Line logger shared by every subsystem: one line per event on standard output,
//   <RFC 3339 UTC timestamp, microseconds, "Z"> <level, right-aligned in 5> <target>: <message>
// or, in the JSON format, one object per line with the members timestamp, level, target and
// message (and request_id while a request is served); filtered by directives ("info", "warn,signature_service::server=debug").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Filter built from a comma-separated directive list. Each entry is a bare level
// ("off", "error", "warn", "info", "debug", "trace", any case) or target=level.
// Invalid entries are skipped (and appended to `skipped` when given; empty entries are not
// counted). Without a bare level, targets not named admit ERROR only.
class Filter {
 public:
  static Filter parse(std::string_view directives, std::vector<std::string>* skipped = nullptr);

  // A target directive "a::b" covers "a::b" and every target below it ("a::b::c"),
  // never a sibling ("a::bc"). The longest covering directive wins.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
  [[nodiscard]] Level max_level() const noexcept;

 private:
  Level default_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> targets_;  // longest target first
};

enum class Format : std::uint8_t { Text, Json };

// LOG_FORMAT's value: unset or empty, "text" or "json"; nullopt for anything else.
std::optional<Format> parse_format(const char* value) noexcept;

// Installs the process-wide filter, colour choice and format (JSON is never coloured). Call
// before other threads start.
void init(Filter filter, bool color, Format format = Format::Text);
// Reads LOG_LEVEL, NO_COLOR (a non-empty NO_COLOR turns colours off) and LOG_FORMAT. Returns
// the error text when LOG_FORMAT is unusable; the text format is installed then. The LOG_LEVEL
// entries that were skipped are appended to `skipped` when given. `extra` directives are
// applied before LOG_LEVEL's, so that LOG_LEVEL overrides them for the same target.
std::optional<std::string> init_from_env(std::vector<std::string>* skipped = nullptr,
                                         std::string_view extra = {});

[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;
// Formats and writes one line, whole, to standard output (no filtering here).
void write(Level level, std::string_view target, std::string_view message);

// Writes the uncoloured text line to standard error at once, whatever the filter: for what the
// operator must see even when the filter is what went wrong (an ignored setting). Thread-safe.
void write_stderr(Level level, std::string_view target, std::string_view message);

// The id of the request being served on this thread: JSON lines written meanwhile carry it as
// "request_id". Scopes nest; each restores the previous id. `id` must outlive the scope.
class RequestScope {
 public:
  explicit RequestScope(const std::string* id) noexcept;
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  const std::string* previous_;
};
// This thread's request id; nullptr outside a request.
[[nodiscard]] const std::string* current_request_id() noexcept;

// Receives every written event instead of standard output (for tests); an empty function
// restores standard output. Call while no other thread logs.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;
void set_sink(Sink sink);

// The exact line (with the trailing line feed), for the writer and for tests.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message, bool color);

// The JSON line (with the trailing line feed): {"timestamp":...,"level":"INFO","target":...,
// "message":...}, then "request_id" when `request_id` is not empty. Bytes that are not UTF-8
// become U+FFFD, so the line is always valid JSON.
std::string format_json_line(std::chrono::system_clock::time_point when, Level level,
                             std::string_view target, std::string_view message,
                             std::string_view request_id = {});

// Compact duration text: "2.5s", "1s", "350.1234ms", "12µs", "0ns"; fraction without
// trailing zeros, left out with its point when zero.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace logging

// The message is formatted only when the event passes the filter.
#define LOG_EVENT(level, target, ...)                                         \
  do {                                                                        \
    if (::logging::enabled((level), (target)))                               \
      ::logging::write((level), (target), ::fmt::format(__VA_ARGS__));        \
  } while (0)

#define LOG_ERROR(target, ...) LOG_EVENT(::logging::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LOG_EVENT(::logging::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) LOG_EVENT(::logging::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LOG_EVENT(::logging::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) LOG_EVENT(::logging::Level::Trace, target, __VA_ARGS__)
