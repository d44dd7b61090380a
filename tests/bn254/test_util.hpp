// Helpers shared by the bn254 and bls tests: hex, JSON fixtures, seeded random field elements.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "bn254/fp2.hpp"

namespace test_util {

// Turns fixture text into bytes and JSON values, and supplies repeatable random inputs. Malformed
// hex, a wrong length or an unreadable file throws, so a broken fixture ends the test instead of
// yielding a shortened input. Rng wraps a generator whose sequence is fixed by its seed, so adding
// or removing a draw changes the inputs that follow it.
inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  const auto v = from_hex(hex);
  if (v.size() != N) throw std::invalid_argument("hex of wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

inline boost::json::value load_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return boost::json::parse(ss.str());
}

// A missing key or a value that is not a string throws.
inline std::string str(const boost::json::value& v, std::string_view key) {
  return std::string(v.as_object().at(key).as_string());
}

// Deterministic source of test inputs.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t u64() { return gen_(); }
  bn254::Fp fp() {
    for (;;) {
      // The shift leaves 254 bits. Since p is about three quarters of 2^254, roughly one draw in
      // four is rejected and repeated, which keeps the values evenly spread where a reduction
      // would favour small ones.
      bn254::Limbs v{gen_(), gen_(), gen_(), gen_() >> 2};
      if (auto f = bn254::Fp::from_canonical_checked(v)) return *f;
    }
  }
  // Braces evaluate from left to right, so c0 is drawn before c1 with any compiler.
  bn254::Fp2 fp2() { return {fp(), fp()}; }
  // Each byte uses up one whole 64-bit draw and keeps its low 8 bits.
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(gen_());
    return out;
  }

 private:
  std::mt19937_64 gen_;
};

}  // namespace test_util
