// The five byte-level point operations. The first byte picks the operation (and whether the
// operand is cut or zero-padded to its exact length); the rest is the operand. Checked: any
// input gives a value or an error; what decodes re-encodes to the same bytes; what is produced
// is a valid point; addition is commutative with the identity as its neutral element; the fast
// G2 subgroup test agrees with r*Q = O.
#include <algorithm>
#include <vector>

#include "bn254/encoding.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace bn254;

template <std::size_t N>
bool all_zero(const Bytes<N>& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool infinity_form(std::span<const std::uint8_t> in, std::size_t flag_byte) {
  bool zero = std::all_of(in.begin(), in.end(), [](std::uint8_t x) { return x == 0; });
  return zero || (in[flag_byte] & (kGreaterRootFlag | kInfinityFlag)) == kInfinityFlag;
}

void g1_decompress(std::span<const std::uint8_t> in) {
  auto out = alt_bn128_g1_decompress(in);
  if (in.size() != 32) {
    FUZZ_CHECK(!out && out.error() == Bn254CompressionError::WrongLength);
    return;
  }
  auto point = g1_decode_compressed(in.first<32>());
  FUZZ_CHECK(out.has_value() == point.has_value());
  if (!out) return;
  FUZZ_CHECK(*out == g1_encode_uncompressed(*point));
  if (all_zero(*out)) {
    FUZZ_CHECK(infinity_form(in, 0));
    return;
  }
  auto again = alt_bn128_g1_compress(*out);
  FUZZ_CHECK(again && std::equal(again->begin(), again->end(), in.begin()));
  auto validated = g1_decode_uncompressed_validated(std::span<const std::uint8_t, 64>(*out));
  FUZZ_CHECK(validated && *validated == *point && g1_is_on_curve(*point));
}

void g1_compress(std::span<const std::uint8_t> in) {
  auto out = alt_bn128_g1_compress(in);
  if (in.size() != 64) {
    FUZZ_CHECK(!out && out.error() == Bn254CompressionError::WrongLength);
    return;
  }
  auto valid = g1_decode_uncompressed_validated(in.first<64>());
  if (valid && !valid->infinity) {
    // A valid point survives the round trip (in its plain form: flags in y are read, not kept).
    FUZZ_CHECK(out);
    auto back = alt_bn128_g1_decompress(*out);
    FUZZ_CHECK(back && *back == g1_encode_uncompressed(*valid));
  }
}

void g2_decompress(std::span<const std::uint8_t> in) {
  auto out = alt_bn128_g2_decompress(in);
  if (in.size() != 64) {
    FUZZ_CHECK(!out && out.error() == Bn254CompressionError::WrongLength);
    return;
  }
  auto point = g2_decode_compressed(in.first<64>());
  FUZZ_CHECK(out.has_value() == point.has_value());
  if (!out) return;
  FUZZ_CHECK(*out == g2_encode_uncompressed(*point));
  if (all_zero(*out)) {
    FUZZ_CHECK(infinity_form(in, 0));
    return;
  }
  FUZZ_CHECK(g2_is_on_curve(*point));
  auto again = alt_bn128_g2_compress(*out);
  FUZZ_CHECK(again && std::equal(again->begin(), again->end(), in.begin()));
  FUZZ_CHECK(g2_is_in_subgroup(*point) == g2_is_in_subgroup_by_order(*point));
}

void g2_compress(std::span<const std::uint8_t> in) {
  auto out = alt_bn128_g2_compress(in);
  if (in.size() != 128) {
    FUZZ_CHECK(!out && out.error() == Bn254CompressionError::WrongLength);
    return;
  }
  if (!out || all_zero(*out)) return;
  // No curve check on the way in; whatever decompresses again is a fixed point of the pair.
  if (auto back = alt_bn128_g2_decompress(*out); back && !all_zero(*back)) {
    auto again = alt_bn128_g2_compress(*back);
    FUZZ_CHECK(again && *again == *out);
  }
}

void addition(std::span<const std::uint8_t> in) {
  auto sum = alt_bn128_addition(in);
  if (in.size() > 128) return;  // longer inputs: the implementation's choice, no property
  std::array<std::uint8_t, 128> padded{};
  std::copy(in.begin(), in.end(), padded.begin());
  auto a = g1_decode_uncompressed_validated(std::span<const std::uint8_t, 64>(padded.data(), 64));
  auto b = g1_decode_uncompressed_validated(std::span<const std::uint8_t, 64>(padded.data() + 64, 64));
  FUZZ_CHECK(sum.has_value() == (a && b));
  if (!sum) return;
  FUZZ_CHECK(sum->size() == 64);
  auto s = g1_decode_uncompressed_validated(std::span<const std::uint8_t, 64>(sum->data(), 64));
  FUZZ_CHECK(s.has_value());
  std::array<std::uint8_t, 128> swapped{};
  std::copy(padded.begin() + 64, padded.end(), swapped.begin());
  std::copy(padded.begin(), padded.begin() + 64, swapped.begin() + 64);
  auto other = alt_bn128_addition(swapped);
  FUZZ_CHECK(other && *other == *sum);
  if (b->infinity) FUZZ_CHECK(std::equal(sum->begin(), sum->end(), g1_encode_uncompressed(*a).begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const std::uint8_t selector = input.byte();
  auto rest = input.rest();
  std::vector<std::uint8_t> operand(rest.begin(), rest.end());
  static constexpr std::size_t kExact[] = {32, 64, 64, 128, 128};
  const std::size_t op = selector % 5;
  if (selector & 0x80) operand.resize(kExact[op]);
  switch (op) {
    case 0: g1_decompress(operand); break;
    case 1: g1_compress(operand); break;
    case 2: g2_decompress(operand); break;
    case 3: g2_compress(operand); break;
    default: addition(operand); break;
  }
  return 0;
}
