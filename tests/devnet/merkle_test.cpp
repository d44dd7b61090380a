// The merkle tree against an independent verifier (support.hpp), for sizes with odd levels.
#include <gtest/gtest.h>

#include "devnet/merkle.hpp"
#include "support.hpp"

namespace {

std::vector<std::uint8_t> key_bytes(std::size_t i) {
  std::vector<std::uint8_t> k(64);
  for (std::size_t j = 0; j < k.size(); ++j) k[j] = static_cast<std::uint8_t>(i * 31 + j);
  return k;
}

TEST(DevnetMerkle, EveryLeafProofVerifiesAndNoOtherDoes) {
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 17u, 1002u}) {
    std::vector<devnet::Hash32> leaves;
    for (std::size_t i = 0; i < n; ++i) leaves.push_back(devnet::merkle_leaf_hash(key_bytes(i)));
    devnet::MerkleTree tree(leaves);
    ASSERT_EQ(tree.leaf_count(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto proof = tree.proof(i);
      ASSERT_TRUE(devnet_test::proof_verifies(key_bytes(i), i, proof, tree.root())) << n << " leaves, leaf " << i;
      // The wrong key, the wrong position or a flipped hash must not verify.
      EXPECT_FALSE(devnet_test::proof_verifies(key_bytes(i + 1), i, proof, tree.root()));
      if (n > 1) {
        if ((i ^ 1) < n) {
          EXPECT_FALSE(devnet_test::proof_verifies(key_bytes(i), i ^ 1, proof, tree.root()));
        }
        auto bad = proof;
        bad[0][5] ^= 1;
        EXPECT_FALSE(devnet_test::proof_verifies(key_bytes(i), i, bad, tree.root()));
      }
    }
  }
}

TEST(DevnetMerkle, SmallTreesHaveTheDocumentedRoots) {
  using devnet::merkle_node_hash;
  const auto a = devnet::merkle_leaf_hash(key_bytes(0)), b = devnet::merkle_leaf_hash(key_bytes(1)),
             c = devnet::merkle_leaf_hash(key_bytes(2));
  EXPECT_EQ(devnet::MerkleTree({a}).root(), a);
  EXPECT_EQ(devnet::MerkleTree({a, b}).root(), merkle_node_hash(a, b));
  // An odd level pairs its last node with itself.
  EXPECT_EQ(devnet::MerkleTree({a, b, c}).root(), merkle_node_hash(merkle_node_hash(a, b), merkle_node_hash(c, c)));
  EXPECT_NE(devnet::merkle_leaf_hash(key_bytes(0)), devnet::sha256(key_bytes(0)));
}

}  // namespace
