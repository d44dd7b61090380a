#pragma once

#include <boost/asio/awaitable.hpp>

#include "korvax/repository.hpp"
#include "service/epoch_service.hpp"
#include "service/handlers/signing_answer.hpp"
#include "service/http_server.hpp"

namespace service::handlers {

// GET /merkle-root-update-signature.
boost::asio::awaitable<SigningAnswer> get_merkle_root(const korvax::BlsSignatureRepository& repository,
                                                       const EpochService& epoch_service);

}  // namespace service::handlers
