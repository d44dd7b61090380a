// The service process: assembles the long-lived objects, starts them, announces the listen
// address and serves HTTP until a signal stops it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "korvax/context.hpp"
#include "korvax/repository.hpp"
#include "service/admission.hpp"
#include "service/config.hpp"
#include "service/epoch_service.hpp"
#include "service/metrics.hpp"

namespace service {

// The process-wide metrics, created on first use and never destroyed.
Metrics& process_metrics();

class Server {
 public:
  // Builds every long-lived object and installs the metrics observers; no network I/O.
  static Server create(std::shared_ptr<const Config> config);

  // Runs on the main thread's event loop until a signal stops the HTTP server (success) or
  // the bind fails (its error). SIGTERM is graceful; SIGINT and SIGQUIT stop at once. With
  // NOTIFY_SOCKET set, systemd is sent READY=1 once the port is bound and accepting, and
  // STOPPING=1 when a stop begins.
  boost::asio::awaitable<boost::system::error_code> run();

 private:
  Server() = default;
  std::shared_ptr<const Config> config_;
  korvax::TransportContext context_;  // shared by the node clients, the pollers' client and the repository
  std::shared_ptr<const korvax::BlsSignatureRepository> repository_;
  std::shared_ptr<const EpochService> epoch_service_;
  std::shared_ptr<Admission> admission_;
  Metrics* metrics_ = nullptr;
};

}  // namespace service
