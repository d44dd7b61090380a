#include "service/dotenv.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <unistd.h>

#include "harness/process.hpp"

namespace service {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// HOME is the one name known outside the text, so any other reference must resolve from an earlier
// line or expand to nothing.
std::optional<std::string> fake_env(const std::string& name) {
  if (name == "HOME") return "/home/op";
  return std::nullopt;
}

TEST(DotenvParse, Syntax) {
  struct Case {
    std::string text;
    Pairs want;
  };
  // Order matters in the expected pairs. In the $NOPE. case the name ends at the dot, though a key
  // may contain dots: the unknown name gives nothing and "." remains. B=${A}2 gives "12" from the
  // A=1 above it, as the lookup does not know A.
  const Case cases[] = {
      {"A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"# comment\n\n  \nA=1", {{"A", "1"}}},
      {"export PORT=9000\r\n", {{"PORT", "9000"}}},
      {"A = spaced  \n", {{"A", "spaced"}}},
      {"A=value # comment\nB=x#not-comment\n", {{"A", "value"}, {"B", "x#not-comment"}}},
      {"A=\nB=", {{"A", ""}, {"B", ""}}},
      {"A='lit $HOME \\n'\n", {{"A", "lit $HOME \\n"}}},
      {"A=\"esc \\\"q\\\" \\n \\$HOME\"\n", {{"A", "esc \"q\" \n $HOME"}}},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}},
      {"A=$HOME/x\nB=${HOME}y\nC=$NOPE.", {{"A", "/home/op/x"}, {"B", "/home/opy"}, {"C", "."}}},
      {"A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}},
      {"A=costs $", {{"A", "costs $"}}},
      {"dotted.key=1", {{"dotted.key", "1"}}},
      // A line that does not parse ends the file; earlier lines stay.
      {"A=1\nnot a line\nB=2", {{"A", "1"}}},
      {"A=1\n=2\nB=3", {{"A", "1"}}},
      {"A=1\nB=\"unterminated\nC=3", {{"A", "1"}}},
      {"A='x' trailing\nB=2", {}},
      {"1A=1", {}},
      {"A=${HOME", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text, fake_env), c.want) << c.text;
}

TEST(DotenvParse, WhereTheLoadingStopped) {
  struct Case {
    std::string text;
    std::size_t line;  // 0: parsed whole
    // Names found from the stopping line onwards, in file order; commented-out assignments and
    // lines without a usable name add none.
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"A=1\nB=2\n", 0, {}},
      {"A=1\nnot a line\nB=2\nexport C = 3\n# D=4\nB=5", 2, {"B", "C"}},
      // The bad line's own key counts; so do keys after it, however each line ends.
      {"A=1\r\nB=\"unterminated\r\nC=3\rD=4", 2, {"B", "C", "D"}},
      // A quoted value over several lines counts them; the stop is on the line it begins.
      {"A=\"x\ny\nz\"\n\nB='bad' tail\n", 5, {"B"}},
      {"A=1\n=2\n", 2, {}},
      {"A=${HOME", 1, {"A"}},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a line or key left by the previous one cannot satisfy this one.
    DotenvStop stop;
    parse_dotenv(c.text, fake_env, &stop);
    EXPECT_EQ(stop.line, c.line) << c.text;
    EXPECT_EQ(stop.keys, c.keys) << c.text;
  }
}

TEST(DotenvParse, ExpansionIsBounded) {
  // Each line holds eight copies of the one before: 16 * 8^k bytes. E reaches the 64 KiB bound
  // exactly and loads; F (512 KiB) ends the loading instead of growing to terabytes by L.
  std::string text = "A=aaaaaaaaaaaaaaaa\n";
  for (char c = 'B'; c <= 'L'; ++c) {
    text += std::string(1, c) + "=";
    // No braces are needed: the next "$" or the newline ends each name. Sizes run A 16, B 128, C
    // 1024, D 8192, E 65536 bytes.
    for (int i = 0; i < 8; ++i) text += std::string("$") + static_cast<char>(c - 1);
    text += "\n";
  }
  const auto got = parse_dotenv(text, fake_env);
  // A to E. This must stop the test on failure, because got[4] is read next.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].first, "E");
  EXPECT_EQ(got[4].second, std::string(64 * 1024, 'a'));
}

TEST(DotenvLoad, NearestFileUpwardsWithoutOverriding) {
  harness::TempDir dir;
  dir.write(".env", "SIGSVC_T_A=from-file\nSIGSVC_T_B=from-file\nbad line\nSIGSVC_T_C=late\n");
  // Gives the search a start two levels below the .env, with none in between.
  dir.write("nested/deeper/keep", "");
  ::setenv("SIGSVC_T_A", "from-env", 1);
  ::unsetenv("SIGSVC_T_B");
  ::unsetenv("SIGSVC_T_C");

  std::vector<std::string> warnings;
  auto loaded = load_dotenv(dir.path() / "nested" / "deeper", &warnings);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, dir.path() / ".env");
  EXPECT_STREQ(std::getenv("SIGSVC_T_A"), "from-env");
  EXPECT_STREQ(std::getenv("SIGSVC_T_B"), "from-file");
  EXPECT_EQ(std::getenv("SIGSVC_T_C"), nullptr);
  // The warning carries the 1-based line and the name of the lost key, but not its value "late".
  EXPECT_EQ(warnings, std::vector<std::string>{(dir.path() / ".env").string() +
                                               ":3: this line does not parse, so it and the lines after it "
                                               "were not loaded: SIGSVC_T_C"});
  ::unsetenv("SIGSVC_T_A");
  ::unsetenv("SIGSVC_T_B");
}

TEST(DotenvLoad, TheFirstFileFoundWins) {
  harness::TempDir dir;
  dir.write(".env", "SIGSVC_T_D=outer\nSIGSVC_T_E=outer\n");
  dir.write("inner/.env", "SIGSVC_T_D=inner\n");
  ::unsetenv("SIGSVC_T_D");
  ::unsetenv("SIGSVC_T_E");
  load_dotenv(dir.path() / "inner");
  EXPECT_STREQ(std::getenv("SIGSVC_T_D"), "inner");
  // The outer file is not merged in, even for a name the inner one lacks.
  EXPECT_EQ(std::getenv("SIGSVC_T_E"), nullptr);
  ::unsetenv("SIGSVC_T_D");
}

TEST(DotenvLoad, AFolderNamedDotenvIsPassedOver) {
  harness::TempDir dir;
  dir.write(".env", "SIGSVC_T_F=outer\n");
  std::filesystem::create_directories(dir.path() / "inner" / ".env");  // a folder, not a file
  ::unsetenv("SIGSVC_T_F");
  auto loaded = load_dotenv(dir.path() / "inner");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, dir.path() / ".env");
  EXPECT_STREQ(std::getenv("SIGSVC_T_F"), "outer");
  ::unsetenv("SIGSVC_T_F");
}

TEST(DotenvLoad, UnreadableFileIsIgnored) {
  harness::TempDir dir;
  dir.write(".env", "SIGSVC_T_G=x\n");
  std::filesystem::permissions(dir.path() / ".env", std::filesystem::perms::none);
  // Without this, root would load the file and the expectations below would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
  ::unsetenv("SIGSVC_T_G");
  std::vector<std::string> warnings;
  EXPECT_FALSE(load_dotenv(dir.path(), &warnings));
  EXPECT_EQ(std::getenv("SIGSVC_T_G"), nullptr);
  EXPECT_EQ(warnings, std::vector<std::string>{(dir.path() / ".env").string() +
                                               ": cannot be read (Permission denied); none of its variables were loaded"});
}

}  // namespace
}  // namespace service
