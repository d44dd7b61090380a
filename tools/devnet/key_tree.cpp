/*
 * Builds an immutable snapshot of the merkle tree. Keys are collected without duplicates, hashed
 * into leaves in that order, and each leaf's proof is rendered to JSON in advance, so position i
 * means the same key in leaf_keys, index and proof_prefix.
 */
#include "devnet/key_tree.hpp"

#include "api/json_writer.hpp"
#include "bls/base58.hpp"
#include "bn254/encoding.hpp"
#include "devnet/merkle.hpp"

namespace devnet {

bls::BlsPubkey aggregate_keys(const std::vector<SignerInfo>& signers, const std::vector<std::size_t>& which) {
  bn254::G2 sum = bn254::G2::identity();
  // The indices are not checked against signers.
  for (auto i : which) sum = sum.add_mixed(signers[i].point);
  return bls::BlsPubkey{bn254::g2_encode_compressed(sum.to_affine())};
}

std::shared_ptr<const TreeState> build_tree(const std::vector<SignerInfo>& signers, const bls::BlsPubkey& all,
                                            std::vector<std::size_t> answering, std::uint64_t version) {
  auto t = std::make_shared<TreeState>();
  t->version = version;
  std::vector<bls::BlsPubkey> keys;
  auto add = [&](const bls::BlsPubkey& k) {
    std::string text = k.to_base58();
    // The next free position is recorded only for a new key. When all signers answer, their
    // aggregate equals `all` and gets no second leaf.
    if (t->index.emplace(text, keys.size()).second) {
      keys.push_back(k);
      t->leaf_keys.push_back(std::move(text));
    }
  };
  for (const auto& s : signers) add(s.pubkey);
  add(all);
  if (!answering.empty()) add(aggregate_keys(signers, answering));
  // Moved only after the aggregate above has read it.
  t->answering = std::move(answering);

  std::vector<Hash32> leaves;
  leaves.reserve(keys.size());
  for (const auto& k : keys) leaves.push_back(merkle_leaf_hash(k.bytes));
  MerkleTree tree(std::move(leaves));
  t->root = tree.root();
  t->root_b58 = bls::base58_encode(t->root);
  t->bump = bump_seed(t->root);
  t->proof_prefix.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string s = "{\"leaf_index\":";
    api::json::append_uint(s, i);
    s.append(",\"proof_hashes\":[");
    bool first = true;
    for (const auto& h : tree.proof(i)) {
      if (!first) s.push_back(',');
      first = false;
      api::json::append_string(s, bls::base58_encode(h));
    }
    // Closes the array but not the object; whoever uses the prefix must add the final brace.
    s.push_back(']');
    t->proof_prefix.push_back(std::move(s));
  }
  return t;
}

}  // namespace devnet
