// Keys, hash to G1 and signatures. Without a pairing on the C++ side, signatures are checked
// through linearity: the sum of the signers' signatures must be the signature of the summed key,
// and the sum of their public keys that key's public key (the pairing check is the Node oracle's).
#include <gtest/gtest.h>

#include <set>

#include "bls/messages.hpp"
#include "bn254/encoding.hpp"
#include "devnet/crypto.hpp"
#include "support.hpp"

namespace {

using bn254::Limbs;
using devnet::Hash32;

Limbs add_mod_r(Limbs a, const Limbs& b) {
  bn254::detail::limbs_add(a, a, b);  // both below r < 2^254: no carry out
  while (!bn254::detail::limbs_less(a, bn254::kGroupOrder.limbs)) bn254::detail::limbs_sub(a, a, bn254::kGroupOrder.limbs);
  return a;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DevnetKeys, DeterministicDistinctAndBelowTheGroupOrder) {
  std::set<Limbs> seen;
  for (std::uint64_t seed : {1ULL, 2ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    for (std::uint32_t i = 0; i < 40; ++i) {
      const auto sk = devnet::derive_secret_key(seed, i);
      EXPECT_EQ(sk, devnet::derive_secret_key(seed, i));
      EXPECT_FALSE(bn254::detail::limbs_is_zero(sk.limbs));
      EXPECT_TRUE(bn254::detail::limbs_less(sk.limbs, bn254::kGroupOrder.limbs));
      EXPECT_TRUE(seen.insert(sk.limbs).second) << "seed " << seed << " index " << i;
    }
  }
}

TEST(DevnetKeys, PublicKeysAreReadAndAggregatedByTheServiceCode) {
  std::vector<bls::BlsPubkey> keys;
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto pk = devnet::public_key(devnet::derive_secret_key(9, i));
    auto decoded = bls::decode_bls_pubkey(pk.to_base58());
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, pk);
    keys.push_back(pk);
  }
  // Aggregation of two or more keys subgroup-tests every one of them.
  auto sum = bls::aggregate_pubkeys(keys);
  ASSERT_TRUE(sum) << sum.error().message;
}

TEST(DevnetSigning, AggregateSignatureAndKeyMatchTheSummedSecretKey) {
  const auto message = devnet::intent_message("signCrossChainSwap", std::array<std::uint8_t, 32>{1, 2, 3});
  for (std::size_t n : {1u, 2u, 4u, 7u}) {
    std::vector<bls::BlsSignature> sigs;
    std::vector<bls::BlsPubkey> keys;
    Limbs total{};
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto sk = devnet::derive_secret_key(3, i);
      sigs.push_back(devnet::sign(sk, message));
      keys.push_back(devnet::public_key(sk));
      total = add_mod_r(total, sk.limbs);
    }
    auto agg_sig = bls::aggregate_signatures(sigs);
    auto agg_key = bls::aggregate_pubkeys(keys);
    ASSERT_TRUE(agg_sig && agg_key) << n;
    EXPECT_EQ(*agg_sig, devnet::sign(bn254::Scalar{total}, message)) << n << " signers";
    EXPECT_EQ(*agg_key, devnet::public_key(bn254::Scalar{total})) << n << " signers";
  }
}

// The hash follows the documented definition: the first counter whose x = SHA-256(tag || m ||
// counter) mod p lies on the curve, with the lesser root.
TEST(DevnetSigning, HashToG1FollowsTheDocumentedDefinition) {
  for (const auto& m : {bytes(""), bytes("a"), bytes(std::string(300, 'z')),
                        devnet::root_message(12, Hash32{9})}) {
    const auto p = devnet::hash_to_g1(m);
    ASSERT_TRUE(bn254::g1_is_on_curve(p));
    EXPECT_FALSE(p.y.is_upper_half());
    bool found = false;
    for (std::uint32_t c = 0; c < 64 && !found; ++c) {
      auto in = bytes(devnet::kHashToG1Tag);
      in.insert(in.end(), m.begin(), m.end());
      for (int k = 3; k >= 0; --k) in.push_back(static_cast<std::uint8_t>(c >> (8 * k)));
      Hash32 d = devnet_test::sha256_of(in);
      Limbs x{};
      for (std::size_t i = 0; i < 32; ++i) x[3 - i / 8] = (x[3 - i / 8] << 8) | d[i];
      while (!bn254::detail::limbs_less(x, bn254::detail::kP)) bn254::detail::limbs_sub(x, x, bn254::detail::kP);
      const auto candidate = bn254::g1_from_x_try(bn254::Fp::from_canonical(x), false);
      if (!candidate) continue;
      EXPECT_EQ(*candidate, p) << "first valid counter " << c;
      found = true;
    }
    EXPECT_TRUE(found);
  }
}

TEST(DevnetSigning, MessageBindsMethodAndAccount) {
  const auto sk = devnet::derive_secret_key(1, 0);
  std::set<std::array<std::uint8_t, 32>> sigs;
  for (std::string_view method : {"signCrossChainSwap", "signCrossChainWithdrawal", "signCrossChainInvalidation"}) {
    for (std::uint8_t a : {0, 1}) {
      std::array<std::uint8_t, 32> account{};
      account[31] = a;
      sigs.insert(devnet::sign(sk, devnet::intent_message(method, account)).bytes);
    }
  }
  EXPECT_EQ(sigs.size(), 6u);
  EXPECT_NE(devnet::root_message(1, Hash32{}), devnet::root_message(2, Hash32{}));
}

TEST(DevnetSigning, BumpIsAFunctionOfTheBytesWithinItsRange) {
  std::set<int> values;
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> account{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    const auto b = devnet::bump_seed(account);
    EXPECT_EQ(b, devnet::bump_seed(account));
    EXPECT_GE(b, 248);
    values.insert(b);
  }
  EXPECT_EQ(values.size(), 8u);
}

}  // namespace
