/*
 * Gives the client's error types their display texts and JSON forms, and reads instruction and
 * transaction errors back from a node's JSON. The enums of those two types and the constant tables
 * here grow from the same macro lists, so a kind's number is the index of its row, and its name,
 * text and shape come from that row. Outer errors build their text from inner ones: a ClientError
 * hands over to its ErrorKind, which picks the overload of what it carries. The readers match the
 * outer name first and, when a payload fails, add indexes and keys to the error's path on the way
 * out.
 */
#include "rpc/errors.hpp"

#include <array>

#include <fmt/format.h>

namespace rpc {
namespace {

namespace bj = boost::json;

struct InstructionRow {
  std::string_view name;
  std::string_view text;
};
#define RPC_ROW(member, text) InstructionRow{#member, text},
// Row i belongs to Kind i because enum and table expand the same list. The lookups below index by
// kind without a bounds check, so a Kind cast from a number must be below kCount.
constexpr std::array<InstructionRow, InstructionError::kCount> kInstructionRows{
    RPC_INSTRUCTION_ERRORS(RPC_ROW)};
#undef RPC_ROW

// Decides how the payload is written and read. Value and Account look the same in the display text
// and differ in JSON only: 3 against {"account_index":3}.
enum class Shape : std::uint8_t { Unit, Instruction, Value, Account };
struct TransactionRow {
  std::string_view name;
  Shape shape;
  std::string_view before;
  std::string_view after;
};
#define RPC_ROW(member, shape, before, after) TransactionRow{#member, Shape::shape, before, after},
constexpr std::array<TransactionRow, TransactionError::kCount> kTransactionRows{
    RPC_TRANSACTION_ERRORS(RPC_ROW)};
#undef RPC_ROW

// A member put in or taken out before the last one changes kCount and stops the build here. One
// added after the last leaves kCount as it was, and the table then has more initialisers than
// places, which does not build either.
static_assert(InstructionError::kCount == 54);
static_assert(TransactionError::kCount == 37);
static_assert(SignerError::kCount == 11);

// Written by hand, unlike the two tables above, so the order must be kept equal to
// SignerError::Kind. A missing name would still build and leave an empty entry at the end.
constexpr std::array<std::string_view, SignerError::kCount> kSignerNames{
    "KeypairPubkeyMismatch", "NotEnoughSigners", "TransactionError", "Custom", "PresignerError",
    "Connection",            "InvalidInput",     "NoDeviceFound",    "Protocol", "UserCancel",
    "TooManySigners"};

// The kinds whose JSON form is an object. The reader uses this to refuse them as bare strings:
// "Custom" alone lacks its code.
bool has_value(InstructionError::Kind k) {
  return k == InstructionError::Custom || k == InstructionError::BorshIoError;
}

// {"name": payload}
bj::value tagged(std::string_view name, bj::value payload) {
  bj::object o;
  o.emplace(name, std::move(payload));
  return o;
}

// For the enum readers: the single (key, value) of a one-member object, or null.
const bj::key_value_pair* single_member(const bj::value& v) {
  // Empty objects and those with two or more members give null, as does anything that is not an
  // object. The pointer leads into `v` and lasts no longer than it.
  const auto* o = v.if_object();
  return o != nullptr && o->size() == 1 ? &*o->begin() : nullptr;
}

}  // namespace

std::string_view to_string(PresignerError) noexcept {
  return "pre-generated signature cannot verify data";
}

// ---- InstructionError ------------------------------------------------------------------

std::string_view InstructionError::name() const noexcept { return kInstructionRows[kind].name; }

// Custom shows its code in hexadecimal with prefix: code 6000 gives "custom program error:
// 0x1770", code 0 gives "custom program error: 0x0".
std::string to_string(const InstructionError& e) {
  std::string out(kInstructionRows[e.kind].text);
  if (e.kind == InstructionError::Custom) out += fmt::format("{:#x}", e.code);
  if (e.kind == InstructionError::BorshIoError) out += e.text;
  return out;
}

bj::value to_json(const InstructionError& e) {
  if (e.kind == InstructionError::Custom) return tagged(e.name(), e.code);
  if (e.kind == InstructionError::BorshIoError) return tagged(e.name(), bj::string(e.text));
  return bj::string(e.name());
}

// On failure `out` may already hold the new kind, so callers must not use it after false. A string
// that names no unit member and an object with an unknown key both end at the general error below.
bool read_into(const bj::value& v, InstructionError& out, json::ReadError& err) {
  if (const auto* s = v.if_string()) {
    for (std::size_t i = 0; i < kInstructionRows.size(); ++i) {
      auto k = static_cast<InstructionError::Kind>(i);
      if (!has_value(k) && kInstructionRows[i].name == *s) {
        out = InstructionError(k);
        return true;
      }
    }
  } else if (const auto* m = single_member(v)) {
    if (m->key() == "Custom") {
      out.kind = InstructionError::Custom;
      // The slot of the other payload kind is reset, because == compares both slots and `out` may
      // have been used before.
      out.text.clear();
      if (json::read_into(m->value(), out.code, err)) return true;
      err.prepend_key("Custom");
      return false;
    }
    if (m->key() == "BorshIoError") {
      out.kind = InstructionError::BorshIoError;
      out.code = 0;
      if (json::read_into(m->value(), out.text, err)) return true;
      err.prepend_key("BorshIoError");
      return false;
    }
  }
  err = json::invalid_value(v, "an InstructionError");
  return false;
}

// ---- TransactionError ------------------------------------------------------------------

std::string_view TransactionError::name() const noexcept { return kTransactionRows[kind].name; }

// The payload goes between the row's two text parts. Instruction 2 failing with Custom code 1
// reads "Error processing Instruction 2: custom program error: 0x1"; the duplicate instruction 3
// reads "Transaction contains a duplicate instruction (3) that is not allowed".
std::string to_string(const TransactionError& e) {
  const auto& row = kTransactionRows[e.kind];
  std::string out(row.before);
  switch (row.shape) {
    case Shape::Unit: break;
    case Shape::Instruction:
      out += fmt::format("{}: {}", e.index, to_string(e.instruction));
      break;
    case Shape::Value:
    case Shape::Account: out += std::to_string(e.index); break;
  }
  out.append(row.after);
  return out;
}

bj::value to_json(const TransactionError& e) {
  switch (kTransactionRows[e.kind].shape) {
    case Shape::Unit: return bj::string(e.name());
    case Shape::Instruction: return tagged(e.name(), bj::array{e.index, to_json(e.instruction)});
    case Shape::Value: return tagged(e.name(), e.index);
    case Shape::Account: return tagged(e.name(), bj::object{{"account_index", e.index}});
  }
  return nullptr;  // unreachable: the shapes are closed
}

namespace {
// Exists only to read the {"account_index": n} payload through the record reader; the value is
// then copied to TransactionError::index.
struct AccountIndex {
  std::uint8_t account_index = 0;
};
}  // namespace
}  // namespace rpc

// Must stand before the read_into below, which reads an AccountIndex: a specialization has to be
// declared before its first use.
template <>
struct rpc::json::Record<rpc::AccountIndex> {
  static constexpr std::string_view name = "AccountIndex";
  static constexpr auto fields = std::tuple{field("account_index", &AccountIndex::account_index)};
};

namespace rpc {

bool read_into(const bj::value& v, TransactionError& out, json::ReadError& err) {
  const bj::string* unit = v.if_string();
  const bj::key_value_pair* m = unit != nullptr ? nullptr : single_member(v);
  // A string names a unit member, a one-member object names a member with payload. Anything else
  // leaves the name empty, which skips the loop and ends in the general error.
  std::string_view name = unit != nullptr ? std::string_view(*unit)
                          : m != nullptr  ? std::string_view(m->key())
                                          : std::string_view();
  for (std::size_t i = 0; i < kTransactionRows.size() && !name.empty(); ++i) {
    const auto& row = kTransactionRows[i];
    // The name alone is not enough, the JSON form must fit the shape too: {"AccountInUse":null}
    // and a bare "InstructionError" are both refused.
    if (row.name != name || (row.shape == Shape::Unit) != (unit != nullptr)) continue;
    // Replaces the whole value, so no payload of an earlier use survives. It happens before the
    // payload is read, hence `out` is changed even when that fails.
    out = TransactionError(static_cast<TransactionError::Kind>(i));
    bool ok = true;
    switch (row.shape) {
      case Shape::Unit: return true;
      case Shape::Value: ok = json::read_into(m->value(), out.index, err); break;
      case Shape::Account: {
        AccountIndex a;
        ok = json::read_into(m->value(), a, err);
        out.index = a.account_index;
        break;
      }
      case Shape::Instruction: {
        const auto* arr = m->value().if_array();
        if (arr == nullptr || arr->size() != 2) {
          err = json::invalid_value(m->value(), "[instruction index, InstructionError]");
          ok = false;
        } else if (!json::read_into((*arr)[0], out.index, err)) {
          err.prepend_index(0);
          ok = false;
        } else if (!read_into((*arr)[1], out.instruction, err)) {
          err.prepend_index(1);
          ok = false;
        }
        break;
      }
    }
    // Path parts are put in front from the inside out. For {"InstructionError":[0,{"Custom":"x"}]}
    // the inner reader adds "Custom", the case above index 1, and this line "InstructionError".
    if (!ok) err.prepend_key(name);
    return ok;
  }
  err = json::invalid_value(v, "a TransactionError");
  return false;
}

// ---- SignerError -----------------------------------------------------------------------

std::string_view SignerError::name() const noexcept { return kSignerNames[kind]; }

// The texts for TransactionError and PresignerError do not show what they carry;
// ErrorKind::cause() gives access to it. Protocol and UserCancel show their text without any
// prefix.
std::string to_string(const SignerError& e) {
  switch (e.kind) {
    case SignerError::KeypairPubkeyMismatch: return "keypair-pubkey mismatch";
    case SignerError::NotEnoughSigners: return "not enough signers";
    case SignerError::TransactionError: return "transaction error";
    case SignerError::Custom: return "custom error: " + e.text;
    case SignerError::PresignerError: return "presigner error";
    case SignerError::Connection: return "connection error: " + e.text;
    case SignerError::InvalidInput: return "invalid input: " + e.text;
    case SignerError::NoDeviceFound: return "no device found";
    case SignerError::Protocol: return e.text;
    case SignerError::UserCancel: return e.text;
    case SignerError::TooManySigners: return "too many signers";
  }
  // Reached only by a kind outside the enumerators.
  return {};
}

// ---- node text --------------------------------------------------------------------------

std::string clip_node_text(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is in range, as the text is longer than max here. With max 2, the bytes 61 C3 A9
  // step back from A9 to C3 and keep just the first byte: "a...[cut: 3 bytes in all]".
  std::size_t cut = max;
  // Back to the start of a character: never before a UTF-8 continuation byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...[cut: {} bytes in all]", text.substr(0, cut), text.size());
}

// ---- RpcResponseErrorData, RpcError ----------------------------------------------------

std::string to_string(const RpcResponseErrorData& d) {
  const auto* p = std::get_if<RpcResponseErrorData::SendTransactionPreflightFailure>(&d.value);
  if (p == nullptr || !p->result.logs || p->result.logs->empty()) return {};
  const auto& logs = *p->result.logs;
  // The heading counts all log lines, also when the loop below stops early.
  std::string out = std::to_string(logs.size()) + " log messages:\n";
  for (const auto& line : logs) {
    out.append("  ").append(line).append("\n");
    if (out.size() > kMaxNodeText) break;  // the rest is cut below anyway
  }
  return clip_node_text(out);
}

// A new alternative of the variant needs an overload here, otherwise std::visit does not compile.
std::string to_string(const RpcError& e) {
  struct Visitor {
    std::string operator()(const RpcError::RpcRequestError& x) const {
      return "RPC request error: " + x.text;
    }
    std::string operator()(const RpcError::RpcResponseError& x) const {
      return fmt::format("RPC response error {}: {}; {}", x.code, clip_node_text(x.message), to_string(x.data));
    }
    std::string operator()(const RpcError::ParseError& x) const {
      return "parse error: expected " + x.text;
    }
    std::string operator()(const RpcError::ForUser& x) const { return x.text; }
  };
  return std::visit(Visitor{}, e.value);
}

// ---- ErrorKind, ClientError ------------------------------------------------------------

std::optional<ErrorCause> ErrorKind::cause() const {
  // An unset code in the HTTP error counts as no cause. A SignerError of kind TransactionError
  // made without its transaction gives none either, which is why the optional is tested before it
  // is read.
  if (const auto* h = get_if<HttpError>()) {
    if (h->cause()) return ErrorCause{h->cause()};
    return std::nullopt;
  }
  if (const auto* s = get_if<SignerError>()) {
    if (s->kind == SignerError::TransactionError && s->transaction)
      return ErrorCause{*s->transaction};
    if (s->kind == SignerError::PresignerError) return ErrorCause{s->presigner};
  }
  return std::nullopt;
}

std::string_view to_string(ErrorKind::Tag tag) noexcept {
  // Follows the order of Tag; a new tag needs its name at the same position, and the array size
  // raised.
  static constexpr std::array<std::string_view, 8> kNames{
      "Io", "HttpClient", "Middleware", "RpcError", "Json", "SigningError", "TransactionError",
      "Custom"};
  return kNames[static_cast<std::size_t>(tag)];
}

std::string to_string(const ErrorKind& k) {
  struct Visitor {
    std::string operator()(const ErrorKind::Io& x) const { return x.code.message(); }
    std::string operator()(const HttpError& x) const { return x.message(); }
    std::string operator()(const ErrorKind::Middleware& x) const { return "Middleware: " + x.text; }
    std::string operator()(const RpcError& x) const { return to_string(x); }
    std::string operator()(const json::ReadError& x) const { return x.to_string(); }
    std::string operator()(const SignerError& x) const { return to_string(x); }
    std::string operator()(const TransactionError& x) const { return to_string(x); }
    std::string operator()(const ErrorKind::Custom& x) const { return "Custom: " + x.text; }
  };
  return std::visit(Visitor{}, k.value());
}

std::string to_string(const ClientError& e) { return to_string(e.kind()); }

// The kind's text is put between quotes without escaping. An error without request made by
// ErrorKind::custom("x") gives: ClientError { request: None, kind: Custom("Custom: x") }.
std::string to_debug_string(const ClientError& e) {
  std::string request =
      e.request() ? "Some(" + to_debug_string(*e.request()) + ")" : std::string("None");
  return fmt::format("ClientError {{ request: {}, kind: {}(\"{}\") }}", request,
                     to_string(e.kind().tag()), to_string(e.kind()));
}

std::ostream& operator<<(std::ostream& os, const ClientError& e) { return os << to_debug_string(e); }

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace rpc
