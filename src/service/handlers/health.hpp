#pragma once

#include "service/http_server.hpp"

namespace service::handlers {

// 200 {"status":"ok","service":"signature-service"}; touches no shared state.
http::Response health();

}  // namespace service::handlers
