/*
 * Maps request kinds to their names and produces JSON-RPC request bodies, either as an object or
 * directly as text. Both name tables expand from the same method list as the Kind enum, so a
 * kind's number is its index, and compile-time checks hold the tables together. The two body
 * builders must keep the same members in the same order, because their texts have to match byte
 * for byte.
 */
#include "rpc/request.hpp"

#include <array>
#include <charconv>

#include <boost/json/serializer.hpp>

namespace rpc {
namespace {

#define RPC_REQUEST_WIRE(member, wire) std::string_view{wire},
#define RPC_REQUEST_MEMBER(member, wire) std::string_view{#member},
// Index = Kind; index 0 (Custom) has no fixed wire name.
constexpr std::array<std::string_view, RpcRequest::kCount> kWireNames{
    std::string_view{}, RPC_REQUEST_METHODS(RPC_REQUEST_WIRE)};
constexpr std::array<std::string_view, RpcRequest::kCount> kMemberNames{
    std::string_view{"Custom"}, RPC_REQUEST_METHODS(RPC_REQUEST_MEMBER)};
#undef RPC_REQUEST_WIRE
#undef RPC_REQUEST_MEMBER

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Compares the tables from index 1, as Custom has no wire name. For "getSlot" and "GetSlot" the
// sizes are both 7, 'g' raised gives 'G', and the rest "etSlot" is equal. The empty test comes
// first because w[0] needs a character.
constexpr bool member_names_follow_wire_names() {
  for (std::size_t i = 1; i < RpcRequest::kCount; ++i) {
    auto w = kWireNames[i];
    auto m = kMemberNames[i];
    if (w.empty() || w.size() != m.size() || upper(w[0]) != m[0] || w.substr(1) != m.substr(1))
      return false;
  }
  return true;
}
// Custom plus 73 listed methods; adding or removing one means changing this number too.
static_assert(RpcRequest::kCount == 74);
static_assert(member_names_follow_wire_names(),
              "a member name must be its wire name with the first letter in upper case");

}  // namespace

std::string_view RpcRequest::wire_name() const noexcept {
  // For Custom this views the caller's text, so that text must still be alive.
  return kind_ == Custom ? method_ : kWireNames[kind_];
}

std::string_view RpcRequest::member_name() const noexcept { return kMemberNames[kind_]; }

std::string to_string(RpcRequest r) { return std::string(r.wire_name()); }

std::string to_debug_string(RpcRequest r) {
  if (r.kind() != RpcRequest::Custom) return std::string(r.member_name());
  std::string out = "Custom { method: \"";
  out.append(r.wire_name()).append("\" }");
  return out;
}

std::ostream& operator<<(std::ostream& os, RpcRequest r) { return os << r.wire_name(); }

boost::json::object build_request_json(RpcRequest request, std::uint64_t id,
                                       boost::json::value params) {
  boost::json::object o;
  o.reserve(4);
  o.emplace("jsonrpc", "2.0");
  o.emplace("id", id);
  o.emplace("method", request.wire_name());
  o.emplace("params", std::move(params));
  return o;
}

namespace {
// Appends the compact serialization of what `sr` was reset to. Values that fit the buffer
// are written without the serializer's own stack (no allocation).
void append_serialized(std::string& out, boost::json::serializer& sr) {
  char buf[512];
  // Each pass yields at most 512 bytes, so a longer value takes several passes and is appended
  // piece by piece.
  while (!sr.done()) {
    auto part = sr.read(buf);
    out.append(part.data(), part.size());
  }
}
}  // namespace

std::string request_body_text(RpcRequest request, std::uint64_t id, const boost::json::value& params) {
  const std::string_view method = request.wire_name();
  std::string out;
  // A size estimate, not a limit: "getSlot" with two params reserves 64 + 7 + 128 = 199 bytes, and
  // longer text still grows the string.
  out.reserve(64 + method.size() + (params.is_array() ? 64 * params.get_array().size() : 0));
  out.append(R"({"jsonrpc":"2.0","id":)");
  // The largest 64-bit id has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(digits, end);
  out.append(R"(,"method":)");
  boost::json::serializer sr;
  sr.reset(method);  // escaped as a JSON string, like any member value
  append_serialized(out, sr);
  out.append(R"(,"params":)");
  // The serializer is reused once the method text is fully drained; it reads params through the
  // pointer without copying.
  sr.reset(&params);
  append_serialized(out, sr);
  out.push_back('}');
  return out;
}

std::string_view to_string(CommitmentLevel level) noexcept {
  switch (level) {
    case CommitmentLevel::Processed: return "processed";
    case CommitmentLevel::Confirmed: return "confirmed";
    case CommitmentLevel::Finalized: return "finalized";
  }
  return "finalized";  // unreachable: the enum is closed
}

boost::json::object CommitmentConfig::to_json() const {
  boost::json::object o;
  o.emplace("commitment", to_string(commitment));
  return o;
}

}  // namespace rpc
