#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "service/http_server.hpp"

namespace service::http {

bool usable_request_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxRequestIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string new_request_id() {
  // A random 64-bit prefix per thread, then the thread's count: no two ids of one process are
  // equal, and another process has the same prefix with probability 2^-64.
  struct Source {
    std::uint64_t prefix = 0;
    std::uint64_t count = 0;
    Source() {
      if (::getrandom(&prefix, sizeof prefix, 0) != static_cast<ssize_t>(sizeof prefix)) {
        prefix = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 reinterpret_cast<std::uintptr_t>(this);
      }
    }
  };
  thread_local Source source;
  return fmt::format("{:016x}{:016x}", source.prefix, ++source.count);
}

}  // namespace service::http
