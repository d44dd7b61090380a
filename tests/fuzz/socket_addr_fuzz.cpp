// Socket addresses: what parses prints in a form that parses back to the same address, and
// an IPv4 address (dotted decimal without leading zeros) prints as written (the port may have
// had leading zeros).
#include "fuzz_check.hpp"
#include "rpc/socket_addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = rpc::SocketAddr::parse(text);
  if (!a) return 0;
  auto printed = a->to_string();
  auto again = rpc::SocketAddr::parse(printed);
  FUZZ_CHECK(again && *again == *a);
  if (a->ip.is_v4()) FUZZ_CHECK(printed.substr(0, printed.rfind(':')) == text.substr(0, text.rfind(':')));
  if (a->ip.is_v6()) FUZZ_CHECK(text.starts_with('[') && printed.starts_with('['));
  return 0;
}
