// Do the signers' answers belong to one message? A check by pairing that needs neither the
// message nor its hash.
//
// Answer i is a key pk_i = x_i G2 and a signature s_i = x_i Q_i (an honest signer has
// Q_i = H(m)). With a reference answer r and random rho_i in [1, 2^64):
//
//   e(sum rho_i s_i, pk_r) e(-s_r, sum rho_i pk_i) = prod_i e(Q_i - Q_r, G2)^(rho_i x_i x_r) = 1
//
// holds whenever every Q_i equals Q_r, and otherwise with probability at most 2^-64 (the
// exponent is linear in the rho_i of an answer with Q_i != Q_r, and the group order exceeds
// 2^64). One honest answer in the class then makes the class's aggregate verify for the message
// the honest signers sign. The rho_i must be unpredictable to the signers: with every rho_i = 1,
// two signers offsetting each other's error (+D, -D) pass.
//
// When the check fails, the answers outside the reference's class are found, in two ways:
// - One answer outside it (the common case: one faulty node) is found by two more values with
//   small weights (all 1, and i + 1) and a baby-step giant-step search for the exponent that
//   relates them; the candidate is then confirmed by the random check of all the others (see
//   single_outside in cross_check.cpp). About a third of the honest check's cost more.
// - Otherwise, by bisection over a fixed binary tree of the answers: a failing set's left half
//   is checked, its right half follows by division (both sums and the pairing value are
//   products over the halves), about 2 k log2(n / k) checks for k answers outside the class.
// The rho_i stay the same within one call; each check is wrong with probability at most
// 2^-64, so the whole is wrong with probability at most (number of checks) 2^-64.
//
// The class kept must hold more than half of the answers. A random reference lies in such a
// class with probability above 1/2; when the bisection shows that it does not (its failing sets
// already account for half of the answers), a majority vote over pairwise checks
// (e(s_i, pk_j) = e(s_j, pk_i) exactly when Q_i = Q_j) names the only possible candidate, whose
// class is then found as above. At most about 5n checks in all.
//
// Thread-safe; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "bn254/g1.hpp"
#include "bn254/g2.hpp"

namespace bls {

// Fills the span with independent uniform 64-bit words.
using RandomWords = std::function<void(std::span<std::uint64_t>)>;

// The operating system's random source (getrandom); throws std::system_error when it fails.
void os_random_words(std::span<std::uint64_t> out);

struct CrossCheckResult {
  // keep[i]: answer i belongs to the class kept; all false when no class holds more than half.
  std::vector<bool> keep;
  bool agreed = false;  // a class of more than half was found; true for zero or one answer
  std::size_t checks = 0;  // pairing-product checks made
};

// signatures[i] and keys[i] form answer i (the spans have the same length); keys are valid G2
// keys (in the subgroup, not the identity), signatures G1 points (the identity included).
CrossCheckResult cross_check(std::span<const bn254::G1Affine> signatures, std::span<const bn254::G2Affine> keys,
                             const RandomWords& random = os_random_words);

}  // namespace bls
