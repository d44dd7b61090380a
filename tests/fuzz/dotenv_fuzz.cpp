// ".env" parsing: any text gives assignments whose keys are names and whose values stay
// bounded: 64 KiB of expansions plus what the line itself holds.
#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "service/dotenv.hpp"

namespace {

bool is_name(std::string_view k) {
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (k.empty() || !start(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(),
                     [&](char c) { return start(c) || (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A few names the environment knows, one of them long, so that expansions grow quickly.
  const std::string long_value(4096, 'x');
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/root");
    if (name == "BIG") return long_value;
    if (name == "EMPTY") return std::string();
    return std::nullopt;
  };
  auto out = service::parse_dotenv(text, lookup);
  constexpr std::size_t kMaxValueBytes = 64 * 1024;
  for (const auto& [key, value] : out) {
    FUZZ_CHECK(is_name(key));
    // The bound is checked when a reference is expanded, so literal text after the last
    // expansion may add to a value that already holds 64 KiB.
    FUZZ_CHECK(value.size() <= kMaxValueBytes + text.size());
  }
  return 0;
}
