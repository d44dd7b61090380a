// Fault injection: per-node settings, their text and JSON forms, and the per-request draw.
// One uniform draw per request picks at most one failure kind, walking the kinds in the order of
// FaultKind with their shares laid end to end (the shares may add up to at most 1); the
// latency is a second draw. A request that draws no failure is answered by the hostile mode, when
// one is set, with its share (a third draw, taken only when the share is below 1). Requests of
// methods outside a non-empty method filter draw nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace devnet {

enum class FaultKind : std::uint8_t { None, Error, RateLimit, ServerError, Malformed, WrongShape, Close, Silent, Hostile };
std::string_view to_string(FaultKind k) noexcept;

// Answers a careful reader must refuse (hostile.hpp renders them).
enum class HostileMode : std::uint8_t {
  None,
  OffCurve,         // "bls_signature": an x with no curve point
  XAtLeastP,        // "bls_signature": x = p + 1, the generator's x if reduced mod p
  NonSubgroup,      // "bls_pubkey": a twist point outside the order-r subgroup
  InfinityKey,      // "bls_pubkey": the 0x40 identity form
  ZeroKey,          // "bls_pubkey": 64 zero bytes
  SignatureLength,  // "bls_signature": the real one and a byte more (33 bytes)
  KeyLength,        // "bls_pubkey": the real one less its last byte (63 bytes)
  NonBase58,        // both texts with a '0' in the middle
  HugeBody,         // the real reply behind 32 MiB of whitespace, with content-length
  EndlessChunked,   // chunks of whitespace until the client leaves (capped)
  HugeError,        // a JSON-RPC error whose message is 600 KB
  SlowDrip,         // the real reply with its content-length, the body one byte per drip_ms
  // Answers that decode (a curve point, a subgroup key, the right lengths) but do not verify.
  OtherMessage,     // own key, own signature over the intent for another account
  StolenSignature,  // own key, the next signer's signature
  StolenKey,        // the next signer's key, own signature
  OffsetPair,       // own key, own signature plus or minus D (pairs of such signers cancel out)
  SecondMessage,    // own key, own signature over the intent message's second version
};
std::string_view to_string(HostileMode m) noexcept;
std::optional<HostileMode> hostile_mode_from(std::string_view name) noexcept;

inline constexpr std::uint32_t kDefaultDripMs = 1000;  // slow_drip: pause before each body byte

struct FaultSettings {
  std::uint32_t latency_min_ms = 0;
  std::uint32_t latency_max_ms = 0;
  double error = 0;        // JSON-RPC error object
  double rate_limit = 0;   // HTTP 429 with Retry-After
  double http5xx = 0;      // HTTP `status`
  double malformed = 0;    // 200, body not JSON
  double wrong_shape = 0;  // 200, valid JSON, wrong record
  double close = 0;        // connection closed in the middle of the reply
  double silent = 0;       // never answers
  std::string retry_after = "1";  // header value; empty: no header
  std::uint16_t status = 503;
  std::vector<std::string> methods;  // empty: every method
  HostileMode hostile = HostileMode::None;
  double hostile_share = 1;  // of the requests that draw no failure
  std::uint32_t drip_ms = kDefaultDripMs;  // slow_drip: pause before each body byte, 1..60000

  [[nodiscard]] bool applies_to(std::string_view method) const;
  [[nodiscard]] double failure_share() const noexcept;
  [[nodiscard]] bool hostile_applies() const noexcept { return hostile != HostileMode::None && hostile_share > 0; }
  // True when some call of a signing method may fail or be hostile (such a signer sits out root rounds).
  [[nodiscard]] bool may_fail_signing() const;
  bool operator==(const FaultSettings&) const = default;
};

// Applies "key=value,key=value" (see README) onto `s`; an error text on failure (s unchanged).
std::optional<std::string> apply_fault_text(FaultSettings& s, std::string_view text);
// The same keys as a JSON object; an error text on failure (s unchanged).
std::optional<std::string> apply_fault_json(FaultSettings& s, const boost::json::object& o);
// Compact JSON object of the settings, keys as accepted by apply_fault_json.
std::string fault_json(const FaultSettings& s);
// Shortest decimal text that reads back as v ("0.25", "60").
std::string format_number(double v);

// xoshiro256** seeded through splitmix64.
class Prng {
 public:
  explicit Prng(std::uint64_t seed = 0) noexcept;
  std::uint64_t next() noexcept;
  double unit() noexcept;  // [0, 1)
  std::uint32_t between(std::uint32_t lo, std::uint32_t hi) noexcept;  // [lo, hi]

 private:
  std::uint64_t s_[4]{};
};

struct FaultDecision {
  FaultKind kind = FaultKind::None;
  HostileMode hostile = HostileMode::None;  // with FaultKind::Hostile
  std::int8_t offset = 0;                   // with HostileMode::OffsetPair: +1 adds D, -1 subtracts it
  std::uint32_t latency_ms = 0;
};
FaultDecision draw_fault(const FaultSettings& s, Prng& prng);

// Node slots: 0 is the configured node, 1 + i is signer i. A target is "configured", "signers",
// "all", a signer index "3" or an inclusive range "0-2". Empty result with `error` set on failure.
std::vector<std::size_t> parse_target(std::string_view target, std::size_t signers, std::string& error);

// offset_pair, by slot: the signers set to it, in index order, pair up (1st and 2nd, 3rd and
// 4th, ...); the first of a pair adds D (+1), the second subtracts it (-1); 0 for other slots.
std::vector<std::int8_t> offset_signs(const std::vector<FaultSettings>& slots);
// What only the whole set of slots (size: signers + 1) can tell: an even count of offset_pair signers.
std::optional<std::string> check_slots(const std::vector<FaultSettings>& slots);

}  // namespace devnet

namespace devnet {
// Applies the settings text to every slot of TARGET in `slots` (size: signers + 1); nothing changes on error.
std::optional<std::string> apply_fault_option(std::vector<FaultSettings>& slots, std::string_view target,
                                              std::string_view text);
}  // namespace devnet
