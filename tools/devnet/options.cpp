/*
 * Turns the command line into an Options value, a request for help or a single error text.
 * parse_args reads the arguments from left to right and stops at the first problem. Checks that
 * involve several options, such as quorum against signers, wait until all arguments are read, so
 * the order of options does not matter to them. The fault texts are kept as given and tried out at
 * the end on throwaway settings.
 */
#include "devnet/options.hpp"

#include <charconv>
#include <cmath>

#include "devnet/faults.hpp"

namespace devnet {
namespace {

// The limits and defaults quoted here are plain text, so a change to the checks in parse_args has
// to be repeated here.
constexpr std::string_view kUsage = R"(Usage: korvax-devnet [OPTIONS]

A simulated korvax network on 127.0.0.1: one configured node and N signer nodes, each a
JSON-RPC 2.0 endpoint (HTTP/1.1, keep-alive) on its own port. Signers hold real BLS keys on
BN254 derived from the seed. Prints "ready <configured node URL>" on standard output once every
node listens; stops on SIGINT or SIGTERM.

Options:
  --signers N          signer nodes, 1 to 10000 (default 4)
  --port P             configured node on port P, signer i on P+1+i; 0 picks free ports for
                       every node (default 0)
  --seed S             unsigned 64-bit seed of the keys and the fault draws (default 1)
  --quorum Q           signers needed for getBlsMerkleRootSignatures (default: more than two
                       thirds of N)
  --epoch-seconds X    seconds per epoch, a positive decimal (default 60)
  --start-epoch E      first epoch (default 1000)
  --epoch E            pin the epoch at E (it does not advance; see POST /control)
  --threads T          event-loop threads, 1 to 16 (default 2)
  --cache-size K       signatures each signer remembers, 1 or more (default 1024)
  --close-after-reply  every node closes the connection after each reply (no keep-alive)
  --fault NODE:SETTINGS
                       inject faults (repeatable, applied in order)
  -h, --help           show this text

NODE is "configured", "signers", "all", a signer index (from 0) or a range LO-HI.
SETTINGS is "none" or key=value pairs separated by commas:
  latency=MS | latency=MIN-MAX    added delay before every reply, milliseconds
  error=F                         share of JSON-RPC error replies (code -32000)
  rate_limit=F                    share of HTTP 429 replies
  retry_after=V                   their Retry-After value (default 1; empty: no header)
  http5xx=F                       share of HTTP 5xx replies
  status=C                        their status code (default 503)
  malformed=F                     share of 200 replies whose body is not JSON
  wrong_shape=F                   share of 200 replies with valid JSON of the wrong shape
  close=F                         share of replies cut off by closing the connection
  silent=F                        share of requests never answered
  methods=A+B                     only requests of these methods (default: all)
  hostile=MODE                    answer what draws no failure with a hostile reply:
                                  off_curve, x_ge_p, non_subgroup, infinity_key, zero_key,
                                  signature_length, key_length, non_base58, huge_body,
                                  endless_chunked, huge_error, slow_drip; or answers that
                                  decode but do not verify: other_message,
                                  stolen_signature, stolen_key, offset_pair (set on an
                                  even number of signers), second_message (none: off)
  hostile_share=F                 share of those answers made hostile (default 1)
  drip_ms=MS                      slow_drip's pause before each body byte, 1 to 60000
                                  (default 1000)
Shares are between 0 and 1; the failure shares add up to at most 1. Faults are drawn from a per-node generator
seeded by --seed, so a run is repeatable.

Example: korvax-devnet --signers 8 --port 8899 --fault 2:error=0.5 --fault 5:latency=20-80

Control (configured node): GET /control shows the settings, POST /control changes them;
see tools/devnet/README.md.
)";

// Accepts only a string that is a number from end to end: "", "+5", " 5" and "5x" fail. A value
// too large for T fails as well, so the type of the field sets the upper limit, as for the port.
template <class T>
bool parse_uint(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && p == s.data() + s.size();
}

}  // namespace

// Integer division rounds down before 1 is added: 4 signers give 8 / 3 = 2, so 3 are needed, and 3
// signers need all 3. The cap takes effect only for 0 signers, where the sum would be 1.
std::size_t default_quorum(std::size_t signers) noexcept { return signers * 2 / 3 + 1 > signers ? signers : signers * 2 / 3 + 1; }

// A quorum given as 0 counts as set and is not replaced by the default.
std::size_t Options::effective_quorum() const { return quorum.value_or(default_quorum(signers)); }

std::string_view usage_text() noexcept { return kUsage; }

ParsedArgs parse_args(const std::vector<std::string>& args) {
  ParsedArgs out;
  Options& o = out.options;
  // Hands back a copy of the result so that each check can end with a single return.
  auto fail = [&](std::string msg) {
    out.outcome = ParsedArgs::Outcome::Error;
    out.error = std::move(msg);
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--fault=2:error=0.5" keeps "2:error=0.5" as its value.
    // Arguments with a single dash are not split.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help ends parsing at once: later arguments are not looked at, but an error in an earlier one
    // has already been returned.
    if (name == "-h" || name == "--help") {
      out.outcome = ParsedArgs::Outcome::Help;
      return out;
    }
    if (name == "--close-after-reply") {
      if (inline_value) return fail("--close-after-reply takes no value");
      o.close_after_reply = true;
      continue;
    }
    static const std::string_view kWithValue[] = {"--signers", "--port", "--seed", "--quorum", "--epoch-seconds",
                                                  "--start-epoch", "--epoch", "--threads", "--cache-size", "--fault"};
    bool known = false;
    for (auto k : kWithValue) known = known || name == k;
    // Tested before a value is fetched, so that a misspelt last option is reported as unknown and
    // not as lacking a value.
    if (!known) return fail("unknown option '" + args[i] + "'");
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      if (i + 1 >= args.size()) return fail(name + " needs a value");
      // Takes the next argument whatever it looks like: in "--seed --port", "--port" becomes the
      // seed's value and is refused as a number.
      value = args[++i];
    }
    auto bad = [&](std::string_view what) { return fail(name + ": '" + value + "' is not " + std::string(what)); };
    if (name == "--signers") {
      // The upper limit also bounds the vector of settings allocated below, which has one entry
      // per node.
      if (!parse_uint(value, o.signers) || o.signers < 1 || o.signers > kMaxSigners) return bad("a count from 1 to 10000");
    } else if (name == "--port") {
      if (!parse_uint(value, o.port)) return bad("a port from 0 to 65535");
    } else if (name == "--seed") {
      if (!parse_uint(value, o.seed)) return bad("an unsigned 64-bit number");
    } else if (name == "--quorum") {
      std::size_t q = 0;
      if (!parse_uint(value, q)) return bad("a count");
      // Only stored here; the comparison with the signer count comes after the loop, as --signers
      // may still follow.
      o.quorum = q;
    } else if (name == "--epoch-seconds") {
      double x = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), x);
      // from_chars also reads "nan" and "inf". Negating the whole range test refuses nan, for
      // which every comparison is false.
      if (value.empty() || ec != std::errc{} || p != value.data() + value.size() || !(x >= 0.01 && x <= 1e7))
        return bad("a number of seconds from 0.01 to 10000000");
      o.epoch_seconds = x;
    } else if (name == "--start-epoch" || name == "--epoch") {
      if (!parse_uint(value, o.start_epoch) || o.start_epoch > (std::uint64_t{1} << 40)) return bad("an epoch number below 2^40");
      // Both options write the same field, so the later one sets the number, while the pin stays
      // on once --epoch was given.
      if (name == "--epoch") o.pin_epoch = true;
    } else if (name == "--threads") {
      if (!parse_uint(value, o.threads) || o.threads < 1 || o.threads > 16) return bad("a count from 1 to 16");
    } else if (name == "--cache-size") {
      if (!parse_uint(value, o.cache_size) || o.cache_size < 1) return bad("a count of 1 or more");
    } else if (name == "--fault") {
      auto colon = value.find(':');
      if (colon == std::string::npos) return fail("--fault: expected NODE:SETTINGS, got '" + value + "'");
      // Cut at the first colon and kept in the order given. The texts cannot be applied yet,
      // because the number of signers may still change.
      o.faults.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    }
  }
  if (o.quorum && *o.quorum > o.signers)
    return fail("--quorum: " + std::to_string(*o.quorum) + " is more than the " + std::to_string(o.signers) + " signers");
  // The nodes take ports P to P + N. With 4 signers, 65531 is the highest port accepted, as signer
  // 3 then gets 65535. Port 0 skips the test because free ports are picked.
  if (o.port != 0 && std::uint32_t{o.port} + o.signers > 65535)
    return fail("--port: ports " + std::to_string(o.port) + " to " + std::to_string(o.port + o.signers) + " exceed 65535");
  // Fault settings are applied here once so that a typo is a usage error, not a start-up failure.
  std::vector<FaultSettings> probe(o.signers + 1);
  // Devnet::Impl applies the same options again to its own settings and throws on an error, so
  // both places must use the same calls and the same number of slots.
  for (const auto& [target, text] : o.faults) {
    if (auto e = apply_fault_option(probe, target, text)) return fail("--fault " + target + ":" + text + ": " + *e);
  }
  // Runs after the last option because it judges all slots together; offset_pair, for instance,
  // needs an even number of signers, which no single option shows.
  if (auto e = check_slots(probe)) return fail("--fault: " + *e);
  return out;
}

}  // namespace devnet
