#include "service/app.hpp"

#include "api/query.hpp"
#include "service/handlers/health.hpp"
#include "service/handlers/merkle_root.hpp"
#include "service/handlers/signature.hpp"

namespace service {

namespace {

enum class Route { Health, IntentSignature, MerkleRoot, None };

// Paths match exactly; every route answers GET only.
Route route_of(std::string_view path) {
  if (path == "/health") return Route::Health;
  if (path == "/intent-signature") return Route::IntentSignature;
  if (path == "/merkle-root-update-signature") return Route::MerkleRoot;
  return Route::None;
}

}  // namespace

App::App(SharedHandlerData data) : data_(std::move(data)) {}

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
                                 "Query deserialize error: " + query.error(), false};
      }
      co_return co_await handlers::get_signature(std::move(*query), *data_.epoch_service);
    }
    case Route::MerkleRoot:
      co_return co_await handlers::get_merkle_root(*data_.epoch_service);
    case Route::None:
      break;
  }
  co_return http::Response::empty(404);
}

}  // namespace service
