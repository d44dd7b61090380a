/*
 * Pins down the logging module's observable text and decisions: which levels a filter lets
 * through, how a line looks as plain text, coloured text and JSON, which format names are accepted
 * and how durations are written. Most tests walk a table of inputs with expected results and name
 * the failing row in the message. The line formatters take the time as an argument, so whole lines
 * can be compared exactly. The current request id is the one piece of state that outlives a call,
 * and its test checks that it is unset again at the end.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace logging {
namespace {

using L = Level;

// Parsing has no failure result: bad entries fall away and the rest decides. With
// "a=error,a::b=trace", the target a::b::c is covered by both entries; a::b is the longer one, so
// Trace is let through.
TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      // Unset, empty or without a valid entry: ERROR only.
      {"", L::Error, "signature_service::server", true},
      {"", L::Warn, "signature_service::server", false},
      {"nonsense,=info,x=loud", L::Info, "x", false},
      {"nonsense,=info,x=loud", L::Error, "x", true},
      {"info", L::Info, "signature_service::server", true},
      {"INFO", L::Info, "a", true},
      {"info", L::Debug, "a", false},
      {"off", L::Error, "a", false},
      {"trace", L::Trace, "a", true},
      // A target covers itself and everything below it, never a sibling.
      {"warn,signature_service::server=debug", L::Debug, "signature_service::server", true},
      {"warn,signature_service::server=debug", L::Debug, "signature_service::server::x", true},
      {"warn,signature_service::server=debug", L::Debug, "signature_service::serverx", false},
      {"warn,signature_service::server=debug", L::Info, "signature_service::epoch_service", false},
      {"warn,signature_service::server=debug", L::Warn, "signature_service::epoch_service", true},
      // The longest covering target wins, whatever the order.
      {"a=error,a::b=trace", L::Trace, "a::b::c", true},
      {"a::b=trace,a=error", L::Warn, "a::x", false},
      {"a=off", L::Error, "a", false},
      {"a=off", L::Error, "b", true},
      // Without a bare level, unnamed targets stay at ERROR.
      {"a=info", L::Warn, "b", false},
      // Later entries replace earlier ones.
      {"info,error", L::Info, "a", false},
      {" info , a = debug ", L::Debug, "a", true},
      // An invalid entry is skipped, the valid ones still apply.
      {"a=bogus,info", L::Info, "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << '"' << c.directives << "\" " << static_cast<int>(c.level) << ' ' << c.target;
  }
}

// The optional second argument collects the rejected entries in input order, trimmed at the ends
// but not inside, so " a b =info" is reported as "a b =info". Level names match in any case, which
// is why "a::b=Trace" is not reported.
TEST(LogFilter, SkippedEntriesAreReported) {
  struct Case {
    const char* directives;
    std::vector<std::string> skipped;
  };
  const Case cases[] = {
      {"", {}},
      {"info, ,a=debug,", {}},  // empty entries are not settings
      {"verbose", {"verbose"}},
      {"verbose,info", {"verbose"}},
      {"nonsense,=info,x=loud, a b =info", {"nonsense", "=info", "x=loud", "a b =info"}},
      {"INFO,a::b=Trace", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> skipped;
    Filter::parse(c.directives, &skipped);
    EXPECT_EQ(skipped, c.skipped) << c.directives;
  }
}

TEST(LogLine, PlainFormat) {
  using namespace std::chrono;
  // 2026-12-15T13:10:36.000042Z
  sys_seconds secs = sys_days{year{2026} / 12 / 15} + hours{13} + minutes{10} + seconds{36};
  // Adding microseconds changes the time point's type, so it is cast back to the clock's own
  // duration.
  auto when = time_point_cast<system_clock::duration>(secs + microseconds{42});
  // Level names are right-aligned to five characters, so INFO and WARN get an extra space and the
  // targets line up.
  EXPECT_EQ(format_line(when, L::Info, "signature_service::server", "hello", false),
            "2026-12-15T13:10:36.000042Z  INFO signature_service::server: hello\n");
  EXPECT_EQ(format_line(when, L::Error, "t", "m", false), "2026-12-15T13:10:36.000042Z ERROR t: m\n");
  EXPECT_EQ(format_line(when, L::Warn, "t", "m", false), "2026-12-15T13:10:36.000042Z  WARN t: m\n");
  EXPECT_EQ(format_line(when, L::Debug, "t", "m", false), "2026-12-15T13:10:36.000042Z DEBUG t: m\n");
  EXPECT_EQ(format_line(when, L::Trace, "t", "m", false), "2026-12-15T13:10:36.000042Z TRACE t: m\n");
}

TEST(LogLine, ColouredFormatKeepsTheSameText) {
  // The current time will do here, since both lines are made from the same value and only compared
  // with each other.
  auto when = std::chrono::system_clock::now();
  auto plain = format_line(when, L::Warn, "a::b", "text", false);
  auto coloured = format_line(when, L::Warn, "a::b", "text", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Removing the escape sequences gives the plain line back.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Jumps to the 'm' that ends a colour sequence; the loop's own increment then steps past it.
      i = coloured.find('m', i);
      continue;
    }
    stripped.push_back(coloured[i]);
  }
  EXPECT_EQ(stripped, plain);
}

TEST(LogLine, JsonFormat) {
  using namespace std::chrono;
  sys_seconds secs = sys_days{year{2026} / 12 / 15} + hours{13} + minutes{10} + seconds{36};
  auto when = time_point_cast<system_clock::duration>(secs + microseconds{42});
  EXPECT_EQ(format_json_line(when, L::Info, "signature_service::server", "hello"),
            R"({"timestamp":"2026-12-15T13:10:36.000042Z","level":"INFO","target":"signature_service::server",)"
            R"("message":"hello"})"
            "\n");
  struct Case {
    std::string_view message;
    std::string_view written;  // the message member as written
    std::string_view read;     // what a JSON reader gets back
  };
  // The written column fixes the exact escaping, the read column what a parser returns. The row
  // with a NUL gives its length, 6, because a view made from the bare literal would stop after
  // "nul". Valid UTF-8 passes through unescaped, while the three bytes of the surrogate become
  // three replacement characters.
  const Case cases[] = {
      {"a \"quoted\" \\ path", R"("a \"quoted\" \\ path")", "a \"quoted\" \\ path"},
      {"two\nlines\r\t", R"("two\nlines\r\t")", "two\nlines\r\t"},
      {std::string_view("nul\0\x01\x1f", 6), R"("nul\u0000\u0001\u001f")", std::string_view("nul\0\x01\x1f", 6)},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // Bytes that are not UTF-8 (a lone continuation, a truncated sequence, a surrogate, an
      // overlong form) become U+FFFD, one per byte.
      {"x\x80y", "\"x\xEF\xBF\xBDy\"", "x\xEF\xBF\xBDy"},
      {"\xC3", "\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  const std::pair<Level, std::string_view> levels[] = {
      {L::Error, "ERROR"}, {L::Warn, "WARN"}, {L::Info, "INFO"}, {L::Debug, "DEBUG"}, {L::Trace, "TRACE"}};
  for (auto [level, level_text] : levels) {
    for (const auto& c : cases) {
      auto line = format_json_line(when, level, "t", c.message);
      // Without a request id the message is the last member, so the line must end with its text
      // and the closing brace.
      ASSERT_TRUE(line.ends_with(std::string(c.written) + "}\n")) << line;
      ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;  // one object per line
      auto v = boost::json::parse(line).as_object();
      EXPECT_EQ(v.size(), 4u);
      EXPECT_EQ(v.at("message").as_string(), c.read);
      EXPECT_EQ(v.at("target").as_string(), "t");
      EXPECT_EQ(v.at("timestamp").as_string(), "2026-12-15T13:10:36.000042Z");
      EXPECT_EQ(v.at("level").as_string(), level_text);
    }
  }
  // A request's id is a member of its own, written as any text is.
  for (const auto& c : cases) {
    // The fifth argument adds a fifth member, and the same rows show that the id is escaped like
    // the message.
    auto v = boost::json::parse(format_json_line(when, L::Warn, "t", "m", c.message)).as_object();
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v.at("request_id").as_string(), c.read);
  }
}

// The comparison is by address, not by text: a scope keeps the pointer it was given, so the string
// has to outlive the scope. Leaving the inner scope brings back the outer id, and leaving the
// outer one brings back null.
TEST(LogLine, RequestScopesNestAndRestore) {
  const std::string outer = "outer", inner = "inner";
  EXPECT_EQ(current_request_id(), nullptr);
  {
    RequestScope a(&outer);
    EXPECT_EQ(current_request_id(), &outer);
    {
      RequestScope b(&inner);
      EXPECT_EQ(current_request_id(), &inner);
    }
    EXPECT_EQ(current_request_id(), &outer);
  }
  EXPECT_EQ(current_request_id(), nullptr);
}

// Null stands for an unset value and, like the empty string, means text. An empty optional means
// refused: case and surrounding spaces count here, unlike in filter directives.
TEST(LogFormat, OnlyTextAndJsonAreAccepted) {
  struct Case {
    const char* value;
    std::optional<Format> format;
  };
  const Case cases[] = {
      {nullptr, Format::Text}, {"", Format::Text}, {"text", Format::Text}, {"json", Format::Json},
      {"JSON", {}},            {" json", {}},      {"json ", {}},          {"xml", {}},
      {"logfmt", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_format(c.value), c.format) << (c.value ? c.value : "(unset)");
  }
}

// The largest unit that gives at least 1 is used, with seconds as the top, so 119 s is not turned
// into minutes. Fractions are exact and lose their trailing zeros: 350,123,400 ns becomes
// 350.1234ms, and 999,999 ns stays 999.999 µs without rounding up to 1ms. Negative values are
// written as 0ns.
TEST(Duration, CompactForm) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds{0}, "0ns"},
      {nanoseconds{999}, "999ns"},
      {nanoseconds{1000}, "1\xC2\xB5s"},
      {nanoseconds{1500}, "1.5\xC2\xB5s"},
      {microseconds{999} + nanoseconds{999}, "999.999\xC2\xB5s"},
      {milliseconds{500}, "500ms"},
      {nanoseconds{350'123'400}, "350.1234ms"},
      {seconds{1}, "1s"},
      {milliseconds{2500}, "2.5s"},
      {seconds{3} + nanoseconds{1}, "3.000000001s"},
      {seconds{119}, "119s"},
      {nanoseconds{-5}, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

}  // namespace
}  // namespace logging
