/*
 * Declares the intent-signature handler and the text of its 400 answer. The handler is a coroutine
 * that takes the repository and epoch service by reference, so both must outlive the awaited call.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/records.hpp"
#include "korvax/repository.hpp"
#include "service/epoch_service.hpp"
#include "service/handlers/signing_answer.hpp"
#include "service/http_server.hpp"

namespace service::handlers {

// Sent when request_pda does not decode to an address.
inline constexpr std::string_view kInvalidRequestPda =
    "Invalid request_pda: expected the Base58 text of a 32-byte address";

// GET /intent-signature with its decoded query.
boost::asio::awaitable<SigningAnswer> get_signature(api::SignatureQueryParams query,
                                                     const korvax::BlsSignatureRepository& repository,
                                                     const EpochService& epoch_service);

}  // namespace service::handlers
