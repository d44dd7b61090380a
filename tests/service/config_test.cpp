#include "service/config.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace service {
namespace {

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

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("https://h\xC3\xA9.example"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong
}

class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KORVAX_RPC_URL");
    ::unsetenv("PORT");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigEnv, DefaultsWhenUnset) {
  auto c = Config::from_env();
  EXPECT_EQ(c.rpc_url, "https://api.mainnet.korvax.network");
  EXPECT_EQ(c.port, 8080);
}

TEST_F(ConfigEnv, ValuesAsGiven) {
  struct Case {
    const char* url;
    const char* port;
    std::string want_url;
    std::uint16_t want_port;
  };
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
    EXPECT_EQ(cfg.rpc_url, c.want_url);
    EXPECT_EQ(cfg.port, c.want_port);
  }
}

}  // namespace
}  // namespace service
