#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  ACCESS_LOG            "1": one INFO line per answered request under the target
                        signature_service::access (default: off)

A setting that is ignored, or that can never work, is reported on standard error at start
whatever the log filter, and in the log.
Signals: SIGTERM drains requests in progress and stops; SIGINT and SIGQUIT stop at once;
SIGHUP is ignored (settings are read at start only).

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

// Settings are read once at start: a reload signal changes nothing, so it is only noted.
boost::asio::awaitable<void> ignore_hangups(boost::asio::signal_set& hangups) {
  for (;;) {
    auto [ec, signal] = co_await hangups.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    LOG_INFO("signature_service::server", "SIGHUP received; ignored: settings are read at start only, restart to apply new ones");
  }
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
  // Until its handler is installed below, a SIGHUP (a closed terminal, a reload) changes nothing.
  std::signal(SIGHUP, SIG_IGN);
  raise_fd_limit();

  // Each ignored setting goes to standard error now, whatever the filter (which may itself be
  // the setting ignored), and to the log once it is installed.
  using logging::Level;
  const auto tell = [](Level level, const std::string& text) {
    logging::write_stderr(level, service::kConfigTarget, text);
  };
  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  std::vector<std::string> dotenv_warnings;
  if (!cwd_error) service::load_dotenv(cwd, &dotenv_warnings);
  for (const auto& w : dotenv_warnings) tell(Level::Warn, w);

  std::vector<std::string> skipped;
  const char* access = std::getenv("ACCESS_LOG");
  const bool access_log = access && std::string_view(access) == "1";
  // The access lines are INFO: ACCESS_LOG=1 admits them unless LOG_LEVEL says otherwise.
  if (auto error = logging::init_from_env(&skipped, access_log ? "signature_service::access=info" : ""))
    return start_up_error(*error);
  for (const auto& w : dotenv_warnings) LOG_WARN(service::kConfigTarget, "{}", w);
  for (const auto& entry : skipped) {
    const auto text = "LOG_LEVEL entry \"" + entry +
                      "\" is neither a level (off, error, warn, info, debug, trace) nor target=level; skipped";
    tell(Level::Warn, text);
    LOG_WARN(service::kConfigTarget, "{}", text);
  }
  std::vector<service::SettingNotice> notices;
  auto loaded = service::Config::from_env(&notices);
  for (const auto& n : notices) {
    tell(n.level, n.text);
    LOG_EVENT(n.level, service::kConfigTarget, "{}", n.text);
  }
  if (!loaded) return start_up_error(loaded.error());
  auto config = std::make_shared<const service::Config>(std::move(*loaded));
  auto server = service::Server::create(config);

  boost::asio::io_context ioc{1};
  boost::asio::signal_set hangups(ioc, SIGHUP);
  boost::asio::co_spawn(ioc, ignore_hangups(hangups), boost::asio::detached);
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
