#include "bn254/fp_batch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "bn254/fp_batch_lanes.hpp"

namespace bn254 {

namespace {

void sqrt_scalar(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = in[i].sqrt();
}

bool detect_lanes() noexcept {
#if defined(__x86_64__)
  // CPUID's flags; __builtin_cpu_supports also requires the OS to save the 512-bit state.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
#else
  return false;
#endif
}

bool detect_avx2() noexcept {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");  // also requires the OS to save the 256-bit state
#else
  return false;
#endif
}

bool avx2_available() noexcept {
  static const bool available = detect_avx2();
  return available;
}

#if defined(__x86_64__)

// out[i] = in[i].sqrt() given the candidate roots: a candidate is a root when it squares back.
void settle(std::span<const Fp> in, const Fp* roots, std::span<std::optional<Fp>> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = roots[i].square() == in[i] ? std::optional<Fp>(roots[i]) : std::nullopt;
  }
}

void sqrt_ifma(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
  std::array<Fp, 8> group;
  std::array<Fp, 8> roots;
  for (std::size_t at = 0; at < in.size(); at += 8) {
    const std::size_t n = std::min<std::size_t>(8, in.size() - at);
    for (std::size_t lane = 0; lane < 8; ++lane) group[lane] = lane < n ? in[at + lane] : Fp::one();
    batch::sqrt_candidates8(group.data(), roots.data());
    settle(in.subspan(at, n), roots.data(), out.subspan(at, n));
  }
}

// Passes of up to batch::kGroups4 groups of four, the last one padded; a last single element takes the
// scalar path (a group costs about two scalar roots).
void sqrt_avx2(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
  std::array<Fp, 4 * batch::kGroups4> group;
  std::array<Fp, 4 * batch::kGroups4> roots;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t n = std::min<std::size_t>(4 * batch::kGroups4, in.size() - at);
    if (n == 1) {
      sqrt_scalar(in.subspan(at, 1), out.subspan(at, 1));
      break;
    }
    const std::size_t groups = (n + 3) / 4;
    for (std::size_t lane = 0; lane < 4 * groups; ++lane) group[lane] = lane < n ? in[at + lane] : Fp::one();
    batch::sqrt_candidates4(group.data(), roots.data(), groups);
    settle(in.subspan(at, n), roots.data(), out.subspan(at, n));
    at += n;
  }
}

#endif  // __x86_64__

}  // namespace

bool fp_batch_lanes_available() noexcept {
  static const bool available = detect_lanes();
  return available;
}

std::string_view fp_batch_kernels() noexcept {
  if (!fp_fast_path_active()) return "scalar";
  if (fp_batch_lanes_available()) return "ifma";
  if (avx2_available()) return "avx2";
  return "scalar";
}

void fp_sqrt_many(std::span<const Fp> in, std::span<std::optional<Fp>> out) noexcept {
#if defined(__x86_64__)
  if (in.size() >= 2 && fp_fast_path_active()) {
    if (fp_batch_lanes_available()) return sqrt_ifma(in, out);
    if (avx2_available()) return sqrt_avx2(in, out);
  }
#endif
  sqrt_scalar(in, out);
}

}  // namespace bn254
