/*
 * Looks up embedded Swagger UI files by exact name, picks their content type and builds the script
 * that starts the UI.
 */
#include "service/swagger_assets.hpp"

#include <utility>

namespace service {

std::optional<std::string_view> find_swagger_asset(std::string_view name) {
  for (std::size_t i = 0; i < embedded::kSwaggerAssetCount; ++i) {
    const auto& a = embedded::kSwaggerAssets[i];
    // The view points into the embedded data and copies nothing.
    if (a.name == name) return std::string_view(a.begin, static_cast<std::size_t>(a.end - a.begin));
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  // The first matching suffix wins and case counts: "swagger-ui.css.map" is JSON by its ".map",
  // while "A.PNG" gets the fallback type.
  for (auto [ext, type] : kTypes) {
    if (name.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

std::string swagger_initializer(std::string_view url) {
  std::string js = "window.onload = function() {\n  window.ui = SwaggerUIBundle({\n    url: \"";
  // Goes between the double quotes as it is, so `url` must hold no quote, backslash or line break.
  js.append(url);
  js.append(
      "\",\n"
      "    dom_id: '#swagger-ui',\n"
      "    deepLinking: true,\n"
      "    presets: [\n"
      "      SwaggerUIBundle.presets.apis,\n"
      "      SwaggerUIStandalonePreset\n"
      "    ],\n"
      "    plugins: [\n"
      "      SwaggerUIBundle.plugins.DownloadUrl\n"
      "    ],\n"
      "    layout: \"StandaloneLayout\"\n"
      "  });\n"
      "};\n");
  return js;
}

}  // namespace service
