// Strict JSON parsing and typed reading of records.
//
// parse() returns a Document: a boost::json::value living in a per-document arena that also
// remembers object members given more than once (Boost.JSON's own parser silently keeps the
// last one). Records are described once, as a table of (key, member pointer), and read by
// read<T>():
//   - a member of type std::optional<X> may be absent or null; any other member is required;
//   - unknown members are ignored; a listed member given twice is an error;
//   - numbers must be integers of the member's type and range (no fractions, no negatives
//     for unsigned types);
//   - a record is also accepted as an array holding its members in table order, with
//     exactly as many elements as members.
// Reading errors carry a short text ("missing field `slot`") and the path of the failing
// member ("value.bump").
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include "api/traits.hpp"
#include "rpc/semver.hpp"
#include "rpc/socket_addr.hpp"

namespace rpc::json {

// ---- parsing --------------------------------------------------------------------------

struct ParseError {
  std::string message;  // "invalid JSON: syntax error", "invalid JSON: trailing characters"
};

// Nesting deeper than this fails to parse.
inline constexpr std::size_t kMaxDepth = 64;

class DocumentArena;

// A parsed JSON text: its value and the arena every part of it lives in. Move-only. The
// arena remembers members given more than once, for read<T>() to reject. Parts must not
// outlive the document; copy them out (boost::json::value(part)) to keep them.
class Document {
 public:
  Document();  // null, no arena
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  [[nodiscard]] const boost::json::value& value() const noexcept { return *value_; }
  [[nodiscard]] boost::json::value& value() noexcept { return *value_; }
  // Makes `part` (a part of this document) the whole value; the rest is dropped.
  void keep_only(boost::json::value& part);

 private:
  friend boost::system::result<Document, ParseError> parse(std::string_view text);
  Document(std::unique_ptr<DocumentArena> arena, boost::json::value&& v) noexcept;

  // The value is always engaged; optional only so that moves can keep its storage (plain
  // value assignment would copy it into the target's storage instead).
  std::unique_ptr<DocumentArena> arena_;  // declared first: destroyed after value_
  std::optional<boost::json::value> value_;
};

// Exactly one JSON value, optionally surrounded by whitespace. Strings must be valid UTF-8.
boost::system::result<Document, ParseError> parse(std::string_view text);

// True when `key` occurred more than once in the text `o` was parsed from. Objects not in a
// Document (or copied out of one) report no duplicates.
bool is_duplicate_key(const boost::json::object& o, std::string_view key) noexcept;

// Compact text of a value (no insignificant whitespace).
std::string to_compact_string(const boost::json::value& v);

// ---- reading ---------------------------------------------------------------------------

class ReadError {
 public:
  ReadError() = default;
  explicit ReadError(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // "value.bump", "[2].rpc"; empty at the top level.
  [[nodiscard]] std::string path() const;
  // The message, then " at " and the path when there is one.
  [[nodiscard]] std::string to_string() const;
  // ReadError { message: "...", path: "..." }
  [[nodiscard]] std::string to_debug_string() const;

  // Called while unwinding from a failed member or element.
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);

  bool operator==(const ReadError&) const = default;

 private:
  std::string message_;
  std::string path_;  // ".key" and "[i]" segments, outermost first
};

// Error texts, shared by the readers below.
ReadError invalid_type(const boost::json::value& got, std::string_view expected);
ReadError invalid_value(const boost::json::value& got, std::string_view expected);
ReadError missing_field(std::string_view key);
ReadError duplicate_field(std::string_view key);
ReadError invalid_length(std::size_t got, std::string_view record, std::size_t expected);

// A member of a record: its JSON key and where it lives.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

// Specialise for each record type (qualify `field`: argument-dependent lookup may find
// another `field` in the record's own namespace):
//   template <> struct rpc::json::Record<EpochInfo> {
//     static constexpr std::string_view name = "EpochInfo";
//     static constexpr auto fields = std::tuple{rpc::json::field("epoch", &EpochInfo::epoch), ...};
//   };
template <class T>
struct Record;

template <class T>
concept JsonRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

using api::is_optional;

// Scalars. Each returns false and sets `err` when v does not hold a T.
bool read_into(const boost::json::value& v, std::string& out, ReadError& err);
bool read_into(const boost::json::value& v, bool& out, ReadError& err);
bool read_into(const boost::json::value& v, SocketAddr& out, ReadError& err);
bool read_into(const boost::json::value& v, SemVer& out, ReadError& err);
// Any JSON value, copied out uninterpreted.
bool read_into(const boost::json::value& v, boost::json::value& out, ReadError& err);

namespace detail {
bool read_signed(const boost::json::value& v, std::int64_t min, std::int64_t max,
                 std::string_view name, std::int64_t& out, ReadError& err);
bool read_unsigned(const boost::json::value& v, std::uint64_t max, std::string_view name,
                   std::uint64_t& out, ReadError& err);

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <std::integral I>
  requires(!std::same_as<I, bool>)
bool read_into(const boost::json::value& v, I& out, ReadError& err) {
  if constexpr (std::is_signed_v<I>) {
    std::int64_t x = 0;
    if (!detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                             detail::int_name<I>(), x, err))
      return false;
    out = static_cast<I>(x);
  } else {
    std::uint64_t x = 0;
    if (!detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::int_name<I>(), x, err))
      return false;
    out = static_cast<I>(x);
  }
  return true;
}

template <class T>
bool read_into(const boost::json::value& v, std::optional<T>& out, ReadError& err);
template <class T>
bool read_into(const boost::json::value& v, std::vector<T>& out, ReadError& err);
template <JsonRecord T>
bool read_into(const boost::json::value& v, T& out, ReadError& err);

template <class T>
bool read_into(const boost::json::value& v, std::optional<T>& out, ReadError& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T inner{};
  if (!read_into(v, inner, err)) return false;
  out = std::move(inner);
  return true;
}

template <class T>
bool read_into(const boost::json::value& v, std::vector<T>& out, ReadError& err) {
  const auto* a = v.if_array();
  if (a == nullptr) {
    err = invalid_type(v, "a sequence");
    return false;
  }
  out.clear();
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    T item{};
    if (!read_into((*a)[i], item, err)) {
      err.prepend_index(i);
      return false;
    }
    out.push_back(std::move(item));
  }
  return true;
}

namespace detail {

template <class R, class M>
bool read_member(const boost::json::object& o, bool check_duplicates, const Field<R, M>& f,
                 R& out, ReadError& err) {
  if (check_duplicates && is_duplicate_key(o, f.key)) {
    err = duplicate_field(f.key);
    return false;
  }
  const boost::json::value* m = o.if_contains(f.key);
  if (m == nullptr) {
    if constexpr (is_optional<M>::value) {
      (out.*(f.member)).reset();
      return true;
    } else {
      err = missing_field(f.key);
      return false;
    }
  }
  if (!read_into(*m, out.*(f.member), err)) {
    err.prepend_key(f.key);
    return false;
  }
  return true;
}

// True when o was parsed by parse() and has at least one duplicated key.
bool has_duplicates(const boost::json::object& o) noexcept;

}  // namespace detail

template <JsonRecord T>
bool read_into(const boost::json::value& v, T& out, ReadError& err) {
  constexpr const auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if (const auto* o = v.if_object()) {
    const bool dups = detail::has_duplicates(*o);
    return std::apply(
        [&](const auto&... f) { return (detail::read_member(*o, dups, f, out, err) && ...); },
        fields);
  }
  if (const auto* a = v.if_array()) {
    if (a->size() != n) {
      err = invalid_length(a->size(), Record<T>::name, n);
      return false;
    }
    std::size_t i = 0;
    return std::apply(
        [&](const auto&... f) {
          return ((read_into((*a)[i], out.*(f.member), err) ? (++i, true)
                                                            : (err.prepend_index(i), false)) &&
                  ...);
        },
        fields);
  }
  err = invalid_type(v, std::string("struct ") + std::string(Record<T>::name));
  return false;
}

// Reads a whole T from v.
template <class T>
boost::system::result<T, ReadError> read(const boost::json::value& v) {
  T out{};
  ReadError err;
  if (read_into(v, out, err)) return out;
  return {boost::system::in_place_error, std::move(err)};
}

}  // namespace rpc::json
