/*
 * Renders a duration in the largest of s, ms, microseconds or ns whose whole part is not zero, as
 * exact decimal text with no rounding.
 */
#include <string>

#include "log/log.hpp"

namespace logging {
namespace {

// integer, then "." and the fraction (width digits, trailing zeros removed) when non-zero.
std::string with_fraction(unsigned long long whole, unsigned long long frac, int width,
                          std::string_view unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros that to_string loses: 1050000 ns has frac 50000, padded to
    // 050000, then trimmed to give 1.05ms.
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out.append(".").append(digits);
  }
  out.append(unit);
  return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration is clamped and prints as 0ns.
  auto ns = d.count() < 0 ? 0ULL : static_cast<unsigned long long>(d.count());
  if (ns >= 1'000'000'000ULL) return with_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

}  // namespace logging
