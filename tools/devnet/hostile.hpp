// Hostile answers of a signer: forged key and signature texts that a careful reader must refuse,
// and bodies too large or too long to buffer. The undecodable values are fixed (computed once);
// the ones that decode but do not verify depend on the request and are made for hostile signers
// only, so the honest path pays nothing for either.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "bls/types.hpp"
#include "bn254/g1.hpp"
#include "devnet/faults.hpp"

namespace devnet {

inline constexpr std::size_t kHugeBodyPadding = std::size_t{32} << 20;  // whitespace before the reply
inline constexpr std::uint64_t kEndlessBodyCap = std::uint64_t{1} << 30;  // an endless body stops here
inline constexpr std::size_t kHugeErrorBytes = 600'000;                  // length of the error message
inline constexpr std::chrono::milliseconds kDripInterval{kDefaultDripMs};  // slow_drip: one body byte per interval

// The forged texts (Base58), for tests that check them independently.
struct HostileValues {
  std::string off_curve_signature;  // x < p with x^3 + 3 not a square
  std::string x_ge_p_signature;     // x = p + 1
  std::string non_subgroup_key;     // on the twist, r * Q != O
  std::string infinity_key;         // 0x40, then 63 zero bytes
  std::string zero_key;             // 64 zero bytes
};
const HostileValues& hostile_values();

// True for the modes that replace texts of a signing result (the others replace the whole reply).
bool forges_values(HostileMode m) noexcept;
// True for those of them whose texts decode (a G1 point, a G2 subgroup key, the right lengths)
// but do not verify for the intent message; the node computes them (forge_signing_reply leaves
// them alone).
bool decodes_but_fails(HostileMode m) noexcept;

// Rewrites the "bls_pubkey" / "bls_signature" texts of a rendered signing reply as the mode says.
// False, with the body unchanged, when the body carries no signing result.
bool forge_signing_reply(HostileMode m, std::string& body);
// Puts `key` and `signature` in place of the texts of a rendered signing reply; false, with the
// body unchanged, when it carries no signing result.
bool replace_signing_texts(std::string& body, std::string_view key, std::string_view signature);

// The definitions behind decodes_but_fails (README, hostile table).
inline constexpr std::string_view kOffsetTag = "KORVAX-DEVNET:HOSTILE:G1-OFFSET:V1";
inline constexpr std::uint8_t kSecondVersion = 0x02;
// other_message: the account signed for instead, the last byte XOR 0x01.
std::array<std::uint8_t, 32> other_account(std::span<const std::uint8_t, 32> account) noexcept;
// second_message: the intent message || kSecondVersion.
std::vector<std::uint8_t> second_message(std::span<const std::uint8_t> intent);
// stolen_signature, stolen_key: the index of the signer stolen from, (i + 1) mod N; with one
// signer, 1 (a key derived like any signer's, held by no node).
std::uint32_t stolen_index(std::size_t signer, std::size_t signers) noexcept;
// offset_pair: D = H(kOffsetTag), the devnet's hash to G1 over the tag's ASCII bytes.
const bn254::G1Affine& offset_point();
// The signature plus D (sign > 0) or minus D (sign < 0); nullopt when it is no point.
std::optional<bls::BlsSignature> offset_signature(const bls::BlsSignature& signature, int sign);

// kHugeErrorBytes of valid UTF-8, multi-byte characters throughout.
const std::string& huge_error_message();

// Writes `head` (which declares padding + body.size() bytes), `padding` bytes of whitespace, then
// `body`. False on a write error.
boost::asio::awaitable<bool> write_padded(boost::beast::tcp_stream& stream, std::string head, std::size_t padding,
                                          std::string_view body);

// Writes `head` (which declares body.size() bytes), then `body` one byte at a time, each byte
// `interval` after the previous write, calling `wrote` after every write. One awaited timer per
// connection: the event loop stays free between bytes. False when the client left or a write
// stalled for the write time-out (the stream then closed the socket).
boost::asio::awaitable<bool> write_drip(boost::beast::tcp_stream& stream, std::string head, std::string_view body,
                                        std::chrono::milliseconds interval, std::function<void()> wrote);

// A 200 head with "transfer-encoding: chunked", then whitespace chunks (a JSON text that never
// ends) until a write fails or times out, or kEndlessBodyCap bytes went out; then the connection
// is closed.
boost::asio::awaitable<void> write_endless_chunked(boost::beast::tcp_stream& stream);

}  // namespace devnet
