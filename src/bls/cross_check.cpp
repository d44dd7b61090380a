#include "bls/cross_check.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>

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
      : s_(signatures), pk_(keys), rho_(keys.size()) {
    random(rho_);
    // Uniform on [1, 2^64): a zero word is drawn again.
    for (auto& r : rho_) {
      while (r == 0) random(std::span(&r, 1));
    }
  }

  [[nodiscard]] std::size_t size() const { return pk_.size(); }
  [[nodiscard]] std::size_t checks() const { return checks_; }

  // e(sum_T rho_i s_i, pk_r) e(-s_r, sum_T rho_i pk_i) over the node's answers T.
  Fp12 value(const Node& t, std::size_t r) { return value_of(sums(t), r); }

  // e(a, pk_r) e(-s_r, b).
  Fp12 value_of(const Sums& s, std::size_t r) {
    const G1Affine ps[2] = {s.a.to_affine(), -s_[r]};
    const G2Affine qs[2] = {pk_[r], s.b.to_affine()};
    ++checks_;
    return final_exponentiation(miller_loop(ps, qs));
  }

  // The sums with weights 1 (plain) and i + 1 (indexed), made once per call: they do not depend
  // on the reference.
  const Sums& plain_sums() {
    if (!plain_) plain_ = sums_with(std::vector<std::uint64_t>(size(), 1));
    return *plain_;
  }
  const Sums& indexed_sums() {
    if (!indexed_) {
      std::vector<std::uint64_t> u(size());
      for (std::size_t i = 0; i < u.size(); ++i) u[i] = i + 1;
      indexed_ = sums_with(u);
    }
    return *indexed_;
  }

  // The value of answer b alone with its weight rho_b.
  Fp12 single_value(std::size_t b, std::size_t r) {
    const std::uint64_t rho = rho_[b];
    return value_of(Sums{msm_u64(s_.subspan(b, 1), std::span(&rho, 1)), msm_u64(pk_.subspan(b, 1), std::span(&rho, 1))},
                    r);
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
    if (auto it = sums_.find(t.id); it != sums_.end()) return it->second;
    // A right child is its parent less its sibling, when both are known.
    if (t.id > 1 && t.id % 2 == 1) {
      const auto parent = sums_.find(t.id / 2), sibling = sums_.find(t.id - 1);
      if (parent != sums_.end() && sibling != sums_.end()) {
        const Sums s{parent->second.a + (-sibling->second.a), parent->second.b + (-sibling->second.b)};
        return sums_.emplace(t.id, s).first->second;
      }
    }
    const auto rho = std::span<const std::uint64_t>(rho_).subspan(t.lo, t.hi - t.lo);
    const Sums s{msm_u64(s_.subspan(t.lo, t.hi - t.lo), rho), msm_u64(pk_.subspan(t.lo, t.hi - t.lo), rho)};
    return sums_.emplace(t.id, s).first->second;
  }

  std::span<const G1Affine> s_;
  std::span<const G2Affine> pk_;
  Sums sums_with(std::span<const std::uint64_t> u) const { return {msm_u64(s_, u), msm_u64(pk_, u)}; }

  std::vector<std::uint64_t> rho_;
  std::optional<Sums> plain_, indexed_;
  // By node, as they are needed: the honest case needs the root's only (a slot for every node
  // would be 4n of them, over a megabyte at 1000 answers).
  std::unordered_map<std::size_t, Sums> sums_;
  std::size_t checks_ = 0;
};

// With weights u, the value is prod_i g_i^(u_i) with g_i = e(Q_i - Q_r, G2)^(x_i x_r), 1 for the
// answers in r's class. When one answer b is outside it, weights 1 give g_b and weights i + 1
// give g_b^(b + 1), whose exponent a baby-step giant-step search over [1, n] finds; both sums
// have small weights and cost a fraction of the random ones. The weights are predictable, so
// the answer found is only a candidate: it is b exactly when the random check of the others
// passes, that is when answer b alone has the whole set's value `z`. Nothing, otherwise (more
// than one answer outside the class, or answers that cancel out with weights 1).
std::optional<std::size_t> single_outside(Checker& c, std::size_t r, const Fp12& z) {
  const std::size_t n = c.size();
  const Fp12 g = c.value_of(c.plain_sums(), r);
  if (g.is_one()) return std::nullopt;
  const Fp12 h = c.value_of(c.indexed_sums(), r);
  // h = g^w with w in [1, n]: w = k m + j, j in [1, m], found as h g^(-k m) = g^j. The values
  // are unitary (in the cyclotomic subgroup): the inverse is the conjugate.
  std::size_t m = 1;
  while (m * m < n) ++m;
  std::vector<std::pair<std::uint64_t, std::size_t>> baby;  // (a word of g^j, j), sorted
  std::vector<Fp12> powers{Fp12::one()};
  for (std::size_t j = 1; j <= m; ++j) {
    powers.push_back(powers.back() * g);
    baby.emplace_back(powers.back().c0.c0.c0.montgomery()[0], j);
  }
  std::sort(baby.begin(), baby.end());
  const Fp12 step = powers[m].conjugate();
  Fp12 y = h;
  std::optional<std::size_t> w;
  for (std::size_t k = 0; k <= m && !w; ++k, y = y * step) {
    const std::uint64_t key = y.c0.c0.c0.montgomery()[0];
    for (auto it = std::lower_bound(baby.begin(), baby.end(), std::pair{key, std::size_t{0}});
         it != baby.end() && it->first == key; ++it) {
      const std::size_t v = k * m + it->second;
      if (powers[it->second] == y && v >= 1 && v <= n) {
        w = v;
        break;
      }
    }
  }
  if (!w || *w - 1 == r) return std::nullopt;
  const std::size_t b = *w - 1;
  if (c.single_value(b, r) != z) return std::nullopt;
  return b;
}

// Whether the class of answer r (the answers with Q_i = Q_r) holds more than half of the
// answers; if so, `in` marks it. Stops as soon as the failing sets show that it cannot.
bool class_of(Checker& c, std::size_t r, std::vector<bool>& in) {
  const std::size_t n = c.size();
  const std::size_t need = n / 2 + 1;  // more than half
  in.assign(n, true);
  const Node root{1, 0, n};
  const Fp12 z = c.value(root, r);
  if (z.is_one()) return true;
  if (auto b = single_outside(c, r, z)) {
    in[*b] = false;
    return n - 1 >= need;
  }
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
