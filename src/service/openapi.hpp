// The service's OpenAPI 3.0.3 document, assembled from the same record descriptions that
// write the JSON bodies, and the embedded Swagger UI that loads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "service/http_server.hpp"

namespace service {

inline constexpr std::string_view kOpenApiPath = "/api-docs/openapi.json";
inline constexpr std::string_view kSwaggerPrefix = "/swagger-ui/";

// The whole document with members in their fixed order.
boost::json::object openapi_document();

// Compact JSON; integral floating-point numbers keep one decimal ("minimum":0.0).
std::string serialize_document(const boost::json::value& v);

// The schema of one described record (e.g. api::SignatureResponse), for checks in tests.
boost::json::object record_schema_by_name(std::string_view name);

// The Swagger UI and the document it shows. Built once per worker; the worker's application
// owns it, so the views it hands out live as long as the worker.
class SwaggerUi {
 public:
  SwaggerUi();
  // GET kOpenApiPath.
  [[nodiscard]] http::Response document() const;
  // GET kSwaggerPrefix + rest: the file, or 404 with an empty body.
  [[nodiscard]] http::Response file(std::string_view rest) const;

 private:
  std::string document_;
  std::string initializer_;
};

// configure_swagger: the UI bound to kSwaggerPrefix and carrying the document at kOpenApiPath.
SwaggerUi configure_swagger();

}  // namespace service
