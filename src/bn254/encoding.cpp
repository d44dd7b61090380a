/*
 * Converts BN254 points between byte forms and affine coordinates in two layers: point codecs, and
 * byte-level operations that check the length, call them and turn a missing value into an error.
 * Coordinates are big-endian, an Fp2's c1 before its c0, with two flag bits for the root choice
 * and infinity. The point encoders write the identity as zero bytes, while the decoders also
 * accept the infinity flag. Curve and subgroup checks differ by path, so a caller must know what
 * its path has tested.
 */
#include "bn254/encoding.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

#include "bn254/fp_batch.hpp"

namespace bn254 {

bool all_zero(std::span<const std::uint8_t> b) noexcept {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

namespace {

// p is a 254-bit prime, so a canonical 32-byte value leaves the top two bits free for the flags.
constexpr std::uint8_t kFlagMask = kGreaterRootFlag | kInfinityFlag;

struct Flags {
  bool greater = false;
  bool infinity = false;
};

// Takes the two flag bits off the first byte of a 32-byte big-endian field element and reads the
// rest as a canonical value. Both flags set, or a value >= p, fail.
std::optional<Fp> read_flagged(std::span<const std::uint8_t, 32> in, Flags& flags) noexcept {
  const std::uint8_t f = in[0] & kFlagMask;
  if (f == kFlagMask) return std::nullopt;
  // The flags are stored before the range check, so they mean nothing when the function returns
  // nullopt.
  flags.greater = f == kGreaterRootFlag;
  flags.infinity = f == kInfinityFlag;
  Bytes<32> v;
  std::copy(in.begin(), in.end(), v.begin());
  // With a flag bit left in, the value would be at least 2^254, hence above p, and be refused.
  v[0] &= static_cast<std::uint8_t>(~kFlagMask);
  return Fp::from_be_bytes(v);
}

// Used when the input of a compress operation carries the infinity flag; an all-zero input gives
// zero bytes instead. Both forms decode to the identity.
template <std::size_t N>
Bytes<N> infinity_form() noexcept {
  Bytes<N> out{};
  out[0] = kInfinityFlag;
  return out;
}

}  // namespace

std::string_view to_string(Bn254CompressionError e) noexcept {
  switch (e) {
    case Bn254CompressionError::WrongLength: return "WrongLength";
    case Bn254CompressionError::G1DecodeFailed: return "G1DecodeFailed";
    case Bn254CompressionError::G2DecodeFailed: return "G2DecodeFailed";
    case Bn254CompressionError::G1EncodeFailed: return "G1EncodeFailed";
    case Bn254CompressionError::G2EncodeFailed: return "G2EncodeFailed";
  }
  return "Bn254CompressionError";
}

void throw_exception_from_error(const Bn254CompressionError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error("Bn254CompressionError::" + std::string(to_string(e))), loc);
}

void throw_exception_from_error(const Bn254AdditionError&, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error("Bn254AdditionError"), loc);
}

// ---- point-level codecs ----

namespace {

// A compressed G1 form read up to its square root: `decided` holds the answer when none is
// needed (the identity, or nullopt for a malformed form).
struct G1Compressed {
  // Outer empty: a root is still needed. Outer set, inner empty: malformed. Both set: the
  // identity.
  std::optional<std::optional<G1Affine>> decided;
  Fp x;
  bool greater = false;

  static G1Compressed decide(std::optional<G1Affine> point) noexcept {
    G1Compressed c;
    // Assigning an optional object, not the nullopt literal, sets the outer level even when point
    // is empty. Otherwise a malformed form would look like one waiting for its root.
    c.decided = point;
    return c;
  }
};
G1Compressed read_g1_compressed(std::span<const std::uint8_t, 32> in) noexcept {
  if (all_zero(in)) return G1Compressed::decide(G1Affine::identity());
  Flags flags;
  const auto x = read_flagged(in, flags);
  if (!x) return G1Compressed::decide(std::nullopt);
  // The value bits beside the flag are ignored, but they had to be below p to get here.
  if (flags.infinity) return G1Compressed::decide(G1Affine::identity());
  return {std::nullopt, *x, flags.greater};
}

}  // namespace

std::optional<G1Affine> g1_decode_compressed(std::span<const std::uint8_t, 32> in) noexcept {
  const G1Compressed c = read_g1_compressed(in);
  if (c.decided) return *c.decided;
  return g1_from_x_try(c.x, c.greater);
}

// Gathers the square roots of all forms into one fp_sqrt_many call. out needs a slot for each
// input. For forms [zero, A, malformed, B], the first pass fills out[0] and out[2]; pending keeps
// indices 1 and 3, which roots[0] and roots[1] then settle.
void g1_decode_compressed_many(std::span<const Bytes<32>* const> in, std::span<std::optional<G1Affine>> out) {
  std::vector<std::pair<std::size_t, G1Compressed>> pending;  // forms that need a root
  std::vector<Fp> y_squared;
  pending.reserve(in.size());
  y_squared.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    G1Compressed c = read_g1_compressed(*in[i]);
    if (c.decided) {
      out[i] = *c.decided;
      continue;
    }
    // These two pushes must stay paired, since roots[k] is matched to pending[k] by position.
    y_squared.push_back(g1_y_squared(c.x));
    pending.emplace_back(i, c);
  }
  std::vector<std::optional<Fp>> roots(y_squared.size());
  fp_sqrt_many(y_squared, roots);
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const auto& [at, c] = pending[k];
    // No root means x^3 + 3 is not a square, so no curve point has this x.
    out[at] = roots[k] ? std::optional(g1_from_x_and_root(c.x, *roots[k], c.greater)) : std::nullopt;
  }
}

// Makes no subgroup test. The G2 curve has points outside the order-r subgroup, so code that needs
// membership must call g2_is_in_subgroup on the result.
std::optional<G2Affine> g2_decode_compressed(std::span<const std::uint8_t, 64> in) noexcept {
  if (all_zero(in)) return G2Affine::identity();
  Flags flags;
  const auto c1 = read_flagged(in.first<32>(), flags);
  // Only c1 carries flags; a flag bit set in c0 puts it above p and fails the read.
  const auto c0 = Fp::from_be_bytes(in.last<32>());
  if (!c1 || !c0) return std::nullopt;
  if (flags.infinity) return G2Affine::identity();
  return g2_from_x_try(Fp2{*c0, *c1}, flags.greater);
}

std::optional<G1Affine> g1_decode_uncompressed_validated(std::span<const std::uint8_t, 64> in) noexcept {
  if (all_zero(in)) return G1Affine::identity();
  const auto x = Fp::from_be_bytes(in.first<32>());
  Flags flags;
  // In the uncompressed form the flags sit in y. Only infinity counts, as y itself already fixes
  // the root.
  const auto y = read_flagged(in.last<32>(), flags);
  if (!x || !y) return std::nullopt;
  if (flags.infinity) return G1Affine::identity();
  const G1Affine p = G1Affine::from_xy(*x, *y);
  // E(Fp) has prime order r: a point on the curve is in the subgroup.
  if (!g1_is_on_curve(p)) return std::nullopt;
  return p;
}

Bytes<32> g1_encode_compressed(const G1Affine& p) noexcept {
  Bytes<32> out{};
  if (p.infinity) return out;
  p.x.to_be_bytes(out);
  // Must follow the write of x, which would overwrite the flag.
  if (p.y.is_upper_half()) out[0] |= kGreaterRootFlag;
  return out;
}

Bytes<64> g1_encode_uncompressed(const G1Affine& p) noexcept {
  Bytes<64> out{};
  if (p.infinity) return out;
  p.x.to_be_bytes(std::span(out).first<32>());
  p.y.to_be_bytes(std::span(out).last<32>());
  return out;
}

Bytes<64> g2_encode_compressed(const G2Affine& q) noexcept {
  Bytes<64> out{};
  if (q.infinity) return out;
  q.x.to_be_bytes(out);
  // x is written c1 first, so the flag lands in the byte where g2_decode_compressed reads it.
  if (q.y.is_upper_half()) out[0] |= kGreaterRootFlag;
  return out;
}

Bytes<128> g2_encode_uncompressed(const G2Affine& q) noexcept {
  Bytes<128> out{};
  if (q.infinity) return out;
  q.x.to_be_bytes(std::span(out).first<64>());
  q.y.to_be_bytes(std::span(out).last<64>());
  return out;
}

// ---- the five byte-level operations ----

boost::system::result<Bytes<64>, Bn254CompressionError> alt_bn128_g1_decompress(std::span<const std::uint8_t> in) noexcept {
  if (in.size() != 32) return Bn254CompressionError::WrongLength;
  const auto p = g1_decode_compressed(in.first<32>());
  if (!p) return Bn254CompressionError::G1DecodeFailed;
  return g1_encode_uncompressed(*p);
}

boost::system::result<Bytes<32>, Bn254CompressionError> alt_bn128_g1_compress(std::span<const std::uint8_t> in) noexcept {
  if (in.size() != 64) return Bn254CompressionError::WrongLength;
  if (all_zero(in)) return Bytes<32>{};
  const auto x = Fp::from_be_bytes(in.first<32>());
  Flags flags;
  const auto y = read_flagged(in.subspan<32, 32>(), flags);
  if (!x || !y) return Bn254CompressionError::G1EncodeFailed;
  if (flags.infinity) return infinity_form<32>();
  // Not checked to be on the curve: only y's sign is carried over.
  return g1_encode_compressed(G1Affine::from_xy(*x, *y));
}

// Like the decoder beneath it, this accepts points outside the subgroup. The identity comes out as
// 128 zero bytes.
boost::system::result<Bytes<128>, Bn254CompressionError> alt_bn128_g2_decompress(std::span<const std::uint8_t> in) noexcept {
  if (in.size() != 64) return Bn254CompressionError::WrongLength;
  const auto q = g2_decode_compressed(in.first<64>());
  if (!q) return Bn254CompressionError::G2DecodeFailed;
  return g2_encode_uncompressed(*q);
}

boost::system::result<Bytes<64>, Bn254CompressionError> alt_bn128_g2_compress(std::span<const std::uint8_t> in) noexcept {
  if (in.size() != 128) return Bn254CompressionError::WrongLength;
  if (all_zero(in)) return Bytes<64>{};
  const auto x = Fp2::from_be_bytes(in.first<64>());
  Flags flags;
  // y's c1 half comes first, so the flags are in byte 64. Fp2 takes c0 first, hence the swapped
  // order when y is built.
  const auto y1 = read_flagged(in.subspan<64, 32>(), flags);
  const auto y0 = Fp::from_be_bytes(in.subspan<96, 32>());
  if (!x || !y1 || !y0) return Bn254CompressionError::G2EncodeFailed;
  if (flags.infinity) return infinity_form<64>();
  // Neither curve nor subgroup membership is tested here.
  return g2_encode_compressed(G2Affine::from_xy(*x, Fp2{*y0, *y1}));
}

boost::system::result<std::vector<std::uint8_t>, Bn254AdditionError> alt_bn128_addition(std::span<const std::uint8_t> in) {
  if (in.size() > 128) return Bn254AdditionError{};
  Bytes<128> padded{};
  // A short input is extended with zeros: 64 bytes holding a valid point a mean a plus the
  // identity and give a back, and an empty input gives 64 zero bytes.
  std::copy(in.begin(), in.end(), padded.begin());
  const auto a = g1_decode_uncompressed_validated(std::span(padded).first<64>());
  const auto b = g1_decode_uncompressed_validated(std::span(padded).last<64>());
  if (!a || !b) return Bn254AdditionError{};
  const Bytes<64> sum = g1_encode_uncompressed(G1::from_affine(*a).add_mixed(*b).to_affine());
  return std::vector<std::uint8_t>(sum.begin(), sum.end());
}

}  // namespace bn254
