// The devnet's key material and signing: deterministic BLS keys on BN254, a try-and-increment
// hash to G1 over SHA-256, the signed message layouts, node identities and bump seeds. Every
// definition is written out in tools/devnet/README.md so another implementation reproduces it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "bls/types.hpp"
#include "bn254/g1.hpp"
#include "bn254/jacobian.hpp"

namespace devnet {

using Hash32 = std::array<std::uint8_t, 32>;

// Domain tags (ASCII, no terminator).
inline constexpr std::string_view kSecretKeyTag = "KORVAX-DEVNET:BLS-SECRET-KEY:V1";
inline constexpr std::string_view kHashToG1Tag = "KORVAX-DEVNET:BN254G1:SHA256-TAI:V1";
inline constexpr std::string_view kIdentityTag = "KORVAX-DEVNET:IDENTITY:V1";
inline constexpr std::string_view kBumpTag = "KORVAX-DEVNET:BUMP:V1";

Hash32 sha256(std::span<const std::uint8_t> data) noexcept;

// sk = (SHA-256(kSecretKeyTag || seed u64 BE || index u32 BE) mod (r - 1)) + 1, so 1 <= sk < r.
bn254::Scalar derive_secret_key(std::uint64_t seed, std::uint32_t index) noexcept;
// sk * G2 generator, compressed (64 bytes).
bls::BlsPubkey public_key(const bn254::Scalar& sk) noexcept;

// H(m): for c = 0, 1, 2, ...: x = SHA-256(kHashToG1Tag || m || c u32 BE) mod p; the first x for
// which x^3 + 3 is a square gives the point (x, y) with the lesser root y (y <= p - y).
bn254::G1Affine hash_to_g1(std::span<const std::uint8_t> message) noexcept;
// sk * H(m), compressed (32 bytes).
bls::BlsSignature sign(const bn254::Scalar& sk, std::span<const std::uint8_t> message) noexcept;
bls::BlsSignature sign_hashed(const bn254::Scalar& sk, const bn254::G1Affine& h) noexcept;

// ASCII(method) || 0x00 || account (32 bytes).
std::vector<std::uint8_t> intent_message(std::string_view method, std::span<const std::uint8_t, 32> account);
// ASCII("getBlsMerkleRootSignatures") || 0x00 || epoch u64 BE || root (32 bytes).
std::vector<std::uint8_t> root_message(std::uint64_t epoch, const Hash32& root);

// 255 - (SHA-256(kBumpTag || bytes)[0] mod 8): a value in 248..255.
std::uint8_t bump_seed(std::span<const std::uint8_t> bytes) noexcept;

// A node's 32-byte identity: SHA-256(kIdentityTag || seed u64 BE || index u32 BE).
Hash32 node_identity(std::uint64_t seed, std::uint32_t index) noexcept;

// Identity indices of the members that are not signers.
inline constexpr std::uint32_t kConfiguredNodeIdentity = 0xFFFFFFFF;
inline constexpr std::uint32_t kOtherMemberIdentityBase = 0xFFFFFF00;

}  // namespace devnet
