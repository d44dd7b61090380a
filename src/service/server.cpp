#include "service/server.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "service/app.hpp"
#include "service/http_server.hpp"

namespace service {

namespace {
namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::server";
constexpr std::string_view kHost = "0.0.0.0";
}  // namespace

Server Server::create(std::shared_ptr<const Config> config) {
  Server s;
  s.config_ = std::move(config);
  // Two clients for the same URL, each with its own pool, ids and statistics: the first
  // serves the repository, the second the epoch service.
  korvax::KorvaxRpcClient repository_client(s.config_->rpc_url);
  s.repository_ = std::make_shared<const korvax::BlsSignatureRepository>(std::move(repository_client),
                                                                         s.config_->rpc_url);
  korvax::KorvaxRpcClient epoch_client(s.config_->rpc_url);
  s.epoch_service_ = std::make_shared<const EpochService>(
      std::move(epoch_client), std::make_shared<EpochCell>(), std::make_shared<NodeListCell>());
  return s;
}

asio::awaitable<boost::system::error_code> Server::run() {
  auto executor = co_await asio::this_coro::executor;

  // The pollers start and the initial fetches finish before the port opens.
  co_await epoch_service_->start();

  const auto port = config_->port;
  LOG_INFO(kTarget, "Starting signature service on http://{}:{}", kHost, port);
  LOG_INFO(kTarget, "Swagger UI available at http://localhost:{}/swagger-ui/", port);

  // Handled from here on, before the port opens: until now a signal keeps its default action,
  // so a stop asked for while the initial fetches wait on a slow node ends the process at once.
  asio::signal_set signals(executor, SIGTERM, SIGINT, SIGQUIT);

  SharedHandlerData data{repository_, epoch_service_};
  http::HttpServer server(http::Settings{}, [data] { return std::make_unique<App>(data); });
  if (auto ec = server.bind(kHost, port)) co_return ec;
  server.start();

  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
  auto [ec, signal] = co_await signals.async_wait(no_throw);
  if (!ec && signal == SIGTERM) {
    LOG_INFO(kTarget, "SIGTERM received; starting graceful shutdown");
    std::atomic<bool> force{false};
    // A later SIGINT or SIGQUIT cuts the drain short.
    signals.async_wait([&force](boost::system::error_code e, int) {
      if (!e) force = true;
    });
    co_await server.stop_graceful(force);
    signals.cancel();
  } else {
    LOG_INFO(kTarget, "signal {} received; stopping", signal);
    server.stop_now();
  }
  co_return boost::system::error_code{};
}

}  // namespace service
