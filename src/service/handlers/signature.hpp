#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/records.hpp"
#include "service/epoch_service.hpp"
#include "service/http_server.hpp"

namespace service::handlers {

// GET /intent-signature with its decoded query.
boost::asio::awaitable<http::Response> get_signature(api::SignatureQueryParams query,
                                                     const EpochService& epoch_service);

}  // namespace service::handlers
