// The Swagger UI files embedded in the binary at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace service {

namespace embedded {
// One embedded file; the table is generated at build time from the swagger-ui-dist package.
struct Asset {
  std::string_view name;
  const char* begin;
  const char* end;
};
extern const Asset kSwaggerAssets[];
extern const std::size_t kSwaggerAssetCount;
}  // namespace embedded

// The embedded file of that name (relative to the distribution's root), if it exists.
std::optional<std::string_view> find_swagger_asset(std::string_view name);

// Content type from the file name's extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view name);

// swagger-initializer.js: loads the single document `url` with the standalone layout into
// "#swagger-ui", deep linking on.
std::string swagger_initializer(std::string_view url);

}  // namespace service
