// The request head as the server reads it (read_head: the connection's parser, limits and
// framing rules). The first two bytes pick a cut; the rest is what the client sent. Checked:
// any bytes give a verdict or "incomplete"; the statuses are the server's; a cut of the bytes
// is still incomplete or gets the same verdict as the whole (the decision never depends on
// what follows the head, nor on how the bytes were split by the network).
#include "fuzz_check.hpp"
#include "service/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  std::size_t cut = input.byte();
  cut = cut << 8 | input.byte();
  std::string_view bytes = input.rest();

  const service::http::Settings settings;
  auto whole = service::http::read_head(bytes, settings);
  if (whole) {
    FUZZ_CHECK(whole->status == 0 || whole->status == 400 || whole->status == 413 || whole->status == 431);
    FUZZ_CHECK(!whole->send_continue || whole->status == 0);
  }
  auto part = service::http::read_head(bytes.substr(0, cut % (bytes.size() + 1)), settings);
  if (part) FUZZ_CHECK(whole && *part == *whole);
  return 0;
}
