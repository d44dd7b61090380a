// The "/intent-signature" query decoding: any query text gives parameters or an error text,
// both valid UTF-8, and the decoding agrees with the form pairs it is built on.
#include <string>

#include "api/query.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);

  auto lossy = api::utf8_lossy(query);
  FUZZ_CHECK(fuzz::is_utf8(lossy));
  // Replacement has to settle in one pass: the output is already valid UTF-8, so decoding it again
  // must change nothing.
  FUZZ_CHECK(api::utf8_lossy(lossy) == lossy);
  if (fuzz::is_utf8(query)) FUZZ_CHECK(lossy == query);

  auto pairs = api::parse_form(query);
  // Occurrences of each field among the raw pairs, which the verdict below is held against: with
  // request_type present twice, types is 2 and a successful decode would fail the check.
  std::size_t pdas = 0, types = 0;
  for (const auto& [k, v] : pairs) {
    FUZZ_CHECK(fuzz::is_utf8(k) && fuzz::is_utf8(v));
    pdas += k == "request_pda";
    types += k == "request_type";
  }

  auto decoded = api::decode_signature_query(query);
  if (decoded) {
    FUZZ_CHECK(pdas == 1 && types == 1);
    FUZZ_CHECK(fuzz::is_utf8(decoded->request_pda));
    for (const auto& [k, v] : pairs) {
      if (k == "request_pda") FUZZ_CHECK(v == decoded->request_pda);
      if (k == "request_type") FUZZ_CHECK(api::parse_request_type(v) == decoded->request_type);
    }
  } else {
    const std::string& text = decoded.error();
    FUZZ_CHECK(fuzz::is_utf8(text));
    FUZZ_CHECK(text.starts_with("missing field `") || text.starts_with("duplicate field `") ||
               text.starts_with("unknown variant `"));
    // These implications run one way only. With one field absent and the other repeated, either
    // error text passes, since each check asks just for a field with that problem.
    if (text.starts_with("missing field `")) FUZZ_CHECK(pdas == 0 || types == 0);
    if (text.starts_with("duplicate field `")) FUZZ_CHECK(pdas > 1 || types > 1);
  }
  return 0;
}
