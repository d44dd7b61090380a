/*
 * Builds the fixed JSON body on the first call and reuses it afterwards.
 */
#include "service/handlers/health.hpp"

#include "api/records.hpp"

namespace service::handlers {

http::Response health() {
  static const std::string body = api::to_json(api::HealthResponse{"ok", "signature-service"});
  return http::Response::json(body);
}

}  // namespace service::handlers
