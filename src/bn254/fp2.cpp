#include "bn254/fp2.hpp"

namespace bn254 {

namespace {
// 1/2 = (p + 1)/2.
constexpr Fp kHalf = Fp::from_hex("183227397098d014dc2822db40c0ac2ecbc0b548b438e5469e10460b6c3e7ea4");
static_assert(kHalf.dbl() == Fp::one());
}  // namespace

std::optional<Fp2> Fp2::from_be_bytes(std::span<const std::uint8_t, 64> bytes) noexcept {
  const auto c1 = Fp::from_be_bytes(bytes.first<32>());
  const auto c0 = Fp::from_be_bytes(bytes.last<32>());
  if (!c0 || !c1) return std::nullopt;
  return Fp2{*c0, *c1};
}

void Fp2::to_be_bytes(std::span<std::uint8_t, 64> out) const noexcept {
  c1.to_be_bytes(out.first<32>());
  c0.to_be_bytes(out.last<32>());
}

Fp2 Fp2::inverse() const noexcept {
  const Fp n_inv = (c0.square() + c1.square()).inverse();
  return {c0 * n_inv, -(c1 * n_inv)};
}

Fp2 Fp2::pow(const Limbs& e) const noexcept {
  Fp2 acc = one();
  for (std::size_t i = detail::limbs_bit_length(e); i-- > 0;) {
    acc = acc.square();
    if (detail::limbs_bit(e, i)) acc *= *this;
  }
  return acc;
}

// Square root in Fp2 for p = 3 mod 4 with two Fp exponentiations and no inversion, after
// Aardal et al. 2024, ePrint 2024/1563, Alg. 3. For a = a0 + a1 u with a1 != 0:
//   lambda = (a0^2 + a1^2)^((p+1)/4)   (a root of the norm when a is a square)
//   t = (a0 + lambda)/2,  s = t^((p-3)/4), so t s^2 = chi(t) (Legendre symbol) and (t s)^2 = chi(t) t.
//   chi(t) = 1:  y = t s + (a1 s/2) u      (y0 = sqrt(t), y1 = a1/(2 y0) = a1 s/2 as t s^2 = 1)
//   chi(t) = -1: y = -a1 s/2 + (t s) u     (the other choice of lambda; y1 = sqrt(-t))
// With a1 != 0 exactly one of (a0 +- lambda)/2 is a square, so t = 0 cannot occur for a square a.
// Non-squares give garbage, which the final check y^2 = a rejects.
// Inputs a0 + 0u are handled apart: every Fp element is a square in Fp2, and with
// s = a0^((p-3)/4), r = a0 s has r^2 = chi(a0) a0, so the root is r (chi = 1) or r u (chi = -1).
std::optional<Fp2> Fp2::sqrt() const noexcept {
  if (c1.is_zero()) {
    if (c0.is_zero()) return zero();
    const Fp r = c0 * c0.pow_p_minus_3_div_4();
    if (r.square() == c0) return Fp2{r, Fp::zero()};
    return Fp2{Fp::zero(), r};  // r^2 = -a0, so (r u)^2 = a0
  }
  const Fp lambda = (c0.square() + c1.square()).pow_chain(detail::kSqrtChain);
  const Fp t = (c0 + lambda) * kHalf;
  const Fp s = t.pow_p_minus_3_div_4();
  const Fp ts = t * s;
  const Fp chi = ts * s;
  const Fp a1s_half = c1 * kHalf * s;
  Fp2 y;
  if (chi == Fp::one()) {
    y = {ts, a1s_half};
  } else if (chi == -Fp::one()) {
    y = {-a1s_half, ts};
  } else {
    return std::nullopt;
  }
  if (y.square() != *this) return std::nullopt;
  return y;
}

}  // namespace bn254
