// Command line of korvax-devnet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devnet {

inline constexpr std::size_t kMaxSigners = 10'000;

struct Options {
  std::size_t signers = 4;
  std::uint16_t port = 0;  // configured node; signers on the following ports; 0: any free ports
  std::uint64_t seed = 1;
  std::optional<std::size_t> quorum;  // default: default_quorum(signers)
  double epoch_seconds = 60;
  std::uint64_t start_epoch = 1000;
  bool pin_epoch = false;  // --epoch: start_epoch never advances
  std::size_t threads = 2;
  std::size_t cache_size = 1024;  // signatures remembered per signer
  bool close_after_reply = false;  // every node closes each connection after its reply
  std::vector<std::pair<std::string, std::string>> faults;  // (target, settings text), in order

  [[nodiscard]] std::size_t effective_quorum() const;
};

// More than two thirds of the signers.
std::size_t default_quorum(std::size_t signers) noexcept;

struct ParsedArgs {
  enum class Outcome { Run, Help, Error } outcome = Outcome::Run;
  Options options;
  std::string error;  // Outcome::Error
};

// args excludes the program name. Validates ranges and fault settings.
ParsedArgs parse_args(const std::vector<std::string>& args);

std::string_view usage_text() noexcept;

}  // namespace devnet
