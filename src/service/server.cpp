#include "service/server.hpp"

#include <systemd/sd-daemon.h>

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "log/log.hpp"
#include "service/app.hpp"
#include "service/http_server.hpp"
#include "service/metrics.hpp"
#include "service/signing_loops.hpp"
#include "service/version.hpp"

namespace service {

namespace {
namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::server";
constexpr std::string_view kHost = "0.0.0.0";
// The pollers make one call at a time each; the node list reply is capped at 8 MiB.
constexpr std::size_t kPollerCallsInFlight = 4;
constexpr std::size_t kPollerReplyBytes = std::size_t{64} * 1024 * 1024;

// Tells systemd's readiness protocol (Type=notify) a state; without NOTIFY_SOCKET nothing
// is sent.
void notify(const char* state) { sd_notify(0, state); }
}  // namespace

Metrics& process_metrics() {
  // Reported to from every thread until the process ends, so never destroyed.
  static Metrics* const metrics = new Metrics(kVersion, kGitDescription);
  return *metrics;
}

Server Server::create(std::shared_ptr<const Config> config) {
  Server s;
  s.config_ = std::move(config);
  Metrics& metrics = process_metrics();
  // The metrics are never destroyed: the observers' pointers own nothing.
  const std::shared_ptr<Metrics> observer(std::shared_ptr<Metrics>{}, &metrics);
  s.context_.calls = observer;
  s.context_.flows = observer;
  // Two clients for the same URL, each with its own pool, ids and statistics: the first
  // serves the repository, the second the epoch service.
  rpc::HttpClientOptions repository_transport;
  repository_transport.transport = s.context_.http;
  korvax::KorvaxRpcClient repository_client(s.config_->rpc_url, std::move(repository_transport),
                                            rpc::RateLimitPolicy::PerAttempt, s.context_.calls);
  s.repository_ = std::make_shared<const korvax::BlsSignatureRepository>(
      std::move(repository_client), s.config_->rpc_url, s.config_->node_call_timeout, s.context_);
  // The pollers' calls have slots, connections and reply bytes of their own: they never wait
  // behind signer calls, however many requests are in progress.
  http_client::HttpClientOptions poller_transport;
  poller_transport.limits = std::make_shared<http_client::TransportLimits>(http_client::TransportLimits::Bounds{
      kPollerCallsInFlight, kPollerReplyBytes});
  poller_transport.transport = s.context_.http;
  korvax::KorvaxRpcClient epoch_client(s.config_->rpc_url, std::move(poller_transport),
                                       rpc::RateLimitPolicy::PerAttempt, s.context_.calls);
  // After every successful node-list update: departed nodes lose their clients (and so their
  // connections) and their metric series.
  auto on_node_list = [&metrics, repository = s.repository_](const std::vector<std::string>& nodes) {
    repository->retain_nodes(nodes);
    metrics.retain_signers(nodes);
  };
  s.epoch_service_ = std::make_shared<const EpochService>(std::move(epoch_client), std::make_shared<EpochCell>(),
                                                          std::make_shared<NodeListCell>(), on_node_list);
  metrics.set_poller_source([epoch = std::weak_ptr<const EpochService>(s.epoch_service_)] {
    auto e = epoch.lock();
    return e ? e->status() : PollerStatus{};
  });
  AdmissionSettings admission;
  admission.fixed_limit = s.config_->max_requests_in_flight;
  s.admission_ = std::make_shared<Admission>(
      admission, s.context_.http->bounds().calls_in_flight,
      [epoch = std::weak_ptr<const EpochService>(s.epoch_service_)] {
        auto e = epoch.lock();
        return e ? e->node_count() : 0;
      });
  metrics.set_admission_source([admission = std::weak_ptr<const Admission>(s.admission_)] {
    auto a = admission.lock();
    return a ? a->status() : AdmissionStatus{};
  });
  metrics.set_transport_source([http = s.context_.http, keys = s.context_.keys] {
    return TransportStatus{http->connection_stats(), keys->stats()};
  });
  s.metrics_ = &metrics;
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

  // Destroyed explicitly once the HTTP workers are stopped, before the server is: a request
  // worked out there holds its session's coroutine, which belongs to a worker.
  SigningLoops signing(http::usable_cpus());
  SharedHandlerData data{repository_, epoch_service_, metrics_, admission_, &signing};
  http::Settings settings;
  // Out of descriptors, kept-alive node connections are the ones to give up first.
  settings.on_descriptors_exhausted = [] { http_client::shed_idle_connections(); };
  settings.access_log = config_->access_log;
  http::HttpServer server(std::move(settings), [data] { return std::make_unique<App>(data); });
  if (auto ec = server.bind(kHost, port)) co_return ec;
  signing.start();
  server.start();
  notify("READY=1");

  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
  auto [ec, signal] = co_await signals.async_wait(no_throw);
  notify("STOPPING=1");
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
  signing.stop();
  co_return boost::system::error_code{};
}

}  // namespace service
