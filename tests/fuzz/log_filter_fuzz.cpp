// The log filter: any directive text gives a filter whose answers are consistent: nothing at
// Off, each target's admitted levels form a prefix Error..L, and no level above max_level().
// The first line of the input is the directive text, the other lines are targets to ask about.
#include <vector>

#include "fuzz_check.hpp"
#include "log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nl = text.find('\n');
  auto directives = text.substr(0, nl);
  std::vector<std::string_view> targets = {"", "signature_service", "signature_service::server",
                                           "signature_service::serverx", "a::b::c"};
  while (nl != std::string_view::npos) {
    text.remove_prefix(nl + 1);
    nl = text.find('\n');
    targets.push_back(text.substr(0, nl));
  }

  auto filter = logging::Filter::parse(directives);
  const auto max = filter.max_level();
  for (auto target : targets) {
    FUZZ_CHECK(!filter.enabled(logging::Level::Off, target));
    bool admitted_above = false;
    for (int l = static_cast<int>(logging::Level::Trace); l >= static_cast<int>(logging::Level::Error); --l) {
      auto level = static_cast<logging::Level>(l);
      bool on = filter.enabled(level, target);
      if (admitted_above) FUZZ_CHECK(on);
      admitted_above = admitted_above || on;
      if (on) FUZZ_CHECK(level <= max);
    }
  }
  return 0;
}
