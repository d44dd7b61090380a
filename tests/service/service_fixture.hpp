// Starts the built service binary on a free loopback port with a controlled environment.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness/net.hpp"
#include "harness/process.hpp"

namespace service_test {

using Env = std::map<std::string, std::string>;

// The node URL points at a closed loopback port so that nothing leaves the machine.
inline Env base_env(std::uint16_t port) {
  return {{"PORT", std::to_string(port)},
          {"KORVAX_RPC_URL", "http://127.0.0.1:9"},
          {"NO_COLOR", "1"}};
}

struct Running {
  std::uint16_t port = 0;
  std::unique_ptr<harness::TempDir> cwd;
  std::unique_ptr<harness::Process> process;
};

// Starts the service on a free port and waits until it accepts connections; a port taken
// before the service could bind it is replaced by another. In `env` values, "{port}" stands
// for the chosen port. A non-empty `wrapper` is a command that runs the binary (its last
// argument), e.g. {"/usr/bin/prlimit", "--nofile=64:64"}.
inline Running start_service(Env env = {}, std::vector<std::string> wrapper = {}) {
  Running r;
  std::string last_output;
  r.port = harness::start_on_free_port([&](std::uint16_t port) {
    auto full = base_env(port);
    for (auto [k, v] : env) {
      if (auto at = v.find("{port}"); at != std::string::npos) v.replace(at, 6, std::to_string(port));
      full[k] = v;
    }
    r.cwd = std::make_unique<harness::TempDir>();
    std::string binary = SIGNATURE_SERVICE_BIN;
    std::vector<std::string> args;
    if (!wrapper.empty()) {
      binary = wrapper.front();
      args.assign(wrapper.begin() + 1, wrapper.end());
      args.push_back(SIGNATURE_SERVICE_BIN);
    }
    r.process = std::make_unique<harness::Process>(binary, args, full, r.cwd->path());
    if (harness::wait_for_port(port, std::chrono::seconds(20), [&] { return r.process->running(); })) return true;
    last_output = "stdout: " + r.process->stdout_text() + "\nstderr: " + r.process->stderr_text();
    r.process.reset();
    return false;
  });
  EXPECT_NE(r.port, 0) << last_output;
  return r;
}

}  // namespace service_test
