/*
 * Builds the devnet's deterministic keys, identities and signatures by hashing tagged byte strings
 * with SHA-256. Numbers enter these strings in big-endian form, and a digest that becomes a scalar
 * or coordinate is read as a big-endian number and reduced. To sign, a message from one of the two
 * builders goes through hash_to_g1, and sign_hashed multiplies the resulting point by the secret
 * key. No state is kept, so equal inputs give equal results.
 */
#include "devnet/crypto.hpp"

#include <openssl/sha.h>

#include "bn254/encoding.hpp"
#include "bn254/g2.hpp"

namespace devnet {
namespace {

using bn254::Limbs;

void append(std::vector<std::uint8_t>& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}

// Writes the low bytes of v, highest first: 258 in 4 bytes gives 0, 0, 1, 2.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Limb 0 is the least significant, so bytes 0 to 7 fill limb 3 and byte 31 ends as the lowest byte
// of limb 0.
Limbs limbs_from_be(const Hash32& h) noexcept {
  Limbs v{};
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t limb = 3 - i / 8;
    v[limb] = (v[limb] << 8) | h[i];
  }
  return v;
}

// v mod m for m > 2^253 (so at most a handful of subtractions).
Limbs reduce(Limbs v, const Limbs& m) noexcept {
  while (!bn254::detail::limbs_less(v, m)) bn254::detail::limbs_sub(v, v, m);
  return v;
}

}  // namespace

Hash32 sha256(std::span<const std::uint8_t> data) noexcept {
  Hash32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

bn254::Scalar derive_secret_key(std::uint64_t seed, std::uint32_t index) noexcept {
  std::vector<std::uint8_t> in;
  append(in, kSecretKeyTag);
  append_be(in, seed, 8);
  append_be(in, index, 4);
  Limbs r_minus_1 = bn254::kGroupOrder.limbs;
  bn254::detail::limbs_sub(r_minus_1, r_minus_1, Limbs{1, 0, 0, 0});
  // Reducing by r - 1 and then adding 1 keeps zero out: a digest equal to r - 1 becomes 0 and then
  // 1.
  Limbs sk = reduce(limbs_from_be(sha256(in)), r_minus_1);
  bn254::detail::limbs_add(sk, sk, Limbs{1, 0, 0, 0});
  return bn254::Scalar{sk};
}

bls::BlsPubkey public_key(const bn254::Scalar& sk) noexcept {
  const auto q = bn254::g2_mul(bn254::G2::from_affine(bn254::g2_generator()), sk).to_affine();
  return bls::BlsPubkey{bn254::g2_encode_compressed(q)};
}

bn254::G1Affine hash_to_g1(std::span<const std::uint8_t> message) noexcept {
  std::vector<std::uint8_t> in;
  append(in, kHashToG1Tag);
  in.insert(in.end(), message.begin(), message.end());
  const std::size_t counter_at = in.size();
  // Room for the counter, which each round overwrites in place so that tag and message are copied
  // only once.
  in.resize(counter_at + 4);
  for (std::uint32_t c = 0;; ++c) {
    for (int i = 0; i < 4; ++i) in[counter_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c >> (24 - 8 * i));
    const Limbs x = reduce(limbs_from_be(sha256(in)), bn254::detail::kP);
    // No point has this x if the attempt fails, and the next counter is tried.
    if (auto p = bn254::g1_from_x_try(bn254::Fp::from_canonical(x), false)) return *p;
  }
}

// Separate from sign so that one hashed message can be signed with several keys.
bls::BlsSignature sign_hashed(const bn254::Scalar& sk, const bn254::G1Affine& h) noexcept {
  const auto s = bn254::g1_mul(bn254::G1::from_affine(h), sk).to_affine();
  return bls::BlsSignature{bn254::g1_encode_compressed(s)};
}

bls::BlsSignature sign(const bn254::Scalar& sk, std::span<const std::uint8_t> message) noexcept {
  return sign_hashed(sk, hash_to_g1(message));
}

std::vector<std::uint8_t> intent_message(std::string_view method, std::span<const std::uint8_t, 32> account) {
  std::vector<std::uint8_t> m;
  m.reserve(method.size() + 33);
  append(m, method);
  m.push_back(0);
  m.insert(m.end(), account.begin(), account.end());
  return m;
}

std::vector<std::uint8_t> root_message(std::uint64_t epoch, const Hash32& root) {
  std::vector<std::uint8_t> m;
  // 26 characters of the name and the zero byte make 27; the whole message has 67 bytes.
  m.reserve(27 + 8 + 32);
  append(m, "getBlsMerkleRootSignatures");
  m.push_back(0);
  append_be(m, epoch, 8);
  m.insert(m.end(), root.begin(), root.end());
  return m;
}

std::uint8_t bump_seed(std::span<const std::uint8_t> bytes) noexcept {
  std::vector<std::uint8_t> in;
  append(in, kBumpTag);
  in.insert(in.end(), bytes.begin(), bytes.end());
  // A first digest byte of 13 gives 13 mod 8 = 5 and so 250.
  return static_cast<std::uint8_t>(255 - (sha256(in)[0] % 8));
}

Hash32 node_identity(std::uint64_t seed, std::uint32_t index) noexcept {
  std::vector<std::uint8_t> in;
  append(in, kIdentityTag);
  append_be(in, seed, 8);
  append_be(in, index, 4);
  return sha256(in);
}

}  // namespace devnet
