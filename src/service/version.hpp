// The build's identity, fixed when the binary is built.
#pragma once

#include <string_view>

namespace service {

// The CMake project version, e.g. "0.1.0".
extern const std::string_view kVersion;
// `git describe --always --dirty --tags` of the source tree at build time; "unknown" outside
// a git checkout.
extern const std::string_view kGitDescription;

}  // namespace service
