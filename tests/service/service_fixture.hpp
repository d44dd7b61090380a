// Starts the built service binary on a free loopback port with a controlled environment.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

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

// Starts the service and waits until it accepts connections.
inline Running start_service(Env env = {}, std::uint16_t port = 0) {
  Running r;
  r.port = port ? port : harness::free_port();
  auto full = base_env(r.port);
  for (auto& [k, v] : env) full[k] = v;
  r.cwd = std::make_unique<harness::TempDir>();
  r.process = std::make_unique<harness::Process>(SIGNATURE_SERVICE_BIN, std::vector<std::string>{},
                                                 full, r.cwd->path());
  EXPECT_TRUE(harness::wait_for_port(r.port, std::chrono::seconds(20)))
      << "stdout: " << r.process->stdout_text() << "\nstderr: " << r.process->stderr_text();
  return r;
}

}  // namespace service_test
