// Retry-After: the seconds are read exactly when the value is an optional '+' and decimal
// digits that fit in 64 bits (checked against std::from_chars), and the pause is below two
// minutes.
#include <charconv>

#include "fuzz_check.hpp"
#include "rpc/sender.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto secs = rpc::parse_retry_after(value);

  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  bool all_digits = !digits.empty() &&
                    digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::uint64_t expected = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  bool fits = all_digits && ec == std::errc() && end == digits.data() + digits.size();
  FUZZ_CHECK(secs.has_value() == fits);
  if (secs) FUZZ_CHECK(*secs == expected);

  auto pause = rpc::rate_limit_pause(value);
  FUZZ_CHECK(pause < std::chrono::minutes(2));
  FUZZ_CHECK(pause == (secs && *secs < 120 ? std::chrono::milliseconds(std::chrono::seconds(*secs))
                                           : std::chrono::milliseconds(500)));
  return 0;
}
