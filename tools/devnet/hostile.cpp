/*
 * Produces wrong answers for a devnet signer in two ways. Forged key and signature texts are
 * computed on first use, shared by later replies, and spliced into an already rendered JSON body
 * by text search. The write coroutines instead send bodies that are padded, slow or endless,
 * drawing whitespace from one shared block and renewing the stream's deadline before each write. A
 * separate group of helpers builds the parts of answers that decode but do not verify: another
 * account, a longer message, another signer's index, a shifted signature.
 */
#include "devnet/hostile.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"
#include "devnet/crypto.hpp"

namespace devnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kOffCurveTag = "KORVAX-DEVNET:HOSTILE:G1-X:V1";
constexpr std::string_view kNonSubgroupTag = "KORVAX-DEVNET:HOSTILE:G2-X:V1";

// The block is static because pending writes point into it, and every connection can send from the
// same 64 KiB instead of filling its own buffer.
const std::array<char, kChunk>& spaces() {
  static const auto block = [] {
    std::array<char, kChunk> b;
    b.fill(' ');
    return b;
  }();
  return block;
}

// SHA-256(tag || counter (4 bytes)) with the top three bits cleared: a field element below p
// that looks like any other.
std::array<std::uint8_t, 32> field_bytes(std::string_view tag, std::uint32_t counter) {
  std::vector<std::uint8_t> in(tag.begin(), tag.end());
  // The counter goes in big-endian: 258 appends 00 00 01 02.
  for (int i = 3; i >= 0; --i) in.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
  auto h = sha256(in);
  // Clearing the bits leaves a value below 2^253, and p is larger than that, which is why callers
  // dereference the result of from_be_bytes without a check. A wider mask would break that.
  h[0] &= 0x1f;
  return h;
}

// Both searches start at counter 0 and use fixed tags, so every run finds the same values. They
// end quickly, since about half of all x have no point.
HostileValues compute_values() {
  HostileValues v;
  // The first x with no curve point.
  for (std::uint32_t c = 0;; ++c) {
    const auto b = field_bytes(kOffCurveTag, c);
    if (!bn254::g1_from_x_try(*bn254::Fp::from_be_bytes(b), false)) {
      v.off_curve_signature = bls::base58_encode(b);
      break;
    }
  }
  // p + 1 (p ends in ...fd47; no carry), below 2^254 so the flag bits stay clear.
  std::array<std::uint8_t, 32> p1{};
  const auto limbs = bn254::detail::kP;
  // The limbs are 64 bits each, lowest first, while the text needs the highest byte first. Byte i
  // = 9 is bits 8 to 15 of limb 1 and lands in p1[22].
  for (int i = 0; i < 32; ++i) p1[31 - i] = static_cast<std::uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
  p1[31] = static_cast<std::uint8_t>(p1[31] + 1);
  v.x_ge_p_signature = bls::base58_encode(p1);
  // The first twist point (lesser root) outside the subgroup; almost every twist point is.
  for (std::uint32_t c = 0;; c += 2) {
    // Each candidate uses up two counters, 0 and 1 first, then 2 and 3, so no hash is shared
    // between candidates.
    const bn254::Fp2 x{*bn254::Fp::from_be_bytes(field_bytes(kNonSubgroupTag, c + 1)),
                       *bn254::Fp::from_be_bytes(field_bytes(kNonSubgroupTag, c))};
    auto q = bn254::g2_from_x_try(x, false);
    if (q && !bn254::g2_is_in_subgroup(*q)) {
      v.non_subgroup_key = bls::base58_encode(bn254::g2_encode_compressed(*q));
      break;
    }
  }
  // One buffer serves both keys: the all-zero text must be encoded before the flag is written into
  // byte 0.
  std::array<std::uint8_t, 64> key{};
  v.zero_key = bls::base58_encode(key);
  key[0] = bn254::kInfinityFlag;
  v.infinity_key = bls::base58_encode(key);
  return v;
}

// The span of the text value of `"name":"` in body, or npos.
std::pair<std::size_t, std::size_t> text_of(const std::string& body, std::string_view name) {
  // This is a plain search for the first `"name":"` without spaces, not a JSON parse, so it
  // depends on the compact form of the rendered reply. The value ends at the next quote, which
  // suits Base58 because it needs no escapes.
  std::string key(1, '"');
  key.append(name).append("\":\"");
  const auto at = body.find(key);
  if (at == std::string::npos) return {std::string::npos, 0};
  const auto start = at + key.size();
  const auto end = body.find('"', start);
  if (end == std::string::npos) return {std::string::npos, 0};
  return {start, end - start};
}

// Only the byte count becomes wrong, the text stays valid Base58: 32 bytes become 33 with a
// positive delta, 64 become 63 otherwise. Text that does not decode comes back unchanged.
std::string resized(std::string_view text, int delta) {
  auto bytes = bls::base58_decode(text);
  if (!bytes) return std::string(text);
  if (delta > 0) bytes->push_back(0x5a);
  else if (!bytes->empty()) bytes->pop_back();
  return bls::base58_encode(*bytes);
}

std::string with_zero(std::string_view text) {
  std::string s(text);
  // The digit 0 is not in the Base58 alphabet, so decoding must fail although the length is kept:
  // "abcd" becomes "ab0d".
  if (!s.empty()) s[s.size() / 2] = '0';
  return s;
}

}  // namespace

const HostileValues& hostile_values() {
  static const HostileValues v = compute_values();
  return v;
}

// Each mode listed here has its own case in forge_signing_reply; a new one must be added in both
// places, or the default there returns false.
bool forges_values(HostileMode m) noexcept {
  switch (m) {
    case HostileMode::OffCurve:
    case HostileMode::XAtLeastP:
    case HostileMode::NonSubgroup:
    case HostileMode::InfinityKey:
    case HostileMode::ZeroKey:
    case HostileMode::SignatureLength:
    case HostileMode::KeyLength:
    case HostileMode::NonBase58: return true;
    default: return false;
  }
}

// Shares no mode with forges_values.
bool decodes_but_fails(HostileMode m) noexcept {
  switch (m) {
    case HostileMode::OtherMessage:
    case HostileMode::StolenSignature:
    case HostileMode::StolenKey:
    case HostileMode::OffsetPair:
    case HostileMode::SecondMessage: return true;
    default: return false;
  }
}

bool replace_signing_texts(std::string& body, std::string_view new_key, std::string_view new_sig) {
  // Both spans are looked up before the first edit, so a body that lacks either text is left
  // untouched.
  const auto [sig_at, sig_len] = text_of(body, "bls_signature");
  const auto [key_at, key_len] = text_of(body, "bls_pubkey");
  if (sig_at == std::string::npos || key_at == std::string::npos) return false;
  // The later text first, so the earlier offset stays valid.
  if (sig_at > key_at) {
    body.replace(sig_at, sig_len, new_sig);
    body.replace(key_at, key_len, new_key);
  } else {
    body.replace(key_at, key_len, new_key);
    body.replace(sig_at, sig_len, new_sig);
  }
  return true;
}

bool forge_signing_reply(HostileMode m, std::string& body) {
  const auto [sig_at, sig_len] = text_of(body, "bls_signature");
  const auto [key_at, key_len] = text_of(body, "bls_pubkey");
  if (sig_at == std::string::npos || key_at == std::string::npos) return false;
  const std::string_view sig(body.data() + sig_at, sig_len), key(body.data() + key_at, key_len);
  const auto& v = hostile_values();
  // Copies, because sig and key are views into the body that is about to be rewritten. A text the
  // mode does not change is written back as it was.
  std::string new_sig(sig), new_key(key);
  switch (m) {
    case HostileMode::OffCurve: new_sig = v.off_curve_signature; break;
    case HostileMode::XAtLeastP: new_sig = v.x_ge_p_signature; break;
    case HostileMode::NonSubgroup: new_key = v.non_subgroup_key; break;
    case HostileMode::InfinityKey: new_key = v.infinity_key; break;
    case HostileMode::ZeroKey: new_key = v.zero_key; break;
    case HostileMode::SignatureLength: new_sig = resized(sig, +1); break;
    case HostileMode::KeyLength: new_key = resized(key, -1); break;
    case HostileMode::NonBase58:
      new_sig = with_zero(sig);
      new_key = with_zero(key);
      break;
    default: return false;
  }
  return replace_signing_texts(body, new_key, new_sig);
}

std::array<std::uint8_t, 32> other_account(std::span<const std::uint8_t, 32> account) noexcept {
  std::array<std::uint8_t, 32> a{};
  std::copy(account.begin(), account.end(), a.begin());
  // Flipping one bit guarantees a different account, and applying it twice gives the first one
  // back.
  a[31] ^= 0x01;
  return a;
}

std::vector<std::uint8_t> second_message(std::span<const std::uint8_t> intent) {
  std::vector<std::uint8_t> m(intent.begin(), intent.end());
  m.push_back(kSecondVersion);
  return m;
}

std::uint32_t stolen_index(std::size_t signer, std::size_t signers) noexcept {
  // With one signer the modulo would give 0, the signer itself. Otherwise it wraps: signer 3 of 4
  // takes from 0. The count must not be zero.
  return signers == 1 ? 1u : static_cast<std::uint32_t>((signer + 1) % signers);
}

const bn254::G1Affine& offset_point() {
  static const bn254::G1Affine d =
      hash_to_g1(std::span(reinterpret_cast<const std::uint8_t*>(kOffsetTag.data()), kOffsetTag.size()));
  return d;
}

std::optional<bls::BlsSignature> offset_signature(const bls::BlsSignature& signature, int sign) {
  const auto s = bn254::g1_decode_compressed(signature.bytes);
  if (!s) return std::nullopt;
  const auto d = bn254::G1::from_affine(offset_point());
  // Opposite signs on two signatures cancel when they are added: (S1 + D) + (S2 - D) = S1 + S2. A
  // sign of 0 counts as plus.
  const auto forged = (bn254::G1::from_affine(*s) + (sign < 0 ? -d : d)).to_affine();
  return bls::BlsSignature{bn254::g1_encode_compressed(forged)};
}

const std::string& huge_error_message() {
  static const std::string text = [] {
    // 1-, 2-, 3- and 4-byte UTF-8 sequences, so a cut at a byte count may split a character.
    constexpr std::string_view unit = "hostile node text \xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5 ";
    std::string s = "Injected fault: ";
    while (s.size() + unit.size() <= kHugeErrorBytes) s.append(unit);
    // Only whole units are appended, so no character is cut here, and dots fill what remains. With
    // the present sizes nothing does: 16 + 21428 * 28 = 600000.
    s.append(kHugeErrorBytes - s.size(), '.');
    return s;
  }();
  return text;
}

asio::awaitable<bool> write_padded(boost::beast::tcp_stream& stream, std::string head, std::size_t padding,
                                   std::string_view body) {
  // The deadline is renewed for each write, so it limits a stalled write and not the whole
  // transfer, which at 32 MiB takes 512 padding writes. The body is only a view and must outlive
  // the await.
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
  while (!ec && padding > 0) {
    const std::size_t k = std::min(padding, kChunk);
    stream.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(spaces().data(), k), kNoThrow);
    padding -= k;
  }
  if (!ec) {
    stream.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(body.data(), body.size()), kNoThrow);
  }
  co_return !ec;
}

asio::awaitable<bool> write_drip(boost::beast::tcp_stream& stream, std::string head, std::string_view body,
                                 std::chrono::milliseconds interval, std::function<void()> wrote) {
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
  asio::steady_timer pause(stream.get_executor());
  for (std::size_t i = 0; !ec && i < body.size(); ++i) {
    // Reports the previous write, which is the head when i is 0; the call after the loop reports
    // the last one. An empty body therefore still gives one call.
    wrote();
    pause.expires_after(interval);
    co_await pause.async_wait(kNoThrow);
    // Set after the pause, so that the interval does not eat into the time allowed for the write.
    stream.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(body.data() + i, 1), kNoThrow);
  }
  if (!ec) wrote();
  co_return !ec;
}

asio::awaitable<void> write_endless_chunked(boost::beast::tcp_stream& stream) {
  static const std::string chunk_head = [] {
    char buf[16];
    // Chunk sizes are written in hexadecimal: 65536 gives "10000" and a line end.
    const int n = std::snprintf(buf, sizeof buf, "%zx\r\n", kChunk);
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kNoThrow);
  std::uint64_t sent = 0;
  // The cap counts whitespace only, without the framing, and is reached after 16384 chunks. No
  // zero-length chunk is sent, so the body is still unfinished for the reader when the connection
  // closes.
  while (!ec && sent < kEndlessBodyCap) {
    // Size line, data and line end go out as one gathered write, without copying the block.
    const std::array<asio::const_buffer, 3> parts{asio::buffer(chunk_head), asio::buffer(spaces()),
                                                  asio::buffer("\r\n", 2)};
    stream.expires_after(kWriteTimeout);
    std::tie(ec, n) = co_await asio::async_write(stream, parts, kNoThrow);
    sent += kChunk;
  }
  // The peer may already be gone, so errors here change nothing.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace devnet
