#include "service/handlers/merkle_root.hpp"

#include "log/log.hpp"
#include "service/handlers/errors.hpp"

namespace service::handlers {

namespace {
constexpr std::string_view kTarget = "signature_service::handlers::merkle_root";
}

boost::asio::awaitable<http::Response> get_merkle_root(const EpochService& epoch_service) {
  auto epoch = epoch_service.get_current_epoch();
  if (!epoch) {
    LOG_ERROR(kTarget, "{}", kEpochUnavailableLog);
    co_return error_response(500, std::string(kEpochUnavailable));
  }
  // The merkle-root state needs the repository, which this build lacks.
  co_return error_response(500, std::string(kEpochUnavailable));
}

}  // namespace service::handlers
