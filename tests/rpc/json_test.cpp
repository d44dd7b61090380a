/*
 * Tests the two steps from JSON text to typed values: parse() turns text into a Document or an
 * error, and read() turns the document's value into a record or an error that ends with the path
 * to the bad spot. Inner and Sample are small records made for these tests, and their Record
 * specialisations tell the reader which members exist and in which order. The Document also
 * remembers repeated keys, which the duplicate-field checks depend on. Socket addresses and
 * versions are tested both as record members and through their own parse functions.
 */
#include "rpc/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace rpc::json_test {

// Nested inside Sample so that errors get a path of more than one step, such as inner.small. The
// u8 must be present; the optional note may be missing or null in the object form.
struct Inner {
  std::uint8_t small = 0;
  std::optional<std::string> note;
};

// Picks one member for each reading rule: unsigned and signed limits, a sequence, a nested record,
// and types read from strings. A std::optional member may be missing or null, and the others are
// required.
struct Sample {
  std::uint64_t count = 0;
  std::int32_t delta = 0;
  std::optional<std::uint16_t> port;
  std::vector<std::string> names;
  Inner inner;
  std::optional<SocketAddr> addr;
  std::optional<SemVer> version;
};

}  // namespace rpc::json_test

// Must come before the first read of the type, and outside json_test, because a template can be
// specialised only in a namespace that encloses it.
template <>
struct rpc::json::Record<rpc::json_test::Inner> {
  using R = json_test::Inner;
  // Shows up in error texts, as in "expected struct Inner".
  static constexpr std::string_view name = "Inner";
  // The order here is also the order of the array form: [7,null] means small is 7 and note is
  // empty.
  static constexpr auto fields = std::tuple{field("small", &R::small), field("note", &R::note)};
};

template <>
struct rpc::json::Record<rpc::json_test::Sample> {
  using R = json_test::Sample;
  static constexpr std::string_view name = "Sample";
  // The number of entries appears in errors ("with 7 elements") and their positions in array
  // paths: inner is fifth, so a fault in it is reported at [4]. Adding or moving a field changes
  // those expected texts.
  static constexpr auto fields =
      std::tuple{field("count", &R::count), field("delta", &R::delta), field("port", &R::port),
                 field("names", &R::names), field("inner", &R::inner), field("addr", &R::addr),
                 field("version", &R::version)};
};

namespace rpc::json {
namespace {

using json_test::Sample;

// Has no outer braces so that with() can append members. It holds the four required members, with
// the numbers at their limits: the largest u64, the smallest i32 and the largest u8. The optional
// members are left out.
constexpr const char* kBase =
    R"("count":18446744073709551615,"delta":-2147483648,"names":["a"],"inner":{"small":255})";

// Naming a member that kBase already has creates a duplicate: with("\"count\":1") yields two
// counts. The comma is added just for a non-empty extra, since a trailing comma would not parse.
std::string with(std::string_view extra) {
  std::string s = std::string("{") + kBase;
  if (!extra.empty()) s.append(",").append(extra);
  return s + "}";
}

// Reads through parse(), as replies are read.
boost::system::result<Sample, ReadError> read_text(const std::string& text) {
  auto doc = parse(text);
  // Throws instead of returning, so a typing mistake in a test's JSON cannot pass for a read
  // error.
  if (!doc) throw std::runtime_error("test input is not JSON: " + text);
  // Reads the document's own value: a copy would not know about repeated keys, and the duplicate
  // rows need that.
  return read<Sample>(doc->value());
}

// A number of the right kind but out of range is an "invalid value"; a wrong kind is an "invalid
// type". Paths name members in the object form, as in inner.small, and positions in the array
// form, as in [4][0].
TEST(JsonRead, RecordRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Some rows sit right at a limit. 18446744073709551616 is one past the u64 range and is parsed
  // as a double, hence "floating point". In the cutting rows, 63 letters plus a 2-byte character
  // would make 65 bytes, so the character is dropped, while 62 letters plus it make exactly 64 and
  // it stays.
  const Case cases[] = {
      // required, optional and null
      {with(""), ""},
      {with(R"("port":null,"addr":null,"version":null)"), ""},
      {with(R"("port":65535,"addr":"10.0.0.1:8899","version":"1.18.2-rc.1+build.5")"), ""},
      {R"({"delta":0,"names":[],"inner":{"small":0}})", "missing field `count`"},
      {R"({"count":1,"delta":0,"names":[]})", "missing field `inner`"},
      {R"({"count":null,"delta":0,"names":[],"inner":{"small":0}})",
       "invalid type: null, expected u64 at count"},
      {R"({"count":1,"delta":0,"names":[],"inner":{}})", "missing field `small` at inner"},
      // unknown members are ignored, even repeated ones; listed members must be unique
      {with(R"("unknown":{"x":[1,2]},"other":1,"other":2)"), ""},
      {with(R"("count":1)"), "duplicate field `count`"},
      {with(R"("port":1,"port":null)"), "duplicate field `port`"},
      {R"({"count":1,"delta":0,"names":[],"inner":{"small":1,"note":"a","note":"b"}})",
       "duplicate field `note` at inner"},
      // types and ranges
      {with(R"("port":65536)"), "invalid value: integer `65536`, expected u16 at port"},
      {with(R"("port":-1)"), "invalid value: integer `-1`, expected u16 at port"},
      {with(R"("port":1.0)"), "invalid type: floating point `1`, expected u16 at port"},
      {with(R"("port":"80")"), "invalid type: string \"80\", expected u16 at port"},
      {with(R"("port":true)"), "invalid type: boolean `true`, expected u16 at port"},
      // long strings are cut to 64 bytes, never inside a UTF-8 sequence
      {with(R"("port":")" + std::string(70, 'a') + R"(")"),
       "invalid type: string \"" + std::string(64, 'a') + "...\", expected u16 at port"},
      {with(R"("port":")" + std::string(63, 'a') + "\u00e9" + R"(")"),
       "invalid type: string \"" + std::string(63, 'a') + "...\", expected u16 at port"},
      {with(R"("port":")" + std::string(62, 'a') + "\u00e9z" + R"(")"),
       "invalid type: string \"" + std::string(62, 'a') + "\u00e9...\", expected u16 at port"},
      {R"({"count":-1,"delta":0,"names":[],"inner":{"small":0}})",
       "invalid value: integer `-1`, expected u64 at count"},
      {R"({"count":18446744073709551616,"delta":0,"names":[],"inner":{"small":0}})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at count"},
      {R"({"count":1,"delta":2147483648,"names":[],"inner":{"small":0}})",
       "invalid value: integer `2147483648`, expected i32 at delta"},
      {R"({"count":1,"delta":-2147483649,"names":[],"inner":{"small":0}})",
       "invalid value: integer `-2147483649`, expected i32 at delta"},
      {R"({"count":1,"delta":0,"names":[],"inner":{"small":256}})",
       "invalid value: integer `256`, expected u8 at inner.small"},
      {R"({"count":1,"delta":0,"names":["a",1],"inner":{"small":0}})",
       "invalid type: integer `1`, expected a string at names[1]"},
      {R"({"count":1,"delta":0,"names":{},"inner":{"small":0}})",
       "invalid type: map, expected a sequence at names"},
      {R"({"count":1,"delta":0,"names":[],"inner":"x"})",
       "invalid type: string \"x\", expected struct Inner at inner"},
      {"[]", "invalid length 0, expected struct Sample with 7 elements"},
      {"5", "invalid type: integer `5`, expected struct Sample"},
      // the array form: every member, in order, nulls for absent optionals
      {R"([1,-1,null,["x"],[7,null],null,null])", ""},
      {R"([1,-1,80,[],{"small":7},"[::1]:80","0.0.0"])", ""},
      {R"([1,-1,null,[],[7,null],null])", "invalid length 6, expected struct Sample with 7 elements"},
      {R"([1,-1,null,[],[7,null],null,null,null])", "invalid length 8, expected struct Sample with 7 elements"},
      {R"([1,-1,null,[],[7],null,null])", "invalid length 1, expected struct Inner with 2 elements at [4]"},
      {R"([1,-1,null,[],[256,null],null,null])", "invalid value: integer `256`, expected u8 at [4][0]"},
      // socket addresses and versions
      {with(R"("addr":"node.example:8899")"),
       "invalid value: string \"node.example:8899\", expected a socket address (IPv4 or [IPv6], then a port) at addr"},
      {with(R"("addr":8899)"), "invalid type: integer `8899`, expected a socket address at addr"},
      {with(R"("version":"1.18")"),
       "invalid value: string \"1.18\", expected a semantic version (expected three dot-separated numbers) at version"},
      {with(R"("version":1)"), "invalid type: integer `1`, expected a semantic version string at version"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().to_string();
    } else {
      // Stops here on an unexpected success, since the next line needs an error to print.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}

// The table above checks that valid input reads; this checks that the values arrive, including the
// limits set in kBase.
TEST(JsonRead, ValuesLandInTheirMembers) {
  auto r = read_text(with(R"("port":8080,"addr":"[2001:db8::1]:9000","version":"2.1.6")"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->count, UINT64_MAX);
  EXPECT_EQ(r->delta, INT32_MIN);
  EXPECT_EQ(r->port, 8080);
  EXPECT_EQ(r->names, std::vector<std::string>{"a"});
  EXPECT_EQ(r->inner.small, 255);
  // kBase gives inner no note, so the optional stays empty.
  EXPECT_FALSE(r->inner.note);
  EXPECT_EQ(r->addr->to_string(), "[2001:db8::1]:9000");
  EXPECT_EQ(r->version->to_string(), "2.1.6");
}

// Accepts exactly one value with optional whitespace around it. Comments, trailing commas, NaN and
// bytes that are not UTF-8 are refused, and so is a 65th level of nesting, while 64 levels pass.
TEST(JsonParse, OneStrictValue) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {" \t\r\n{\"a\":[1,2.5,\"x\",true,null]} \n", true},
      {"null", true},
      {"\"caf\xC3\xA9\"", true},
      {"", false},
      {"   ", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"{\"a\":1,}", false},
      {"[1,2", false},
      {"// comment\n1", false},
      {"\"\xff\"", false},  // not UTF-8
      {"NaN", false},
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},  // deeper than kMaxDepth
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    EXPECT_EQ(static_cast<bool>(doc), c.ok) << c.text;
    if (!doc) {
      // rfind with position 0 looks for the prefix at the very start, so this is a starts-with
      // check.
      EXPECT_EQ(doc.error().message.rfind("invalid JSON: ", 0), 0u) << doc.error().message;
    }
  }
  // A complete value followed by more text gets a message of its own.
  EXPECT_EQ(parse("1 2").error().message, "invalid JSON: trailing characters");
}

// The parser's stacks are the thread's, kept between documents (and given back past a bound):
// documents after one that failed half-way or grew them far read as themselves.
TEST(JsonParse, EachDocumentStartsFromEmptyStacks) {
  // Builds [0,1,...,9999]: each number adds a comma, and the last comma is then overwritten with
  // the closing bracket.
  std::string big = "[";
  for (int i = 0; i < 10000; ++i) big += std::to_string(i) + ",";
  big.back() = ']';
  // The order matters. A text that breaks off inside nested values comes first, then the large
  // one, then a small one, then another broken one, and a lone number last, so leftovers from
  // either kind of predecessor would show.
  const std::string texts[] = {R"({"a":[1,2,{"b":)", big, R"([{"k":"v"},[1,[2,3]]])", R"({"x":[1,2)", "7"};
  const bool ok[] = {false, true, true, false, true};
  // In the second round even the first text meets stacks that have been used.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      auto doc = parse(texts[i]);
      ASSERT_EQ(static_cast<bool>(doc), ok[i]) << i;
      if (doc) {
        // The texts contain no spaces, so serializing must give back the same bytes.
        EXPECT_EQ(serialize(doc->value()), texts[i]) << i;
      }
    }
  }
}

// Marks belong to one object: the root repeats "a" and its child "b" repeats "x", and neither
// affects the other. In "c", two objects use the same key but just the second repeats it.
TEST(JsonParse, RepeatedKeysAreRememberedPerObject) {
  auto doc = parse(R"({"a":1,"b":{"x":1,"x":2,"y":3},"c":[{"k":1},{"k":1,"k":2}],"a":9})");
  ASSERT_TRUE(doc);
  const auto& root = doc->value().as_object();
  EXPECT_TRUE(is_duplicate_key(root, "a"));
  EXPECT_FALSE(is_duplicate_key(root, "b"));
  EXPECT_EQ(root.at("a"), 9) << "the last one wins";
  const auto& b = root.at("b").as_object();
  EXPECT_TRUE(is_duplicate_key(b, "x"));
  EXPECT_FALSE(is_duplicate_key(b, "y"));
  EXPECT_EQ(b.at("x"), 2);
  const auto& c = root.at("c").as_array();
  EXPECT_FALSE(is_duplicate_key(c[0].as_object(), "k"));
  EXPECT_TRUE(is_duplicate_key(c[1].as_object(), "k"));
  // The surviving member keeps the place of the first occurrence and takes the last value, so "a"
  // stays in front with 9.
  EXPECT_EQ(serialize(doc->value()), R"({"a":9,"b":{"x":2,"y":3},"c":[{"k":1},{"k":2}]})");

  // Kept when a part becomes the whole document or the document moves.
  doc->keep_only(doc->value().as_object()["b"]);
  // root, b and c refer to the tree as it was before keep_only(), so the checks from here on fetch
  // the object again.
  Document moved = std::move(*doc);
  EXPECT_TRUE(is_duplicate_key(moved.value().as_object(), "x"));
  // Move assignment is tested apart from the move construction above.
  Document assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(is_duplicate_key(assigned.value().as_object(), "x"));
  // A copy made outside the document does not know.
  boost::json::value copy(assigned.value());
  EXPECT_FALSE(is_duplicate_key(copy.as_object(), "x"));
  // The same repeated key read by Boost.JSON directly leaves no mark; the marks come from parse()
  // in this namespace.
  EXPECT_FALSE(is_duplicate_key(boost::json::parse(R"({"x":1,"x":2})").as_object(), "x"));
}

// An IPv6 address needs brackets, because otherwise its last group could not be told from the
// port. Names are refused rather than looked up, and so are scope ids, leading zeros in IPv4
// parts, signs, spaces and ports above 65535.
TEST(SocketAddr, OnlyIpAndPort) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
  };
  const Case cases[] = {
      {"127.0.0.1:8899", "127.0.0.1:8899"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[::1]:80", "[::1]:80"},
      {"[2001:0db8:0000:0000:0000:0000:0000:0001]:1", "[2001:db8::1]:1"},
      {"[::ffff:10.0.0.1]:8000", "[::ffff:10.0.0.1]:8000"},
      {"localhost:8899", nullptr},
      {"node.example.com:80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:123456", nullptr},
      {"256.0.0.1:80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"01.2.3.4:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"1.2.3.4:80 ", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      // Output is normalised: 2001:0db8:0000:0000:0000:0000:0000:0001 comes back as 2001:db8::1.
      EXPECT_EQ(a->to_string(), c.canonical);
    }
  }
}

// The numbers are u64, so 18446744073709551615 passes and one more fails. Leading zeros are
// refused in them and in a numeric pre-release part (-01) but allowed in build data (+001). Parts
// between dots must not be empty.
TEST(SemVer, ThreeNumbersWithOptionalPreReleaseAndBuild) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0", true},
      {"2.1.6", true},
      {"1.18.22", true},
      {"1.0.0-alpha", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-beta+exp.sha.5114f85", true},
      {"1.0.0+001", true},
      {"18446744073709551615.0.0", true},
      {"1.2", false},
      {"1", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.02.3", false},
      {"v1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3+", false},
      {"1.2.3+a_b", false},
      {"1.2.-3", false},
      {"18446744073709551616.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (v) {
      // Unlike a socket address, an accepted version prints exactly as it was written.
      EXPECT_EQ(v->to_string(), c.text);
    }
  }
  auto v = SemVer::parse("1.0.0-beta+exp.sha");
  // The "-" and "+" are separators and not part of the stored text, whereas dots within a part are
  // kept.
  EXPECT_EQ(v->pre, "beta");
  EXPECT_EQ(v->build, "exp.sha");
}

}  // namespace
}  // namespace rpc::json
