#include "service/handlers/signature.hpp"

#include "log/log.hpp"
#include "service/handlers/errors.hpp"

namespace service::handlers {

namespace {
constexpr std::string_view kTarget = "signature_service::handlers::signature";
}

boost::asio::awaitable<http::Response> get_signature(api::SignatureQueryParams query,
                                                     const EpochService& epoch_service) {
  (void)query;
  auto epoch = epoch_service.get_current_epoch();
  if (!epoch) {
    LOG_ERROR(kTarget, "{}", kEpochUnavailableLog);
    co_return error_response(500, std::string(kEpochUnavailable));
  }
  // Signature collection needs the node client and the repository, which this build lacks.
  co_return error_response(500, std::string(kEpochUnavailable));
}

}  // namespace service::handlers
