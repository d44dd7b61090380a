// The MULX/ADX field kernels against the portable ones on arbitrary 64-byte inputs (shorter ones
// zero-padded), read as two 256-bit integers a and b (big-endian). Every kernel gets them reduced below p and below 2p;
// then the field operations, G1 decompression and the G2 operations run once on each path.
// A mismatch traps. On processors without BMI2 and ADX only the portable code runs, checked
// against its two forms (128-bit products and the carry-chain rounds).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "bn254/encoding.hpp"
#include "bn254/fp2.hpp"
#include "bn254/fp2_adx.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace {

using namespace bn254;
namespace detail = bn254::detail;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

Limbs read_be(const std::uint8_t* p) {
  Limbs v{};
  for (std::size_t i = 0; i < 32; ++i) v[3 - i / 8] = (v[3 - i / 8] << 8) | p[i];
  return v;
}

// v mod m by subtraction; v < 2^256 < 6p, so at most a few rounds.
Limbs reduce(Limbs v, const Limbs& m) {
  while (!detail::limbs_less(v, m)) detail::limbs_sub(v, v, m);
  return v;
}

template <class F>
auto on_path(bool fast, F f) {
  fp_set_fast_path(fast);
  return f();
}

// The results of everything above the kernels, as bytes, for one path.
struct Results {
  std::array<std::uint8_t, 32> prod{}, sq{}, sum{}, diff{}, inv{}, root{};
  std::array<std::uint8_t, 64> fp2_prod{}, fp2_sq{}, fp2_inv{}, fp2_root{}, g1{};
  std::array<std::uint8_t, 128> g2{}, g2_sum{};
  bool has_root = false, has_fp2_root = false, g1_ok = false, g2_ok = false, in_g2 = false;
  bool operator==(const Results&) const = default;
};

Results run(const Fp& a, const Fp& b, const std::uint8_t* data) {
  Results r;
  (a * b).to_be_bytes(r.prod);
  a.square().to_be_bytes(r.sq);
  (a + b).to_be_bytes(r.sum);
  (a - b).to_be_bytes(r.diff);
  a.inverse().to_be_bytes(r.inv);
  if (const auto s = a.sqrt()) {
    r.has_root = true;
    s->to_be_bytes(r.root);
  }
  const Fp2 x{a, b}, y{b, a + Fp::one()};
  (x * y).to_be_bytes(r.fp2_prod);
  x.square().to_be_bytes(r.fp2_sq);
  x.inverse().to_be_bytes(r.fp2_inv);
  if (const auto s = x.sqrt()) {
    r.has_fp2_root = true;
    s->to_be_bytes(r.fp2_root);
  }
  // The first 32 bytes as a compressed G1 point, all 64 as a compressed G2 point.
  if (const auto p = alt_bn128_g1_decompress(std::span(data, 32))) {
    r.g1_ok = true;
    r.g1 = *p;
  }
  if (const auto q = g2_decode_compressed(std::span<const std::uint8_t, 64>(data, 64))) {
    r.g2_ok = true;
    r.g2 = g2_encode_uncompressed(*q);
    r.in_g2 = g2_is_in_subgroup(*q);
    const G2 j = G2::from_affine(*q);
    r.g2_sum = g2_encode_uncompressed((j.dbl().add_mixed(*q) + g2_psi(j)).to_affine());
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size > 64) return 0;
  std::array<std::uint8_t, 64> bytes{};  // shorter inputs are zero-padded
  std::memcpy(bytes.data(), input, size);
  const std::uint8_t* data = bytes.data();
  const Limbs two_p = [] {
    Limbs t{};
    detail::limbs_add(t, detail::kP, detail::kP);
    return t;
  }();
  const Limbs raw_a = read_be(data), raw_b = read_be(data + 32);
  const Limbs a = reduce(raw_a, detail::kP), b = reduce(raw_b, detail::kP);
  const Limbs a2 = reduce(raw_a, two_p), b2 = reduce(raw_b, two_p);  // unreduced factors, < 2p

  // Kernels: the portable 128-bit form is the reference.
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{a2, b2}, std::pair{a2, b}, std::pair{a, a2}}) {
    const Limbs want = detail::mont_mul_portable(x, y);
    check(detail::limbs_less(want, detail::kP));
#if defined(__x86_64__)
    check(detail::mont_mul_x86(x, y) == want);
    if (fp_fast_path_available()) {
      check(detail::reduce_once(detail::adx::mont_mul(x, y)) == want);
      check(detail::reduce_once(detail::adx::mont_sqr(x)) == detail::mont_mul_portable(x, x));
    }
#endif
  }
#if defined(__x86_64__)
  if (fp_fast_path_available()) {
    // Fp2 kernels: the product's first factor may hold coefficients below 2p, the rest below p.
    const Fp2 x{Fp::from_montgomery(a), Fp::from_montgomery(b)}, y{Fp::from_montgomery(b), Fp::from_montgomery(a)};
    const auto [want_prod, want_sq] = on_path(false, [&] { return std::pair{x * y, x.square()}; });
    std::array<Limbs, 2> out{};
    const std::array<Limbs, 2> xu{a2, b2}, xr{a, b}, yr{b, a};
    bn254_fp2_mul_adx(out[0].data(), xu[0].data(), yr[0].data());
    check(out[0] == want_prod.c0.montgomery() && out[1] == want_prod.c1.montgomery());
    bn254_fp2_sqr_adx(out[0].data(), xr[0].data());
    check(out[0] == want_sq.c0.montgomery() && out[1] == want_sq.c1.montgomery());
    const Fp fa = Fp::from_montgomery(a), fb = Fp::from_montgomery(b);
    check(detail::adx::add_mod(a, b) == on_path(false, [&] { return fa + fb; }).montgomery());
    check(detail::adx::sub_mod(a, b) == on_path(false, [&] { return fa - fb; }).montgomery());
  }
#endif

  // Everything above the kernels, once per path.
  const bool start = fp_fast_path_active();
  const Fp fa = Fp::from_montgomery(a), fb = Fp::from_montgomery(b);
  const Results portable = on_path(false, [&] { return run(fa, fb, data); });
  if (fp_fast_path_available()) {
    const Results fast = on_path(true, [&] { return run(fa, fb, data); });
    check(fast == portable);
  }
  // The inverse itself, on the portable path too: a a^-1 = 1 unless a = 0.
  check(on_path(false, [&] { return fa.is_zero() ? fa.inverse().is_zero() : fa * fa.inverse() == Fp::one(); }));
  fp_set_fast_path(start);
  return 0;
}
