/*
 * Turns fault settings from option text or JSON into a FaultSettings, writes them back as JSON,
 * and draws the fault for a request. Both parsers edit a copy, pass it through validate() and
 * assign it only at the end, so a bad input leaves the old settings in force. Draws take their
 * numbers from the caller's Prng in a fixed order, so the same seed, settings and order of
 * requests repeat the same decisions. The slot functions work on one vector with the configured
 * node at index 0 and the signers after it.
 */
#include "devnet/faults.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace devnet {
namespace {

constexpr std::uint32_t kMaxLatencyMs = 600'000;
constexpr std::uint32_t kMaxDripMs = 60'000;  // well inside a node's idle time-out
// Read in both directions, by to_string and hostile_mode_from, and listed in the error text. A new
// mode needs a row here, or it prints as "none" and cannot be selected.
constexpr std::pair<HostileMode, std::string_view> kHostileNames[] = {
    {HostileMode::None, "none"},
    {HostileMode::OffCurve, "off_curve"},
    {HostileMode::XAtLeastP, "x_ge_p"},
    {HostileMode::NonSubgroup, "non_subgroup"},
    {HostileMode::InfinityKey, "infinity_key"},
    {HostileMode::ZeroKey, "zero_key"},
    {HostileMode::SignatureLength, "signature_length"},
    {HostileMode::KeyLength, "key_length"},
    {HostileMode::NonBase58, "non_base58"},
    {HostileMode::HugeBody, "huge_body"},
    {HostileMode::EndlessChunked, "endless_chunked"},
    {HostileMode::HugeError, "huge_error"},
    {HostileMode::SlowDrip, "slow_drip"},
    {HostileMode::OtherMessage, "other_message"},
    {HostileMode::StolenSignature, "stolen_signature"},
    {HostileMode::StolenKey, "stolen_key"},
    {HostileMode::OffsetPair, "offset_pair"},
    {HostileMode::SecondMessage, "second_message"},
};
constexpr std::string_view kSignMethods[] = {"signCrossChainSwap", "signCrossChainWithdrawal",
                                             "signCrossChainInvalidation"};

template <class T>
bool parse_uint(std::string_view s, T& out) {
  // The whole text must be a number that fits T: "12x", "-1" and, for a 16-bit field, "70000" are
  // all refused.
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Checks the syntax only. from_chars also accepts "nan" and "inf", which validate() turns down
// later.
bool parse_share(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Gives both parsers one list of share keys; a null result means the key is not a share and the
// caller goes on to its other keys.
double* share_field(FaultSettings& s, std::string_view key) {
  if (key == "error") return &s.error;
  if (key == "rate_limit") return &s.rate_limit;
  if (key == "http5xx") return &s.http5xx;
  if (key == "malformed") return &s.malformed;
  if (key == "wrong_shape") return &s.wrong_shape;
  if (key == "close") return &s.close;
  if (key == "silent") return &s.silent;
  return nullptr;
}

// "50" or "10-100" (milliseconds).
bool parse_latency(std::string_view v, std::uint32_t& lo, std::uint32_t& hi) {
  // "50" sets both bounds to 50 and "10-100" sets them apart. "-5" fails on its empty lower bound,
  // and a reversed range is left to validate().
  auto dash = v.find('-');
  if (dash == std::string_view::npos) {
    if (!parse_uint(v, lo)) return false;
    hi = lo;
    return true;
  }
  return parse_uint(v.substr(0, dash), lo) && parse_uint(v.substr(dash + 1), hi);
}

// The text ends up inside a response header line, so carriage returns and line feeds must be kept
// out; a tab is allowed.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool method_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> validate(const FaultSettings& s) {
  for (double v : {s.error, s.rate_limit, s.http5xx, s.malformed, s.wrong_shape, s.close, s.silent, s.hostile_share}) {
    // Written as a negated range test because each comparison with NaN is false, so NaN is refused
    // too.
    if (!(v >= 0.0 && v <= 1.0)) return "shares must lie between 0 and 1";
  }
  // The small slack admits decimal shares meant to total 1 whose binary sum lands just above it.
  if (s.failure_share() > 1.0 + 1e-9) return "the failure shares add up to more than 1";
  if (s.latency_min_ms > s.latency_max_ms) return "latency range is reversed";
  if (s.latency_max_ms > kMaxLatencyMs) return "latency above 600000 ms";
  if (s.status < 500 || s.status > 599) return "status must be a 5xx code";
  if (s.drip_ms < 1 || s.drip_ms > kMaxDripMs) return "drip_ms must lie between 1 and 60000";
  if (!visible_ascii(s.retry_after)) return "retry_after must be visible ASCII text";
  for (const auto& m : s.methods) {
    if (!method_name(m)) return "bad method name '" + m + "'";
  }
  return std::nullopt;
}

bool set_hostile(FaultSettings& s, std::string_view name) {
  auto m = hostile_mode_from(name);
  if (m) s.hostile = *m;
  return m.has_value();
}

std::string bad_hostile(std::string_view name) {
  std::string out = "unknown hostile mode '" + std::string(name) + "' (";
  for (std::size_t i = 0; i < std::size(kHostileNames); ++i) out += (i ? ", " : "") + std::string(kHostileNames[i].second);
  return out + ")";
}

// Advances x through the reference, so repeated calls on the same variable yield successive words.
std::uint64_t splitmix64(std::uint64_t& x) noexcept {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::string_view to_string(FaultKind k) noexcept {
  switch (k) {
    case FaultKind::None: return "none";
    case FaultKind::Error: return "error";
    case FaultKind::RateLimit: return "rate_limit";
    case FaultKind::ServerError: return "http5xx";
    case FaultKind::Malformed: return "malformed";
    case FaultKind::WrongShape: return "wrong_shape";
    case FaultKind::Close: return "close";
    case FaultKind::Silent: return "silent";
    case FaultKind::Hostile: return "hostile";
  }
  return "none";
}

std::string_view to_string(HostileMode m) noexcept {
  for (const auto& [mode, name] : kHostileNames) {
    if (mode == m) return name;
  }
  return "none";
}

std::optional<HostileMode> hostile_mode_from(std::string_view name) noexcept {
  for (const auto& [mode, n] : kHostileNames) {
    if (n == name) return mode;
  }
  return std::nullopt;
}

bool FaultSettings::applies_to(std::string_view method) const {
  return methods.empty() || std::find(methods.begin(), methods.end(), method) != methods.end();
}

double FaultSettings::failure_share() const noexcept {
  return error + rate_limit + http5xx + malformed + wrong_shape + close + silent;
}

// Latency alone does not count, as a slow answer is still an honest one. A method filter that
// names no signing method also makes this false.
bool FaultSettings::may_fail_signing() const {
  if (failure_share() <= 0 && !hostile_applies()) return false;
  return std::any_of(std::begin(kSignMethods), std::end(kSignMethods), [&](std::string_view m) { return applies_to(m); });
}

std::optional<std::string> apply_fault_text(FaultSettings& s, std::string_view text) {
  // Only the bare word resets to the defaults; "none,error=0.1" fails below because its first item
  // has no '='.
  if (text == "none") {
    s = FaultSettings{};
    return std::nullopt;
  }
  // Starts from the current settings, so keys not named keep their values; items apply left to
  // right and the last of a repeated key wins.
  FaultSettings n = s;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // A single trailing comma ends the loop quietly, but a doubled one produces an empty item,
    // which is refused for lacking '='.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return "expected key=value, got '" + std::string(item) + "'";
    // Split at the first '=', so a value may itself contain one.
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (double* f = share_field(n, key)) {
      if (!parse_share(value, *f)) return "bad share '" + std::string(value) + "' for " + std::string(key);
    } else if (key == "latency") {
      if (!parse_latency(value, n.latency_min_ms, n.latency_max_ms))
        return "bad latency '" + std::string(value) + "' (milliseconds, N or MIN-MAX)";
    } else if (key == "hostile") {
      if (!set_hostile(n, value)) return bad_hostile(value);
    } else if (key == "hostile_share") {
      if (!parse_share(value, n.hostile_share)) return "bad share '" + std::string(value) + "' for hostile_share";
    } else if (key == "drip_ms") {
      if (!parse_uint(value, n.drip_ms)) return "bad drip_ms '" + std::string(value) + "' (milliseconds)";
    } else if (key == "retry_after") {
      // A comma always ends the item, so a value containing one can be set through the JSON form
      // but not here.
      n.retry_after = std::string(value);
    } else if (key == "status") {
      if (!parse_uint(value, n.status)) return "bad status '" + std::string(value) + "'";
    } else if (key == "methods") {
      // The list is replaced, not extended, and "methods=" clears the filter. "a+b" gives two
      // names; "a++b" also yields an empty one, which validate() rejects.
      n.methods.clear();
      while (!value.empty()) {
        auto plus = value.find('+');
        n.methods.emplace_back(value.substr(0, plus));
        value = plus == std::string_view::npos ? std::string_view{} : value.substr(plus + 1);
      }
    } else {
      return "unknown fault key '" + std::string(key) + "'";
    }
  }
  // Checked once after all items, so their order is free: with error at 1, "close=0.9,error=0.1"
  // passes although the shares total 1.9 after the first item.
  if (auto err = validate(n)) return err;
  s = std::move(n);
  return std::nullopt;
}

std::optional<std::string> apply_fault_json(FaultSettings& s, const boost::json::object& o) {
  FaultSettings n = s;
  for (const auto& [k, v] : o) {
    std::string_view key = k;
    if (double* f = share_field(n, key)) {
      if (!v.is_number()) return std::string(key) + " must be a number";
      *f = v.to_number<double>();
    } else if (key == "latency") {
      if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
        // Capped at one above the limit before narrowing to 32 bits. 4294967296 becomes 600001 and
        // is refused, where a plain cast would turn it into 0.
        n.latency_min_ms = n.latency_max_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(v.to_number<std::uint64_t>(), kMaxLatencyMs + 1));
      } else if (v.is_array() && v.get_array().size() == 2 && v.get_array()[0].is_number() && v.get_array()[1].is_number()) {
        // With an error code, to_number reports a fractional, negative or oversized bound instead
        // of throwing.
        boost::system::error_code e1, e2;
        auto lo = v.get_array()[0].to_number<std::uint32_t>(e1);
        auto hi = v.get_array()[1].to_number<std::uint32_t>(e2);
        if (e1 || e2) return "latency bounds must be whole milliseconds";
        n.latency_min_ms = lo;
        n.latency_max_ms = hi;
      } else if (v.is_string()) {
        if (!parse_latency(v.get_string(), n.latency_min_ms, n.latency_max_ms)) return "bad latency";
      } else {
        return "latency must be milliseconds: N, [MIN, MAX] or \"MIN-MAX\"";
      }
    } else if (key == "hostile") {
      // Null switches the mode off, as does the name "none".
      if (v.is_null()) n.hostile = HostileMode::None;
      else if (!v.is_string()) return "hostile must be a mode name or null";
      else if (!set_hostile(n, v.get_string())) return bad_hostile(v.get_string());
    } else if (key == "hostile_share") {
      if (!v.is_number()) return "hostile_share must be a number";
      n.hostile_share = v.to_number<double>();
    } else if (key == "drip_ms") {
      boost::system::error_code ec;
      // The zero only completes the expression for a non-number, which the next line refuses.
      const auto ms = v.is_number() ? v.to_number<std::uint32_t>(ec) : std::uint32_t{0};
      if (!v.is_number() || ec) return "drip_ms must be whole milliseconds";
      n.drip_ms = ms;
    } else if (key == "retry_after") {
      // A whole number is stored as its decimal text, so 30 becomes "30"; null empties the value,
      // which drops the header.
      if (v.is_string()) n.retry_after = std::string(v.get_string());
      else if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) n.retry_after = std::to_string(v.to_number<std::uint64_t>());
      else if (v.is_null()) n.retry_after.clear();
      else return "retry_after must be a string, a whole number or null";
    } else if (key == "status") {
      boost::system::error_code ec;
      auto st = v.is_number() ? v.to_number<std::uint16_t>(ec) : std::uint16_t{0};
      if (!v.is_number() || ec) return "status must be a 5xx code";
      n.status = st;
    } else if (key == "methods") {
      if (!v.is_array()) return "methods must be an array of names";
      // The array replaces the old filter, and an empty one lifts it.
      n.methods.clear();
      for (const auto& m : v.get_array()) {
        if (!m.is_string()) return "methods must be an array of names";
        n.methods.emplace_back(m.get_string());
      }
    } else {
      return "unknown fault key '" + std::string(key) + "'";
    }
  }
  if (auto err = validate(n)) return err;
  s = std::move(n);
  return std::nullopt;
}

// The shortest form of a double takes at most 24 characters, so the buffer always suffices and ec
// needs no check.
std::string format_number(double v) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

// Latency is written as a pair even when both bounds are equal, a form apply_fault_json reads
// back. Free text goes through the JSON serializer, which adds the quotes and escapes.
std::string fault_json(const FaultSettings& s) {
  std::string out = "{\"latency\":[" + std::to_string(s.latency_min_ms) + "," + std::to_string(s.latency_max_ms) + "]";
  const std::pair<const char*, double> shares[] = {{"error", s.error},         {"rate_limit", s.rate_limit},
                                                   {"http5xx", s.http5xx},     {"malformed", s.malformed},
                                                   {"wrong_shape", s.wrong_shape}, {"close", s.close},
                                                   {"silent", s.silent}};
  for (const auto& [k, v] : shares) out += ",\"" + std::string(k) + "\":" + format_number(v);
  out += ",\"retry_after\":" + boost::json::serialize(boost::json::value(s.retry_after));
  out += ",\"status\":" + std::to_string(s.status) + ",\"methods\":[";
  for (std::size_t i = 0; i < s.methods.size(); ++i) {
    if (i) out += ",";
    out += boost::json::serialize(boost::json::value(s.methods[i]));
  }
  out += "],\"hostile\":\"" + std::string(to_string(s.hostile)) + "\",\"hostile_share\":" + format_number(s.hostile_share);
  out += ",\"drip_ms\":" + std::to_string(s.drip_ms);
  return out + "}";
}

// The by-value seed advances on each call, so the four words differ. Even seed 0 cannot give the
// all-zero state, from which the generator would return 0 forever.
Prng::Prng(std::uint64_t seed) noexcept {
  for (auto& w : s_) w = splitmix64(seed);
}

std::uint64_t Prng::next() noexcept {
  auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  // The result and t must be taken from the old state; the xor steps below build on one another,
  // so their order matters as well.
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53 and
// never rounds up to 1.
double Prng::unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::uint32_t Prng::between(std::uint32_t lo, std::uint32_t hi) noexcept {
  // An equal or reversed range returns lo without consuming a number, which leaves the later draws
  // unshifted.
  if (hi <= lo) return lo;
  // For 10 to 100 the remainder modulo 91 is 0 to 90. The 64-bit sum keeps the modulus from
  // wrapping to 0 when the range spans all 32-bit values.
  return lo + static_cast<std::uint32_t>(next() % (std::uint64_t{hi} - lo + 1));
}

// Does not consult the method filter, so the caller must test applies_to() first. The offset of
// the decision stays 0 here.
FaultDecision draw_fault(const FaultSettings& s, Prng& prng) {
  FaultDecision d;
  if (s.failure_share() > 0) {
    const double u = prng.unit();
    double edge = 0;
    const std::pair<double, FaultKind> kinds[] = {
        {s.error, FaultKind::Error},         {s.rate_limit, FaultKind::RateLimit}, {s.http5xx, FaultKind::ServerError},
        {s.malformed, FaultKind::Malformed}, {s.wrong_shape, FaultKind::WrongShape}, {s.close, FaultKind::Close},
        {s.silent, FaultKind::Silent}};
    // With error 0.2 and rate_limit 0.3 the edges are 0.2 and 0.5: u = 0.1 is an error, 0.35 a
    // rate limit, and 0.7 passes all edges and draws no failure.
    for (const auto& [share, kind] : kinds) {
      edge += share;
      if (share > 0 && u < edge) {
        d.kind = kind;
        break;
      }
    }
  }
  // Drawn whatever the kind, so failures are delayed too.
  if (s.latency_max_ms > 0) d.latency_ms = prng.between(s.latency_min_ms, s.latency_max_ms);
  if (d.kind == FaultKind::None && s.hostile_applies() && (s.hostile_share >= 1 || prng.unit() < s.hostile_share)) {
    d.kind = FaultKind::Hostile;
    d.hostile = s.hostile;
  }
  return d;
}

std::vector<std::size_t> parse_target(std::string_view target, std::size_t signers, std::string& error) {
  std::vector<std::size_t> out;
  if (target == "configured") {
    out.push_back(0);
  } else if (target == "signers" || target == "all") {
    if (target == "all") out.push_back(0);
    for (std::size_t i = 0; i < signers; ++i) out.push_back(1 + i);
  } else {
    std::size_t lo = 0, hi = 0;
    auto dash = target.find('-');
    // The comma expression copies lo into hi, making a single index a range of one.
    bool ok = dash == std::string_view::npos ? parse_uint(target, lo) && (hi = lo, true)
                                             : parse_uint(target.substr(0, dash), lo) && parse_uint(target.substr(dash + 1), hi);
    // With 4 signers, "1-3" selects slots 2, 3 and 4, while "4" and "3-1" are refused.
    if (!ok || lo > hi || hi >= signers) {
      error = "bad node '" + std::string(target) + "' (configured, signers, all, a signer index below " +
              std::to_string(signers) + " or a range LO-HI)";
      return {};
    }
    for (std::size_t i = lo; i <= hi; ++i) out.push_back(1 + i);
  }
  return out;
}

std::vector<std::int8_t> offset_signs(const std::vector<FaultSettings>& slots) {
  std::vector<std::int8_t> out(slots.size(), 0);
  std::int8_t next = 1;
  for (std::size_t s = 1; s < slots.size(); ++s) {  // slot 0, the configured node, signs nothing
    if (slots[s].hostile != HostileMode::OffsetPair) continue;
    out[s] = next;
    // The sign flips only on a match, so gaps do not matter: slots 1, 3, 4 and 6 get +1, -1, +1
    // and -1.
    next = static_cast<std::int8_t>(-next);
  }
  return out;
}

std::optional<std::string> check_slots(const std::vector<FaultSettings>& slots) {
  std::size_t pairing = 0;
  // Slot 0 is left out here as in offset_signs, so an offset_pair on the configured node affects
  // neither the count nor the signs.
  for (std::size_t s = 1; s < slots.size(); ++s) pairing += slots[s].hostile == HostileMode::OffsetPair;
  if (pairing % 2 != 0) {
    return "offset_pair needs an even number of signers (" + std::to_string(pairing) + " set): they pair up in index order";
  }
  return std::nullopt;
}

}  // namespace devnet

namespace devnet {

std::optional<std::string> apply_fault_option(std::vector<FaultSettings>& slots, std::string_view target,
                                              std::string_view text) {
  std::string err;
  // slots must already hold the configured node's entry; on an empty vector the subtraction would
  // wrap to a huge signer count.
  auto targets = parse_target(target, slots.size() - 1, err);
  if (targets.empty()) return err;
  // All targets are edited in a copy, so a failure on a later one discards the earlier changes
  // too. The pairing rule is not checked here: offset_pair can be given to signer 0 and then to
  // signer 1 in separate calls, with an odd count in between.
  std::vector<FaultSettings> next = slots;
  for (auto t : targets) {
    if (auto e = apply_fault_text(next[t], text)) return e;
  }
  slots = std::move(next);
  return std::nullopt;
}

}  // namespace devnet
