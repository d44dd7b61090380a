#include "bn254/msm.hpp"

#include <algorithm>
#include <bit>
#include <vector>

namespace bn254 {

namespace {

// An affine point known not to be the identity.
template <class F>
struct Xy {
  F x;
  F y;
};

// Windows of c bits over scalars of `bits` bits: a signed digit expansion carries into one
// more bit.
unsigned window_count(unsigned bits, unsigned c) noexcept { return (bits + 1 + c - 1) / c; }

// Window width c for n points: minimises W(c) (n + kReduceCost 2^(c-1)) over W(c) windows.
// kReduceCost: one bucket's share of the running sums (a mixed and a full Jacobian addition,
// about 25 products) over an affine addition in a batch (about 9).
unsigned window_bits(std::size_t n, unsigned bits) noexcept {
  constexpr double kReduceCost = 2.85;
  unsigned best = 2;
  double best_cost = 1e300;
  for (unsigned c = 2; c <= 12; ++c) {
    const double windows = window_count(bits, c);
    const double cost = windows * (static_cast<double>(n) + kReduceCost * static_cast<double>(1u << (c - 1)));
    if (cost < best_cost) best_cost = cost, best = c;
  }
  return best;
}

// Signed digits of k in base 2^c, least significant first, each in [-2^(c-1), 2^(c-1)]: a digit
// above half borrows 2^c from the next window. windows * c > bit length of k leaves the top
// digit at most 2^(c-1), so no carry is lost.
template <class Visit>
void for_each_digit(std::uint64_t k, unsigned c, unsigned windows, Visit&& visit) {
  const std::uint64_t mask = (std::uint64_t{1} << c) - 1, half = std::uint64_t{1} << (c - 1);
  std::uint64_t carry = 0;
  for (unsigned w = 0; w < windows; ++w) {
    const unsigned shift = w * c;
    std::uint64_t v = (shift < 64 ? (k >> shift) & mask : 0) + carry;
    carry = v > half ? 1 : 0;
    const auto d = carry ? static_cast<std::int64_t>(v) - static_cast<std::int64_t>(mask + 1) : static_cast<std::int64_t>(v);
    if (d != 0) visit(w, d);
  }
}

// Sums the points of every bucket (a run of `pts` from starts[b], len[b] long) into its first
// element, in rounds: each round adds neighbours pairwise in every bucket, all the additions of
// the round sharing one inversion (Montgomery's trick). An affine addition then costs one
// inversion's share (3 products), lambda (1), x3 (1 square), y3 (1). P + P doubles; P + (-P)
// leaves nothing, and the bucket shortens by two.
// Flattened: with the field operations inlined here (and only here: inlined everywhere they
// made the pairing 7% slower) the G2 sums take 13% less time.
template <class F>
[[gnu::flatten]] void sum_buckets(std::vector<Xy<F>>& pts, const std::vector<std::uint32_t>& starts, std::vector<std::uint32_t>& len) {
  std::vector<F> den, prefix;
  std::vector<std::uint8_t> kind;  // per pair: 0 add, 1 double, 2 cancel
  den.reserve(pts.size() / 2);
  kind.reserve(pts.size() / 2);
  for (;;) {
    den.clear();
    kind.clear();
    for (std::size_t b = 0; b < len.size(); ++b) {
      const std::uint32_t s = starts[b];
      for (std::uint32_t k = 0; k + 1 < len[b]; k += 2) {
        const Xy<F>& p = pts[s + k];
        const Xy<F>& q = pts[s + k + 1];
        if (p.x != q.x) {
          den.push_back(q.x - p.x);
          kind.push_back(0);
        } else if (p.y == q.y) {
          den.push_back(p.y.dbl());  // never zero: neither curve has a point of order 2
          kind.push_back(1);
        } else {
          den.push_back(F::one());
          kind.push_back(2);
        }
      }
    }
    if (den.empty()) return;
    // den[i] <- 1/den[i]: prefix products, one inversion, and back.
    prefix.resize(den.size());
    F acc = F::one();
    for (std::size_t i = 0; i < den.size(); ++i) {
      prefix[i] = acc;
      acc *= den[i];
    }
    F inv = acc.inverse();
    for (std::size_t i = den.size(); i-- > 0;) {
      const F d = den[i];
      den[i] = inv * prefix[i];
      inv *= d;
    }
    // Results are written over the bucket's front: the i-th result goes to s + j with j <= i,
    // below the pair it reads (2i, 2i + 1) and after the pairs already read.
    std::size_t pair = 0;
    for (std::size_t b = 0; b < len.size(); ++b) {
      const std::uint32_t s = starts[b], n = len[b];
      if (n < 2) continue;
      std::uint32_t out = 0;
      for (std::uint32_t k = 0; k + 1 < n; k += 2, ++pair) {
        const Xy<F> p = pts[s + k];
        const Xy<F>& q = pts[s + k + 1];
        if (kind[pair] == 2) continue;
        F lambda;
        if (kind[pair] == 0) {
          lambda = (q.y - p.y) * den[pair];
        } else {
          const F xx = p.x.square();
          lambda = (xx.dbl() + xx) * den[pair];
        }
        Xy<F> r;
        r.x = lambda.square() - p.x - q.x;
        r.y = lambda * (p.x - r.x) - p.y;
        pts[s + out++] = r;
      }
      if (n % 2 == 1) pts[s + out++] = pts[s + n - 1];
      len[b] = out;
    }
  }
}

template <class Jac>
Jac msm_impl(std::span<const typename Jac::Affine> points, std::span<const std::uint64_t> scalars) {
  using F = typename Jac::Field;
  std::size_t n = 0;
  std::uint64_t all = 0;  // the scalars' bits together: small scalars take fewer windows
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].infinity || scalars[i] == 0) continue;
    ++n;
    all |= scalars[i];
  }
  if (n == 0) return Jac::identity();

  const auto bits = static_cast<unsigned>(std::bit_width(all));
  const unsigned c = window_bits(n, bits);
  const unsigned windows = window_count(bits, c);
  const std::size_t per_window = std::size_t{1} << (c - 1);  // buckets for digits 1 .. 2^(c-1)

  // The digits, once: digit[i * windows + w].
  std::vector<std::int16_t> digit(n * windows, 0);
  std::vector<const typename Jac::Affine*> used;
  used.reserve(n);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].infinity || scalars[i] == 0) continue;
    const std::size_t row = used.size() * windows;
    for_each_digit(scalars[i], c, windows, [&](unsigned w, std::int64_t d) { digit[row + w] = static_cast<std::int16_t>(d); });
    used.push_back(&points[i]);
  }

  // Windows are summed a few at a time, so that their points (a copy per window) stay near the
  // processor (about 256 KiB for G2) while each round's inversion is still shared widely.
  const unsigned chunk = std::max<unsigned>(1, static_cast<unsigned>(2048 / n));
  std::vector<std::uint32_t> len, starts, fill;
  std::vector<Xy<F>> pts;
  std::vector<Jac> window_sum(windows, Jac::identity());
  for (unsigned w0 = 0; w0 < windows; w0 += chunk) {
    const unsigned w1 = std::min(windows, w0 + chunk);
    const std::size_t buckets = (w1 - w0) * per_window;
    auto bucket_of = [&](unsigned w, std::int64_t d) {
      return (w - w0) * per_window + static_cast<std::size_t>(d > 0 ? d : -d) - 1;
    };
    // Counting sort of the (point, window) pairs by bucket, the point negated for a negative digit.
    len.assign(buckets, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (unsigned w = w0; w < w1; ++w) {
        if (const auto d = digit[i * windows + w]; d != 0) ++len[bucket_of(w, d)];
      }
    }
    starts.resize(buckets);
    std::uint32_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b) starts[b] = total, total += len[b];
    pts.resize(total);
    fill = starts;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = *used[i];
      for (unsigned w = w0; w < w1; ++w) {
        const auto d = digit[i * windows + w];
        if (d == 0) continue;
        pts[fill[bucket_of(w, d)]++] = {p.x, d > 0 ? p.y : -p.y};
      }
    }

    sum_buckets(pts, starts, len);

    // Each window's sum_d d B_d by running sums from the top bucket down.
    for (unsigned w = w0; w < w1; ++w) {
      Jac running = Jac::identity(), sum = Jac::identity();
      for (std::size_t d = per_window; d-- > 0;) {
        const std::size_t b = (w - w0) * per_window + d;
        if (len[b] == 1) running = running.add_mixed(Jac::Affine::from_xy(pts[starts[b]].x, pts[starts[b]].y));
        if (!running.is_identity()) sum += running;
      }
      window_sum[w] = sum;
    }
  }

  // Horner over the windows, c doublings apart.
  Jac result = Jac::identity();
  for (unsigned w = windows; w-- > 0;) {
    for (unsigned i = 0; i < c && !result.is_identity(); ++i) result = result.dbl();
    result += window_sum[w];
  }
  return result;
}

}  // namespace

G1 msm_u64(std::span<const G1Affine> points, std::span<const std::uint64_t> scalars) {
  return msm_impl<G1>(points, scalars);
}

G2 msm_u64(std::span<const G2Affine> points, std::span<const std::uint64_t> scalars) {
  return msm_impl<G2>(points, scalars);
}

}  // namespace bn254
