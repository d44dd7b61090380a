// The per-worker application: the route table and the shared handler data.
#pragma once

#include <memory>

#include "korvax/repository.hpp"
#include "service/admission.hpp"
#include "service/epoch_service.hpp"
#include "service/http_server.hpp"
#include "service/metrics.hpp"
#include "service/openapi.hpp"
#include "service/signing_loops.hpp"

namespace service {

// Shared by every worker's application.
struct SharedHandlerData {
  std::shared_ptr<const korvax::BlsSignatureRepository> repository;
  std::shared_ptr<const EpochService> epoch_service;
  // Counts every answer and serves /metrics; nullptr: nothing counted, /metrics answers 404.
  Metrics* metrics = nullptr;
  // Bounds the signing requests in progress; nullptr: no bound.
  std::shared_ptr<Admission> admission;
  // Where the signing requests are worked out, one loop per worker; nullptr: on the worker
  // that read them.
  SigningLoops* signing = nullptr;
};

// The answer to a signing request beyond the admission bound.
inline constexpr std::string_view kOverloaded =
    "Service overloaded: too many signing requests in progress; retry later";
inline constexpr std::uint32_t kOverloadedRetryAfterSeconds = 1;

class App final : public http::Application {
 public:
  explicit App(SharedHandlerData data);
  boost::asio::awaitable<http::Response> handle(const http::Request& request) override;
  // The two signing routes: they wait on the nodes.
  [[nodiscard]] bool cancel_when_client_leaves(const http::Request& request) const override;

 private:
  SharedHandlerData data_;
  SwaggerUi swagger_;
  boost::asio::any_io_executor signing_;  // empty: signing work on this worker
};

}  // namespace service
