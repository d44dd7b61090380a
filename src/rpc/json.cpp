/*
 * Parses JSON text into a tree held in an arena, and reads typed values out of that tree with
 * errors that say where they occurred. parse() drives a basic_parser whose TreeBuilder handler
 * collapses finished children from a value stack into arrays and objects, noting repeated keys in
 * the DocumentArena. The resulting Document carries arena and tree together, and the tree must be
 * destroyed first. Duplicate queries start from a bare object and reach the arena through its
 * storage pointer. The readers return false and fill a ReadError on a mismatch, and callers then
 * prepend keys and indexes to its path while unwinding.
 */
#include "rpc/json.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace rpc::json {

// The storage of one parsed document: a monotonic arena plus the record of objects that
// had a key more than once. An object is identified by the address of its element table,
// which is stable under moves within the same storage and unique within the arena (a
// monotonic arena never reuses memory). Values refer to it through non-owning storage
// pointers; the Document owns it.
class DocumentArena final : public boost::json::memory_resource {
 public:
  // Asked for at most kInline bytes (a node's usual reply), the arena starts in its own
  // buffer, allocated with it; otherwise with a block of `initial` bytes. Either grows on.
  explicit DocumentArena(std::size_t initial) {
    // parse() asks for at least 1024 bytes and otherwise twice the text, so a text of up to 512
    // bytes lands in inline_, while one of 2000 bytes starts with a 4000-byte block.
    if (initial <= kInline)
      mono_.emplace(inline_, kInline);
    else
      mono_.emplace(initial);
  }
  // The arena must stay at one address: values hold plain pointers to it, and mono_ may point into
  // its own inline_ buffer.
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;
  static constexpr std::size_t kInline = 1024;

  void add_duplicate(const boost::json::object& o, std::string key) {
    dups_[identity(o)].push_back(std::move(key));
  }
  // The empty() test spares the hash lookup in the common document without repeated keys.
  [[nodiscard]] bool has_duplicates(const boost::json::object& o) const noexcept {
    return !dups_.empty() && dups_.contains(identity(o));
  }
  [[nodiscard]] bool is_duplicate(const boost::json::object& o, std::string_view key) const noexcept {
    auto it = dups_.find(identity(o));
    return it != dups_.end() && std::find(it->second.begin(), it->second.end(), key) != it->second.end();
  }

 private:
  // Empty objects all map to nullptr, which is never recorded, since an object with a repeated key
  // has at least one member. An object whose table is reallocated after parsing gets a new
  // identity, and its record is no longer found.
  static const void* identity(const boost::json::object& o) noexcept {
    return o.empty() ? nullptr : static_cast<const void*>(o.begin());
  }

  void* do_allocate(std::size_t n, std::size_t align) override { return mono_->allocate(n, align); }
  // Freeing does nothing; the memory goes back all at once when mono_ is destroyed. Value
  // destructors may still call this, so the arena has to outlive its values.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  // Two arenas are never equal, so Boost.JSON copies rather than steals when a value moves from
  // one arena to another.
  [[nodiscard]] bool do_is_equal(const boost::json::memory_resource& mr) const noexcept override {
    return this == &mr;
  }

  alignas(std::max_align_t) unsigned char inline_[kInline];
  // Optional because the constructor picks between two ways of building it. Declared after
  // inline_, so it is destroyed before the buffer it may use.
  std::optional<boost::json::monotonic_resource> mono_;
  // Repeated keys by object; looked up per object, so a document of many such objects is
  // read in linear time.
  std::unordered_map<const void*, std::vector<std::string>> dups_;
};

namespace {

namespace bj = boost::json;
using boost::system::in_place_error;

// Gives null for an object in other storage, such as the default one; the duplicate queries then
// answer false.
const DocumentArena* arena_of(const bj::object& o) noexcept {
  return dynamic_cast<const DocumentArena*>(o.storage().get());
}

// basic_parser handler building the tree on a value stack, like boost::json::parser, but
// with the object members checked for repeated keys.
class TreeBuilder {
 public:
  // basic_parser requires these four limits of its handler. At the maximum of size_t they restrict
  // nothing; only the nesting depth is limited, through the options set in parse().
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  TreeBuilder(bj::storage_ptr sp, DocumentArena* arena)
      : sp_(std::move(sp)), arena_(arena), values_(scratch().values), keys_(scratch().keys) {
    values_.reserve(32);
    keys_.reserve(32);
  }
  // The stacks are the thread's, reused from one parse to the next (a parse calls nothing
  // that parses); left empty, and not kept above kKeptScratch entries.
  ~TreeBuilder() {
    // After a failed parse the stack still holds values living in the arena. They must go here,
    // while the arena exists, and not stay in the thread's scratch.
    values_.clear();
    keys_.clear();
    // clear() keeps the capacity, so swapping with an empty vector is what returns the memory
    // after an unusually large document.
    if (values_.capacity() > kKeptScratch) std::vector<bj::value>().swap(values_);
    if (keys_.capacity() > kKeptScratch) std::vector<std::string>().swap(keys_);
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) { return true; }
  // Nested containers are already collapsed to one value each, so the top n keys and top n values
  // are this object's members in document order. For {"a":1,"b":2,"a":3}, n is 3: the third
  // emplace finds "a", its value 1 becomes 3, and the object ends with two members and "a" noted
  // as repeated.
  bool on_object_end(std::size_t n, bj::error_code&) {
    bj::object obj(sp_);
    obj.reserve(n);
    const std::size_t kfirst = keys_.size() - n;
    const std::size_t vfirst = values_.size() - n;
    std::vector<std::string> dup_keys;
    for (std::size_t i = 0; i < n; ++i) {
      // When the key is already present, emplace leaves its argument unmoved, which is why the
      // same stack slot can be moved from again below.
      auto [it, inserted] = obj.emplace(keys_[kfirst + i], std::move(values_[vfirst + i]));
      if (!inserted) {
        // Last one wins, as in Boost.JSON; the repetition is remembered.
        it->value() = std::move(values_[vfirst + i]);
        dup_keys.push_back(keys_[kfirst + i]);
      }
    }
    keys_.resize(kfirst);
    values_.resize(vfirst);
    // Recorded only once all members are in, when the table address that identifies the object is
    // final. Moving obj into a value of the same storage keeps that address. A key seen three
    // times is recorded twice, which does not matter to lookups that only ask whether it is there.
    for (auto& k : dup_keys) arena_->add_duplicate(obj, std::move(k));
    values_.emplace_back(std::move(obj), sp_);
    return true;
  }

  bool on_array_begin(bj::error_code&) { return true; }
  // Works as on_object_end does, without keys: the top n values are the elements, and they are
  // replaced by one array. All share the arena storage, so nested trees are moved, not copied.
  bool on_array_end(std::size_t n, bj::error_code&) {
    bj::array arr(sp_);
    arr.reserve(n);
    const std::size_t first = values_.size() - n;
    for (std::size_t i = first; i < values_.size(); ++i) arr.emplace_back(std::move(values_[i]));
    values_.resize(first);
    values_.emplace_back(std::move(arr), sp_);
    return true;
  }

  // The parser may deliver a key in pieces, which gather in part_ until on_key brings the last
  // one. Strings use the same buffer, which works because a key or string is finished before the
  // next begins.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    keys_.push_back(std::move(part_));
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // key or string.
    part_.clear();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    // A string delivered whole is copied straight from the input into the arena; only one that
    // came in pieces goes through part_.
    if (part_.empty()) {
      values_.emplace_back(bj::string(s, sp_), sp_);
    } else {
      part_.append(s.data(), s.size());
      values_.emplace_back(bj::string(part_, sp_), sp_);
      part_.clear();
    }
    return true;
  }

  // The text of a number is not needed, since the final number event carries the converted value.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    values_.emplace_back(i, sp_);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    values_.emplace_back(u, sp_);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    values_.emplace_back(d, sp_);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    values_.emplace_back(b, sp_);
    return true;
  }
  bool on_null(bj::error_code&) {
    values_.emplace_back(nullptr, sp_);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // Valid only after a successful parse, when the stack holds exactly the root. The moved value
  // keeps its arena storage, so the arena must be kept with it.
  bj::value release() {
    bj::value v = std::move(values_.back());
    values_.clear();
    return v;
  }

 private:
  struct Scratch {
    std::vector<bj::value> values;
    std::vector<std::string> keys;
  };
  static constexpr std::size_t kKeptScratch = 4096;
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  bj::storage_ptr sp_;
  DocumentArena* arena_;
  std::vector<bj::value>& values_;
  std::vector<std::string>& keys_;
  std::string part_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A short rendering of an offending value for error texts; long strings are cut.
std::string describe(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    case bj::kind::string: {
      // Counted in bytes. If a three-byte character occupies bytes 63 to 65, s[64] is a
      // continuation byte, so the cut steps back to 63 and bytes 0 to 62 are kept.
      constexpr std::size_t kMax = 64;
      std::string_view s = v.get_string();
      if (s.size() <= kMax) return fmt::format("string \"{}\"", s);
      // Cut before a UTF-8 continuation byte, so the text stays valid UTF-8 (parsed strings
      // are valid UTF-8; the error text may end up in a JSON answer).
      std::size_t cut = kMax;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string \"{}...\"", s.substr(0, cut));
    }
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

}  // namespace

Document::Document() : value_(std::in_place) {}

Document::Document(std::unique_ptr<DocumentArena> arena, bj::value&& v) noexcept
    : arena_(std::move(arena)), value_(std::in_place, std::move(v)) {}

// A moved-from value would keep pointing to the arena that now belongs to the new Document, so the
// source gets a fresh null in default storage.
Document::Document(Document&& o) noexcept
    : arena_(std::move(o.arena_)), value_(std::in_place, std::move(*o.value_)) {
  o.value_.emplace();
}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    value_.reset();  // before its arena goes
    arena_ = std::move(o.arena_);
    value_.emplace(std::move(*o.value_));  // keeps the arena storage
    o.value_.emplace();
  }
  return *this;
}

// Defined here, where DocumentArena is a complete type, as unique_ptr needs in order to delete it.
// The value must be destroyed before the arena.
Document::~Document() = default;

// The part must belong to this document's tree. It is taken out before the swap, and the rest of
// the old tree dies with the local. Element tables keep their addresses, so repeated-key records
// still hold for the kept part; the arena's memory does not shrink.
void Document::keep_only(bj::value& part) {
  // Same storage: the part's tree is moved, not copied.
  bj::value kept(std::move(part), value_->storage());
  value_->swap(kept);
}

boost::system::result<Document, ParseError> parse(std::string_view text) {
  // The tree is typically a few times the text; start the arena near that.
  auto arena = std::make_unique<DocumentArena>(std::max<std::size_t>(1024, text.size() * 2));
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  // The parser is declared after the arena and so destroyed before it, on the error returns too.
  // The storage pointer made from a raw pointer does not own the arena.
  bj::basic_parser<TreeBuilder> p(opts, bj::storage_ptr(arena.get()), arena.get());
  bj::error_code ec;
  // The false says that no more input follows, so a text that ends early is an error rather than a
  // pause.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return {in_place_error, ParseError{"invalid JSON: " + ec.message()}};
  while (n < text.size() && is_json_space(text[n])) ++n;
  // For `{} x` the position ends at 3 of 4, so the text is refused.
  if (n != text.size()) return {in_place_error, ParseError{"invalid JSON: trailing characters"}};
  return Document(std::move(arena), p.handler().release());
}

bool is_duplicate_key(const bj::object& o, std::string_view key) noexcept {
  const DocumentArena* a = arena_of(o);
  return a != nullptr && a->is_duplicate(o, key);
}

bool detail::has_duplicates(const bj::object& o) noexcept {
  const DocumentArena* a = arena_of(o);
  return a != nullptr && a->has_duplicates(o);
}

std::string to_compact_string(const bj::value& v) { return bj::serialize(v); }

// ---- ReadError -------------------------------------------------------------------------

std::string ReadError::path() const {
  // The path is stored with a dot before each key, and the leading one is dropped for display:
  // ".result[2].slot" reads "result[2].slot", while "[2].slot" stays as it is.
  return !path_.empty() && path_[0] == '.' ? path_.substr(1) : path_;
}

std::string ReadError::to_string() const {
  if (path_.empty()) return message_;
  return message_ + " at " + path();
}

std::string ReadError::to_debug_string() const {
  return fmt::format("ReadError {{ message: \"{}\", path: \"{}\" }}", message_, path());
}

// Paths grow from the innermost step outwards: prepending key slot, index 2 and key result gives
// ".slot", "[2].slot" and ".result[2].slot" in turn.
void ReadError::prepend_key(std::string_view key) {
  std::string p;
  p.reserve(1 + key.size() + path_.size());
  p.append(".").append(key).append(path_);
  path_ = std::move(p);
}

void ReadError::prepend_index(std::size_t index) {
  path_ = "[" + std::to_string(index) + "]" + path_;
}

// For a value of the wrong JSON kind; invalid_value is for the right kind with unacceptable
// content, such as a number out of range.
ReadError invalid_type(const bj::value& got, std::string_view expected) {
  return ReadError(fmt::format("invalid type: {}, expected {}", describe(got), expected));
}
ReadError invalid_value(const bj::value& got, std::string_view expected) {
  return ReadError(fmt::format("invalid value: {}, expected {}", describe(got), expected));
}
ReadError missing_field(std::string_view key) {
  return ReadError(fmt::format("missing field `{}`", key));
}
ReadError duplicate_field(std::string_view key) {
  return ReadError(fmt::format("duplicate field `{}`", key));
}
ReadError invalid_length(std::size_t got, std::string_view record, std::size_t expected) {
  return ReadError(
      fmt::format("invalid length {}, expected struct {} with {} elements", got, record, expected));
}

// ---- scalar readers --------------------------------------------------------------------

bool read_into(const bj::value& v, std::string& out, ReadError& err) {
  const auto* s = v.if_string();
  if (s == nullptr) {
    err = invalid_type(v, "a string");
    return false;
  }
  out.assign(s->data(), s->size());
  return true;
}

bool read_into(const bj::value& v, bool& out, ReadError& err) {
  const bool* b = v.if_bool();
  if (b == nullptr) {
    err = invalid_type(v, "a boolean");
    return false;
  }
  out = *b;
  return true;
}

bool read_into(const bj::value& v, SocketAddr& out, ReadError& err) {
  const auto* s = v.if_string();
  if (s == nullptr) {
    err = invalid_type(v, "a socket address");
    return false;
  }
  auto addr = SocketAddr::parse(std::string_view(*s));
  if (!addr) {
    err = invalid_value(v, "a socket address (IPv4 or [IPv6], then a port)");
    return false;
  }
  out = *addr;
  return true;
}

bool read_into(const bj::value& v, SemVer& out, ReadError& err) {
  const auto* s = v.if_string();
  if (s == nullptr) {
    err = invalid_type(v, "a semantic version string");
    return false;
  }
  auto ver = SemVer::parse(std::string_view(*s));
  if (!ver) {
    err = invalid_value(v, "a semantic version (" + ver.error() + ")");
    return false;
  }
  out = std::move(*ver);
  return true;
}

// Accepts any value and never fails. The copy has element tables of its own, so repeated keys
// recorded for the original are not found through it.
bool read_into(const bj::value& v, bj::value& out, ReadError&) {
  out = bj::value(v);  // copied into default storage
  return true;
}

// The bounds are inclusive, and name is the "expected" text of the error. An integer out of range
// is an invalid value; anything else, including a double such as 1.0, is an invalid type.
bool detail::read_signed(const bj::value& v, std::int64_t min, std::int64_t max,
                         std::string_view name, std::int64_t& out, ReadError& err) {
  if (const auto* i = v.if_int64()) {
    if (*i < min || *i > max) {
      err = invalid_value(v, name);
      return false;
    }
    out = *i;
    return true;
  }
  if (v.is_uint64()) {  // only above INT64_MAX
    err = invalid_value(v, name);
    return false;
  }
  err = invalid_type(v, name);
  return false;
}

bool detail::read_unsigned(const bj::value& v, std::uint64_t max, std::string_view name,
                           std::uint64_t& out, ReadError& err) {
  std::uint64_t x = 0;
  if (const auto* i = v.if_int64()) {
    if (*i < 0) {
      err = invalid_value(v, name);
      return false;
    }
    // Non-negative by now, so the cast keeps the value. Both integer kinds then share one range
    // check: with a max of 255, 300 is refused as an invalid value.
    x = static_cast<std::uint64_t>(*i);
  } else if (const auto* u = v.if_uint64()) {
    x = *u;
  } else {
    err = invalid_type(v, name);
    return false;
  }
  if (x > max) {
    err = invalid_value(v, name);
    return false;
  }
  out = x;
  return true;
}

}  // namespace rpc::json
