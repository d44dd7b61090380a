// korvax-devnet: a simulated korvax network on loopback (see README.md beside this file).
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "devnet/devnet.hpp"
#include "devnet/faults.hpp"
#include "devnet/options.hpp"

namespace {

// Every node is a listening socket and every call a connection: take all descriptors allowed.
void raise_descriptor_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = devnet::parse_args(args);
  if (parsed.outcome == devnet::ParsedArgs::Outcome::Help) {
    std::cout << devnet::usage_text() << std::flush;
    return 0;
  }
  if (parsed.outcome == devnet::ParsedArgs::Outcome::Error) {
    std::cerr << "korvax-devnet: " << parsed.error << "\nTry 'korvax-devnet --help' for more information.\n";
    return 2;
  }
  const auto& opts = parsed.options;

  // Signals are taken by sigwait below; the event-loop threads inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A launcher may have left them ignored (background jobs of a script): sigwait needs them live.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();

  devnet::Devnet net(opts);
  if (auto err = net.listen()) {
    std::cerr << "korvax-devnet: " << *err << "\n";
    return 1;
  }
  net.start();

  const auto info = net.epoch_info();
  std::cerr << "korvax-devnet: configured node " << net.url() << ", " << opts.signers << " signer node"
            << (opts.signers == 1 ? "" : "s") << " (http://127.0.0.1:" << net.signer_port(0);
  if (opts.signers > 1) std::cerr << " .. " << net.signer_port(opts.signers - 1);
  std::cerr << "), seed " << opts.seed << ", quorum " << opts.effective_quorum() << ", epoch " << info.epoch
            << (opts.pin_epoch ? " (pinned)" : ", advancing every " + devnet::format_number(opts.epoch_seconds) + " s") << "\n";
  std::cout << "ready " << net.url() << "\n" << std::flush;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cerr << "korvax-devnet: stopping on signal " << sig << "\n";
  net.stop();
  return 0;
}
