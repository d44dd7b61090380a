// Semantic versions: a text that parses is already in its one written form, so printing the
// parsed version gives the text back.
#include "fuzz_check.hpp"
#include "rpc/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = rpc::SemVer::parse(text);
  if (!v) {
    FUZZ_CHECK(!v.error().empty());
    return 0;
  }
  FUZZ_CHECK(v->to_string() == text);
  auto again = rpc::SemVer::parse(v->to_string());
  FUZZ_CHECK(again && *again == *v);
  return 0;
}
