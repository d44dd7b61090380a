#include "bls/cross_check.hpp"

#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "bn254/msm.hpp"
#include "bn254/pairing.hpp"

namespace bls {

void os_random_words(std::span<std::uint64_t> out) {
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t left = out.size_bytes();
  while (left > 0) {
    const ssize_t got = ::getrandom(p, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    p += got;
    left -= static_cast<std::size_t>(got);
  }
}

namespace {

using namespace bn254;

// The sums over one set of answers: sum rho_i s_i and sum rho_i pk_i.
struct Sums {
  G1 a;
  G2 b;
};

// The answers' tree: node 1 covers [0, n); node k over [lo, hi) with hi - lo >= 2 has children
// 2k over [lo, mid) and 2k + 1 over [mid, hi), mid = lo + (hi - lo) / 2. Indices stay below 4n.
struct Node {
  std::size_t id, lo, hi;
  [[nodiscard]] std::size_t mid() const { return lo + (hi - lo) / 2; }
  [[nodiscard]] Node left() const { return {2 * id, lo, mid()}; }
  [[nodiscard]] Node right() const { return {2 * id + 1, mid(), hi}; }
};

class Checker {
 public:
  Checker(std::span<const G1Affine> signatures, std::span<const G2Affine> keys, const RandomWords& random)
      : s_(signatures), pk_(keys), rho_(keys.size()), sums_(4 * keys.size()) {
    random(rho_);
    // Uniform on [1, 2^64): a zero word is drawn again.
    for (auto& r : rho_) {
      while (r == 0) random(std::span(&r, 1));
    }
  }

  [[nodiscard]] std::size_t size() const { return pk_.size(); }
  [[nodiscard]] std::size_t checks() const { return checks_; }

  // e(sum_T rho_i s_i, pk_r) e(-s_r, sum_T rho_i pk_i) over the node's answers T.
  Fp12 value(const Node& t, std::size_t r) {
    const Sums& s = sums(t);
    const G1Affine ps[2] = {s.a.to_affine(), -s_[r]};
    const G2Affine qs[2] = {pk_[r], s.b.to_affine()};
    ++checks_;
    return final_exponentiation(miller_loop(ps, qs));
  }

  // Q_i = Q_j, exactly: e(s_i, pk_j) e(-s_j, pk_i) = 1.
  bool same(std::size_t i, std::size_t j) {
    if (i == j) return true;
    const G1Affine ps[2] = {s_[i], -s_[j]};
    const G2Affine qs[2] = {pk_[j], pk_[i]};
    ++checks_;
    return pairing_check(ps, qs);
  }

 private:
  const Sums& sums(const Node& t) {
    auto& slot = sums_[t.id];
    if (slot) return *slot;
    // A right child is its parent less its sibling, when both are known.
    if (t.id > 1 && t.id % 2 == 1 && sums_[t.id / 2] && sums_[t.id - 1]) {
      const Sums& parent = *sums_[t.id / 2];
      const Sums& sibling = *sums_[t.id - 1];
      slot = Sums{parent.a + (-sibling.a), parent.b + (-sibling.b)};
      return *slot;
    }
    const auto rho = std::span<const std::uint64_t>(rho_).subspan(t.lo, t.hi - t.lo);
    slot = Sums{msm_u64(s_.subspan(t.lo, t.hi - t.lo), rho), msm_u64(pk_.subspan(t.lo, t.hi - t.lo), rho)};
    return *slot;
  }

  std::span<const G1Affine> s_;
  std::span<const G2Affine> pk_;
  std::vector<std::uint64_t> rho_;
  std::vector<std::optional<Sums>> sums_;
  std::size_t checks_ = 0;
};

// Whether the class of answer r (the answers with Q_i = Q_r) holds more than half of the
// answers; if so, `in` marks it. Stops as soon as the failing sets show that it cannot.
bool class_of(Checker& c, std::size_t r, std::vector<bool>& in) {
  const std::size_t n = c.size();
  const std::size_t need = n / 2 + 1;  // more than half
  in.assign(n, true);
  const Node root{1, 0, n};
  const Fp12 z = c.value(root, r);
  if (z.is_one()) return true;
  // Sets known to hold an answer outside the class, with their values; `outside` counts the
  // single answers among them already settled.
  std::vector<std::pair<Node, Fp12>> failing{{root, z}};
  std::size_t outside = 0;
  while (!failing.empty()) {
    // Each failing set holds at least one answer outside the class.
    if (n - (outside + failing.size()) < need) return false;
    auto [t, zt] = failing.back();
    failing.pop_back();
    if (t.hi - t.lo == 1) {
      in[t.lo] = false;
      ++outside;
      continue;
    }
    const Fp12 zl = c.value(t.left(), r);
    const Fp12 zr = zt * zl.conjugate();  // values lie in the cyclotomic subgroup: the inverse is the conjugate
    if (!zr.is_one()) failing.emplace_back(t.right(), zr);
    if (!zl.is_one()) failing.emplace_back(t.left(), zl);
  }
  return n - outside >= need;
}

}  // namespace

CrossCheckResult cross_check(std::span<const G1Affine> signatures, std::span<const G2Affine> keys,
                             const RandomWords& random) {
  CrossCheckResult out;
  const std::size_t n = keys.size();
  if (n <= 1) {
    out.keep.assign(n, true);
    out.agreed = true;
    return out;
  }
  Checker c(signatures.first(n), keys, random);
  std::uint64_t pick = 0;
  random(std::span(&pick, 1));
  std::vector<bool> in;
  bool found = class_of(c, static_cast<std::size_t>(pick % n), in);
  if (!found) {
    // Boyer-Moore majority vote: the only answer whose class can hold more than half (and if
    // its class does not, no class does).
    std::size_t candidate = 0, count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (count == 0) {
        candidate = i;
        count = 1;
      } else if (c.same(candidate, i)) {
        ++count;
      } else {
        --count;
      }
    }
    found = class_of(c, candidate, in);
  }
  out.checks = c.checks();
  out.agreed = found;
  if (found) out.keep = std::move(in);
  else out.keep.assign(n, false);
  return out;
}

}  // namespace bls
