/*
 * Checks how settings are read from text, first through the single parsers and then through
 * Config::from_env() with real environment variables. Two policies are pinned: an unusable port or
 * a URL that is not UTF-8 silently gives way to the default, while a bad timeout or request limit
 * makes from_env() return an error message. The environment is shared by the whole process, so the
 * from_env() tests use a fixture that clears it around each one.
 */
#include "service/config.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "api/query.hpp"

namespace service {
namespace {

// The value as the error message quotes it: not-UTF-8 bytes as U+FFFD.
std::string api_text(std::string_view value) {
  std::string out(1, '"');
  out += api::utf8_lossy(value);
  out += '"';
  return out;
}

// An empty optional means refused. One leading plus and leading zeros are accepted, but a minus is
// not, even in "-0"; 65535 passes and 65536 does not.
TEST(PortParsing, UnsignedSixteenBitDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8081", 8081}, {"+8081", 8081}, {"0", 0},          {"65535", 65535}, {"00080", 80},
      {"65536", {}},  {"-1", {}},      {"-0", {}},        {" 80", {}},      {"80 ", {}},
      {"", {}},       {"+", {}},       {"-", {}},         {"++80", {}},     {"8o", {}},
      {"99999999999999999999", {}},    {"\xD9\xA1", {}},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

// Stricter than the port: a plus sign and zero are refused too. The largest accepted value is
// 2147483647, and one more is refused rather than wrapped or clamped.
TEST(TimeoutParsing, PositiveWholeMilliseconds) {
  struct Case {
    const char* text;
    std::optional<long> ms;
  };
  const Case cases[] = {
      {"1", 1},          {"2000", 2000},   {"30000", 30000}, {"0002", 2},  {"2147483647", 2147483647},
      {"0", {}},         {"000", {}},      {"", {}},         {"-5", {}},   {"+5", {}},
      {"2147483648", {}}, {"99999999999999999999999", {}},  {"1.5", {}},  {"2s", {}},
      {" 10", {}},       {"10 ", {}},      {"1e3", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_timeout_ms(c.text);
    EXPECT_EQ(got.has_value(), c.ms.has_value()) << '"' << c.text << '"';
    // EXPECT_EQ does not stop the test, so both sides are checked again before they are
    // dereferenced.
    if (got && c.ms) {
      EXPECT_EQ(got->count(), *c.ms) << '"' << c.text << '"';
    }
  }
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("https://h\xC3\xA9.example"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  // A two-byte lead with nothing after it: a truncated sequence is invalid.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
}

// SetUp drops whatever the calling shell exported, and TearDown drops what the test set. A
// variable newly read by from_env() has to be added to the list.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KORVAX_RPC_URL");
    ::unsetenv("PORT");
    ::unsetenv("NODE_CALL_TIMEOUT_MS");
    ::unsetenv("MAX_REQUESTS_IN_FLIGHT");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigEnv, DefaultsWhenUnset) {
  auto c = Config::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rpc_url, "https://api.mainnet.korvax.network");
  EXPECT_EQ(c->port, 8080);
  EXPECT_EQ(c->node_call_timeout, std::chrono::milliseconds(30000));
}

TEST_F(ConfigEnv, NodeCallTimeoutIsRefusedUnlessItParses) {
  struct Case {
    const char* value;
    std::optional<long> ms;  // nullopt: refused
  };
  // An empty value counts as unset and gives 30000, whereas "0" is refused.
  const Case cases[] = {{"2000", 2000}, {"", 30000}, {"0", {}}, {"2s", {}}, {"-1", {}}, {"\xFF", {}}};
  for (const auto& c : cases) {
    ::setenv("NODE_CALL_TIMEOUT_MS", c.value, 1);
    ::setenv("PORT", "nonsense", 1);  // still falls back silently beside a refused timeout
    auto cfg = Config::from_env();
    // ASSERT, because the branches below read either the value or the error, and that choice must
    // match the case.
    ASSERT_EQ(cfg.has_value(), c.ms.has_value()) << '"' << c.value << '"';
    if (cfg) {
      EXPECT_EQ(cfg->node_call_timeout.count(), *c.ms);
      EXPECT_EQ(cfg->port, 8080);
    } else {
      // Stops short of the upper bound, so the message may change that number without failing
      // here.
      EXPECT_TRUE(cfg.error().starts_with("NODE_CALL_TIMEOUT_MS must be a whole number of milliseconds from 1 to "))
          << cfg.error();
      EXPECT_NE(cfg.error().find(api_text(c.value)), std::string::npos) << cfg.error();
    }
  }
}

TEST_F(ConfigEnv, MaxRequestsInFlightIsRefusedUnlessItParses) {
  struct Case {
    const char* value;
    bool accepted;
    // Kept apart from `accepted` because an empty value is accepted yet sets no limit.
    std::optional<std::size_t> limit;  // nullopt: sized from the nodes
  };
  const Case cases[] = {{"16", true, 16}, {"", true, {}}, {"1000000", true, 1000000}, {"1000001", false, {}},
                        {"0", false, {}}, {"+4", false, {}}, {"4 ", false, {}}, {"-1", false, {}}};
  for (const auto& c : cases) {
    ::setenv("MAX_REQUESTS_IN_FLIGHT", c.value, 1);
    auto cfg = Config::from_env();
    ASSERT_EQ(cfg.has_value(), c.accepted) << '"' << c.value << '"';
    if (cfg) {
      EXPECT_EQ(cfg->max_requests_in_flight, c.limit);
    } else {
      // The whole message is compared; the raw value can be quoted directly since the refused
      // cases are plain ASCII.
      EXPECT_EQ(cfg.error(), "MAX_REQUESTS_IN_FLIGHT must be a whole number from 1 to 1000000, got \"" +
                                 std::string(c.value) + "\"");
    }
  }
}

TEST_F(ConfigEnv, ValuesAsGiven) {
  struct Case {
    const char* url;
    const char* port;
    std::string want_url;
    std::uint16_t want_port;
  };
  // The URL is not checked for syntax: "not a url" is kept, and only the bytes that are not UTF-8
  // bring back the default. A bad port falls back to 8080 without affecting the URL beside it.
  const Case cases[] = {
      {"http://127.0.0.1:8899", "+9000", "http://127.0.0.1:8899", 9000},
      {"", "", "", 8080},  // an empty URL stays empty
      {"not a url", "65536", "not a url", 8080},
      {"\xFF\xFE", "\xFF", "https://api.mainnet.korvax.network", 8080},  // not UTF-8
  };
  for (const auto& c : cases) {
    ::setenv("KORVAX_RPC_URL", c.url, 1);
    ::setenv("PORT", c.port, 1);
    auto cfg = Config::from_env();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->rpc_url, c.want_url);
    EXPECT_EQ(cfg->port, c.want_port);
  }
}

}  // namespace
}  // namespace service
