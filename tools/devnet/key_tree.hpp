// The BLS merkle tree the network serves: every signer's key, the aggregate of all of them and
// the aggregate of the signers that take part in root rounds, each once, with every leaf's
// proof pre-rendered. A new tree (next version) replaces it when the answering set changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "devnet/crypto.hpp"
#include "devnet/devnet.hpp"

namespace devnet {

struct TreeState {
  std::uint64_t version = 0;
  std::vector<std::size_t> answering;  // signers taking part in root rounds
  std::vector<std::string> leaf_keys;  // Base58 key of each leaf
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> proof_prefix;  // {"leaf_index":i,"proof_hashes":[...]
  Hash32 root{};
  std::string root_b58;
  std::uint8_t bump = 0;
};

bls::BlsPubkey aggregate_keys(const std::vector<SignerInfo>& signers, const std::vector<std::size_t>& which);

// `all` is the aggregate of every signer's key.
std::shared_ptr<const TreeState> build_tree(const std::vector<SignerInfo>& signers, const bls::BlsPubkey& all,
                                            std::vector<std::size_t> answering, std::uint64_t version);

}  // namespace devnet
