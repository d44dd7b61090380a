#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "service/config.hpp"
#include "service/dotenv.hpp"
#include "service/server.hpp"
#include "service/version.hpp"

// jemalloc's settings (MALLOC_CONF overrides them): a background thread gives freed pages back
// to the system within a few seconds even when the process has gone quiet, so that the memory
// of a burst of requests does not stay resident. Without jemalloc (sanitized builds) unused.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's
const char* malloc_conf = "background_thread:true,dirty_decay_ms:5000";
}

namespace {

constexpr std::string_view kUsage =
    R"(Usage: signature-service [--help | --version]

Serves aggregated BLS signatures (BN254) of the korvax network's signer nodes over HTTP.
Settings come from the environment only; a .env file in the working directory (or the nearest
parent directory that has one) is loaded first and never overrides a variable already set.

Environment:
  KORVAX_RPC_URL        JSON-RPC URL of the configured node
                        (default https://api.mainnet.korvax.network)
  PORT                  HTTP port on 0.0.0.0 (default 8080)
  NODE_CALL_TIMEOUT_MS  time limit of one call to a signer node, in milliseconds
                        (default 30000)
  MAX_REQUESTS_IN_FLIGHT  signing requests worked on at once (default: sized from
                        the descriptor limit and the number of signers)
  LOG_LEVEL             log filter, e.g. "info" or "warn,signature_service::server=debug"
                        (default: errors only)
  LOG_FORMAT            "text" (default) or "json": one JSON object per line
  NO_COLOR              any non-empty value turns colours off in the text log

Options:
  --help                print this text and exit
  --version             print the version and exit
)";

// Every node call holds a socket: use all the descriptors the hard limit allows.
void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the soft limit as it was
  }
}

int start_up_error(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg != "--help" && arg != "--version") {
        std::fprintf(stderr, "Error: unexpected argument '%s'\n\n%.*s", argv[i], static_cast<int>(kUsage.size()),
                     kUsage.data());
        return 2;
      }
    }
    if (std::string_view(argv[1]) == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    } else {
      std::printf("signature-service %.*s (%.*s)\n", static_cast<int>(service::kVersion.size()),
                  service::kVersion.data(), static_cast<int>(service::kGitDescription.size()),
                  service::kGitDescription.data());
    }
    return 0;
  }

  // Peers that hang up must never kill the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  raise_fd_limit();

  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  if (!cwd_error) service::load_dotenv(cwd);
  if (auto error = logging::init_from_env()) return start_up_error(*error);
  auto loaded = service::Config::from_env();
  if (!loaded) return start_up_error(loaded.error());
  auto config = std::make_shared<const service::Config>(std::move(*loaded));
  auto server = service::Server::create(config);

  boost::asio::io_context ioc{1};
  std::optional<boost::system::error_code> outcome;
  boost::asio::co_spawn(ioc, server.run(),
                        [&](std::exception_ptr e, boost::system::error_code ec) {
                          if (e) {
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              std::fprintf(stderr, "Error: %s\n", ex.what());
                            }
                            outcome = boost::asio::error::fault;
                          } else {
                            outcome = ec;
                          }
                          ioc.stop();  // background tasks are abandoned
                        });
  ioc.run();
  if (outcome && *outcome) {
    if (*outcome != boost::asio::error::fault)
      std::fprintf(stderr, "Error: %s\n", outcome->message().c_str());
    return 1;
  }
  return 0;
}
