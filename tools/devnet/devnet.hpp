// The simulated network: one configured node and N signer nodes, each a JSON-RPC 2.0 endpoint
// (HTTP/1.1, keep-alive) on its own 127.0.0.1 port, served by a few event-loop threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bls/types.hpp"
#include "bn254/g2.hpp"
#include "devnet/options.hpp"

namespace devnet {

inline constexpr std::string_view kApiVersion = "2.1.6";

struct SignerInfo {
  bn254::Scalar secret;
  bn254::G2Affine point;
  bls::BlsPubkey pubkey;
  std::string pubkey_b58;
  std::string identity_b58;
};

struct EpochInfo {
  std::uint64_t epoch = 0;
  std::uint64_t slot_index = 0;
  std::uint64_t slots_in_epoch = 0;
  std::uint64_t absolute_slot = 0;
  std::uint64_t block_height = 0;
  std::uint64_t transaction_count = 0;
};

class Devnet {
 public:
  // Derives every signer's key and applies the --fault options (which parse_args validated;
  // throws std::invalid_argument otherwise).
  explicit Devnet(Options options);
  ~Devnet();
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;

  // Binds and listens on every node's port; an error text on failure.
  std::optional<std::string> listen();
  // Starts the event-loop threads (after a successful listen).
  void start();
  // Stops the threads and closes every connection; idempotent.
  void stop();

  [[nodiscard]] std::uint16_t port() const;  // the configured node
  [[nodiscard]] std::uint16_t signer_port(std::size_t i) const;
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:<port>"
  [[nodiscard]] const std::vector<SignerInfo>& signers() const;
  [[nodiscard]] EpochInfo epoch_info() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace devnet
