#include "service/app.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "api/query.hpp"
#include "service/handlers/errors.hpp"
#include "service/handlers/health.hpp"
#include "service/handlers/merkle_root.hpp"
#include "service/handlers/ready.hpp"
#include "service/handlers/signature.hpp"

namespace service {

namespace {

enum class Route { Health, Ready, Metrics, IntentSignature, MerkleRoot, OpenApi, SwaggerUi, None };

// Paths match exactly, except the Swagger UI files below its prefix; every route answers GET
// only.
Route route_of(std::string_view path) {
  if (path == "/health") return Route::Health;
  if (path == "/ready") return Route::Ready;
  if (path == "/metrics") return Route::Metrics;
  if (path == "/intent-signature") return Route::IntentSignature;
  if (path == "/merkle-root-update-signature") return Route::MerkleRoot;
  if (path == kOpenApiPath) return Route::OpenApi;
  if (path.starts_with(kSwaggerPrefix)) return Route::SwaggerUi;
  return Route::None;
}

RouteLabel label_of(Route route) {
  switch (route) {
    case Route::Health: return RouteLabel::Health;
    case Route::Ready: return RouteLabel::Ready;
    case Route::Metrics: return RouteLabel::Metrics;
    case Route::IntentSignature: return RouteLabel::IntentSignature;
    case Route::MerkleRoot: return RouteLabel::MerkleRoot;
    case Route::OpenApi: return RouteLabel::OpenApi;
    case Route::SwaggerUi: return RouteLabel::SwaggerUi;
    case Route::None: break;
  }
  return RouteLabel::Other;
}

// `r`, or the answer never sent when the request was cancelled (its client left), so that
// it is counted as such. (No co_await in a conditional expression: g++ 12 miscompiles it.)
boost::asio::awaitable<http::Response> unless_left(http::Response r) {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) co_return handlers::kNotAnswered;
  co_return r;
}

http::Response overloaded() {
  auto r = handlers::error_response(503, std::string(kOverloaded));
  r.retry_after = kOverloadedRetryAfterSeconds;
  return r;
}

}  // namespace

bool App::cancel_when_client_leaves(const http::Request& request) const {
  const Route route = route_of(request.path);
  return request.method == http::Method::Get && (route == Route::IntentSignature || route == Route::MerkleRoot);
}

App::App(SharedHandlerData data) : data_(std::move(data)), swagger_(configure_swagger()) {
  // One loop per worker (the apps are made one per worker, in turn): a connection's requests
  // keep to one loop, with its kept-alive node connections.
  if (data_.signing) signing_ = data_.signing->next();
}

boost::asio::awaitable<http::Response> App::handle(const http::Request& request) {
  const auto start = std::chrono::steady_clock::now();
  Route route = route_of(request.path);
  if (route == Route::Metrics && data_.metrics == nullptr) route = Route::None;
  // Every answer passes here once, so that it is counted.
  auto done = [&](http::Response r) {
    if (data_.metrics) data_.metrics->on_request(label_of(route), r.status, std::chrono::steady_clock::now() - start);
    return r;
  };
  // Counted until this coroutine ends, however it ends: answered, cancelled or destroyed.
  const auto in_flight = data_.metrics ? data_.metrics->request_started(label_of(route)) : Metrics::InFlight{};
  // A signing answer as sent (or not, when its client left): a 200 is counted by its proof.
  auto sent = [&](const handlers::SigningAnswer& answer, http::Response r) {
    if (data_.metrics && r.status == 200) data_.metrics->on_signing_answer(label_of(route), answer.proof);
    return done(std::move(r));
  };
  if (route == Route::None) co_return done(http::Response::empty(404));
  if (request.method != http::Method::Get) {
    auto r = http::Response::empty(405);
    r.allow_get = true;
    co_return done(std::move(r));
  }
  switch (route) {
    case Route::Health:
      co_return done(handlers::health());
    case Route::Ready:
      co_return done(handlers::ready(data_.epoch_service->status(), std::chrono::steady_clock::now()));
    case Route::Metrics:
      co_return done(http::Response{200, kMetricsContentType, data_.metrics->scrape(), false, {}});
    case Route::IntentSignature: {
      auto query = api::decode_signature_query(request.query);
      if (!query) {
        co_return done(http::Response{400, "text/plain; charset=utf-8",
                                      "Query deserialize error: " + query.error(), false, {}});
      }
      std::optional<Admission::Ticket> ticket;
      if (data_.admission) {
        ticket = co_await data_.admission->enter();
        if (!ticket) co_return done(co_await unless_left(overloaded()));
      }
      auto work = handlers::get_signature(std::move(*query), *data_.repository, *data_.epoch_service);
      if (signing_) work = run_on(signing_, std::move(work));
      auto answer = co_await std::move(work);
      auto r = co_await unless_left(std::move(answer.response));
      co_return sent(answer, std::move(r));
    }
    case Route::MerkleRoot: {
      std::optional<Admission::Ticket> ticket;
      if (data_.admission) {
        ticket = co_await data_.admission->enter();
        if (!ticket) co_return done(co_await unless_left(overloaded()));
      }
      auto work = handlers::get_merkle_root(*data_.repository, *data_.epoch_service);
      if (signing_) work = run_on(signing_, std::move(work));
      auto answer = co_await std::move(work);
      auto r = co_await unless_left(std::move(answer.response));
      co_return sent(answer, std::move(r));
    }
    case Route::OpenApi:
      co_return done(swagger_.document());
    case Route::SwaggerUi:
      co_return done(swagger_.file(request.path.substr(kSwaggerPrefix.size())));
    case Route::None:
      break;
  }
  co_return done(http::Response::empty(404));
}

}  // namespace service
