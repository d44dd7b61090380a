// Binary merkle tree over SHA-256 with domain-separated leaves and inner nodes:
//   leaf = SHA-256(0x00 || data), node = SHA-256(0x01 || left || right).
// A level with an odd count pairs its last node with itself. A one-leaf tree's root is that
// leaf's hash. A proof lists the sibling of each level from the leaves up; bit k of the leaf
// index says whether the running hash is the right (1) or left (0) child at level k.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "devnet/crypto.hpp"

namespace devnet {

Hash32 merkle_leaf_hash(std::span<const std::uint8_t> data) noexcept;
Hash32 merkle_node_hash(const Hash32& left, const Hash32& right) noexcept;

class MerkleTree {
 public:
  // Leaf hashes, at least one.
  explicit MerkleTree(std::vector<Hash32> leaves);

  [[nodiscard]] const Hash32& root() const noexcept { return levels_.back().front(); }
  [[nodiscard]] std::size_t leaf_count() const noexcept { return levels_.front().size(); }
  [[nodiscard]] std::vector<Hash32> proof(std::size_t index) const;

 private:
  std::vector<std::vector<Hash32>> levels_;  // levels_[0]: leaves; back(): the root alone
};

}  // namespace devnet
