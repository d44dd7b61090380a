// Semantic version text: MAJOR.MINOR.PATCH[-PRE][+BUILD].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace rpc {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading '-', empty when absent
  std::string build;  // without the leading '+', empty when absent

  // Three decimal numbers without leading zeros (each fits in 64 bits); optional
  // pre-release: dot-separated non-empty identifiers of [0-9A-Za-z-], numeric ones without
  // leading zeros; optional build: dot-separated non-empty identifiers of [0-9A-Za-z-].
  // The error is a short reason ("expected three numbers", ...).
  static boost::system::result<SemVer, std::string> parse(std::string_view text);

  [[nodiscard]] std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

}  // namespace rpc
