#include "bn254/fp.hpp"

namespace bn254 {

std::optional<Fp> Fp::from_be_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
  Limbs v{};
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t limb = 3 - i / 8;
    v[limb] = (v[limb] << 8) | bytes[i];
  }
  return from_canonical_checked(v);
}

void Fp::to_be_bytes(std::span<std::uint8_t, 32> out) const noexcept {
  const Limbs v = to_canonical();
  for (std::size_t i = 0; i < 32; ++i) {
    out[i] = static_cast<std::uint8_t>(v[3 - i / 8] >> (8 * (7 - i % 8)));
  }
}

Fp Fp::pow(const Limbs& e) const noexcept {
  Fp acc = one();
  for (std::size_t i = detail::limbs_bit_length(e); i-- > 0;) {
    acc = acc.square();
    if (detail::limbs_bit(e, i)) acc *= *this;
  }
  return acc;
}

Fp Fp::pow_chain(const detail::AdditionChain& chain) const noexcept {
  constexpr std::size_t kOdd = std::size_t{1} << (detail::AdditionChain::kWindow - 1);
  std::array<Fp, kOdd> odd;  // odd[k] = a^(2k+1)
  odd[0] = *this;
  const Fp a2 = square();
  for (std::size_t k = 1; k < kOdd; ++k) odd[k] = odd[k - 1] * a2;

  Fp acc = odd[static_cast<std::size_t>(chain.first)];
  for (std::size_t s = 0; s < chain.count; ++s) {
    const detail::ChainStep& step = chain.steps[s];
    for (unsigned k = 0; k < step.squarings; ++k) acc = acc.square();
    if (step.odd_index >= 0) acc *= odd[static_cast<std::size_t>(step.odd_index)];
  }
  return acc;
}

std::optional<Fp> Fp::sqrt() const noexcept {
  const Fp root = pow_chain(detail::kSqrtChain);
  if (root.square() != *this) return std::nullopt;
  return root;
}

}  // namespace bn254
