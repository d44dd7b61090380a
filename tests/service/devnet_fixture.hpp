// korvax-devnet as a child process, for tests that need nodes that answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/process.hpp"

namespace service_test {

// A request account (Base58 of 32 bytes) that every signer signs for.
inline constexpr const char* kAccount = "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi";

struct Devnet {
  harness::TempDir dir;
  std::unique_ptr<harness::Process> process;
  std::string url;  // of the configured node

  // Free ports for every node; the epoch is pinned. `extra`: more options (e.g. --fault ...).
  explicit Devnet(int signers, std::uint64_t epoch = 777, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--signers", std::to_string(signers), "--port", "0",
                                  "--epoch",   std::to_string(epoch),   "--threads", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<harness::Process>(KORVAX_DEVNET_BIN, args, std::map<std::string, std::string>{},
                                                 dir.path());
    if (!process->wait_for_output("\n", std::chrono::seconds(60))) {
      ADD_FAILURE() << "devnet did not start: " << process->stderr_text();
      return;
    }
    const auto out = process->stdout_text();
    const auto at = out.find("ready ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no ready line: " << out;
      return;
    }
    url = out.substr(at + 6, out.find('\n', at) - at - 6);
  }
};

}  // namespace service_test
