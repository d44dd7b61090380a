#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"
#include "service/config.hpp"
#include "service/dotenv.hpp"
#include "service/server.hpp"

int main() {
  // Peers that hang up must never kill the process; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  if (!cwd_error) service::load_dotenv(cwd);
  logging::init_from_env();
  auto config = std::make_shared<const service::Config>(service::Config::from_env());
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
