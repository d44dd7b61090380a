#include "service/app.hpp"

#include "api/query.hpp"
#include "service/handlers/health.hpp"
#include "service/handlers/merkle_root.hpp"
#include "service/handlers/signature.hpp"

namespace service {

namespace {

enum class Route { Health, IntentSignature, MerkleRoot, OpenApi, SwaggerUi, None };

// Paths match exactly, except the Swagger UI files below its prefix; every route answers GET
// only.
Route route_of(std::string_view path) {
  if (path == "/health") return Route::Health;
  if (path == "/intent-signature") return Route::IntentSignature;
  if (path == "/merkle-root-update-signature") return Route::MerkleRoot;
  if (path == kOpenApiPath) return Route::OpenApi;
  if (path.starts_with(kSwaggerPrefix)) return Route::SwaggerUi;
  return Route::None;
}

}  // namespace

App::App(SharedHandlerData data) : data_(std::move(data)), swagger_(configure_swagger()) {}

boost::asio::awaitable<http::Response> App::handle(const http::Request& request) {
  Route route = route_of(request.path);
  if (route == Route::None) co_return http::Response::empty(404);
  if (request.method != http::Method::Get) {
    auto r = http::Response::empty(405);
    r.allow_get = true;
    co_return r;
  }
  switch (route) {
    case Route::Health:
      co_return handlers::health();
    case Route::IntentSignature: {
      auto query = api::decode_signature_query(request.query);
      if (!query) {
        co_return http::Response{400, "text/plain; charset=utf-8",
                                 "Query deserialize error: " + query.error(), false, {}};
      }
      co_return co_await handlers::get_signature(std::move(*query), *data_.repository,
                                                 *data_.epoch_service);
    }
    case Route::MerkleRoot:
      co_return co_await handlers::get_merkle_root(*data_.repository, *data_.epoch_service);
    case Route::OpenApi:
      co_return swagger_.document();
    case Route::SwaggerUi:
      co_return swagger_.file(request.path.substr(kSwaggerPrefix.size()));
    case Route::None:
      break;
  }
  co_return http::Response::empty(404);
}

}  // namespace service
