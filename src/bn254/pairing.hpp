// The optimal ate pairing on BN254 (Vercauteren, "Optimal Pairings", IEEE Trans. IT 2010):
// e(P, Q) = (f_{6x+2,Q}(P) l_{[6x+2]Q, pi(Q)}(P) l_{[6x+2]Q + pi(Q), -pi^2(Q)}(P))^((p^12-1)/r)
// up to a fixed power coprime to r (see final_exponentiation), with P in G1 and Q in G2 (the
// D-type twist). Values in Fp12, the tower of the EVM's pairing precompile (0x08), whose check
// is `pairing_check` here. Inputs are not validated: callers pass curve points, Q in G2 (see
// g2_is_in_subgroup). Thread-safe; no state.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "bn254/fp12.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace bn254 {

// One Miller-loop line l0 yP + l3 xP w + l4 w^3 before its evaluation at P = (xP, yP).
struct PairingLine {
  Fp2 l0, l3, l4;
};

// The lines of the Miller loop for a fixed Q, computed once: a pairing with it skips the point
// arithmetic on the twist, about a quarter of its Miller loop. 88 lines (16.5 KiB).
class G2Prepared {
 public:
  explicit G2Prepared(const G2Affine& q);
  [[nodiscard]] bool is_infinity() const noexcept { return lines_.empty(); }
  [[nodiscard]] const std::vector<PairingLine>& lines() const noexcept { return lines_; }

 private:
  std::vector<PairingLine> lines_;
};

// prod_i f_i(P_i) of the optimal ate Miller loops, the squarings shared: the product of the
// pairings before the final exponentiation. Pairs with P or Q at infinity contribute 1.
// The spans have the same length.
Fp12 miller_loop(std::span<const G1Affine> ps, std::span<const G2Affine> qs) noexcept;
Fp12 miller_loop(std::span<const G1Affine> ps, std::span<const G2Prepared* const> qs) noexcept;

// f^(s (p^12 - 1)/r) with s = 2x(6x^2 + 3x + 1) (x the seed), which is coprime to r, so that
// the result is 1 exactly when f^((p^12-1)/r) is. Easy part f^((p^6 - 1)(p^2 + 1)) by a
// conjugate, an inverse and a Frobenius; hard part by the chain of Fuentes-Castaneda, Knapp,
// Rodriguez-Henriquez, "Faster Hashing to G2", SAC 2011, Sec. 6 (see also Duquesne, Ghammam,
// ePrint 2015/192): three exponentiations by x, Frobenius maps, no inverse. The same map as
// the pairings of other libraries that use this chain.
Fp12 final_exponentiation(const Fp12& f) noexcept;

// e(P, Q).
Fp12 pairing(const G1Affine& p, const G2Affine& q) noexcept;

// prod_i e(P_i, Q_i) = 1, with one final exponentiation: the precompile's check.
bool pairing_check(std::span<const G1Affine> ps, std::span<const G2Affine> qs) noexcept;
bool pairing_check(std::span<const G1Affine> ps, std::span<const G2Prepared* const> qs) noexcept;

}  // namespace bn254
