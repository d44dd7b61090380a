/*
 * Builds a hash tree from the leaves up and keeps every level, so that a proof is later read from
 * stored hashes without hashing again. Building and proving share one pairing rule: index i is
 * paired with i ^ 1, or with itself at an odd end.
 */
#include "devnet/merkle.hpp"

#include <stdexcept>

namespace devnet {

Hash32 merkle_leaf_hash(std::span<const std::uint8_t> data) noexcept {
  std::vector<std::uint8_t> in;
  in.reserve(data.size() + 1);
  in.push_back(0x00);
  in.insert(in.end(), data.begin(), data.end());
  return sha256(in);
}

Hash32 merkle_node_hash(const Hash32& left, const Hash32& right) noexcept {
  std::array<std::uint8_t, 65> in{};
  in[0] = 0x01;
  std::copy(left.begin(), left.end(), in.begin() + 1);
  std::copy(right.begin(), right.end(), in.begin() + 33);
  return sha256(in);
}

MerkleTree::MerkleTree(std::vector<Hash32> leaves) {
  if (leaves.empty()) throw std::invalid_argument("a merkle tree needs at least one leaf");
  levels_.push_back(std::move(leaves));
  // Three leaves give levels of 3, 2 and 1 nodes; a single leaf skips the loop and is its own
  // root.
  while (levels_.back().size() > 1) {
    const auto& below = levels_.back();
    std::vector<Hash32> up;
    up.reserve((below.size() + 1) / 2);
    for (std::size_t i = 0; i < below.size(); i += 2) {
      up.push_back(merkle_node_hash(below[i], i + 1 < below.size() ? below[i + 1] : below[i]));
    }
    levels_.push_back(std::move(up));
  }
}

std::vector<Hash32> MerkleTree::proof(std::size_t index) const {
  if (index >= leaf_count()) throw std::out_of_range("leaf index");
  std::vector<Hash32> out;
  // The root level has no sibling and is left out. With three leaves, index 2 adds itself, then
  // index 1 adds node 0 of the next level.
  for (std::size_t l = 0; l + 1 < levels_.size(); ++l, index /= 2) {
    const auto& level = levels_[l];
    const std::size_t sibling = index ^ 1;
    out.push_back(sibling < level.size() ? level[sibling] : level[index]);
  }
  return out;
}

}  // namespace devnet
