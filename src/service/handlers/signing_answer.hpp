#pragma once

#include <utility>

#include "service/http_server.hpp"

namespace service::handlers {

// A signing route's answer, with what the App counts of it once the answer is sent: for a
// 200, whether it carries the aggregate key's merkle proof (without one, a caller cannot use
// the answer on chain).
struct SigningAnswer {
  SigningAnswer() = default;
  // Errors and answers not sent carry no proof.
  SigningAnswer(http::Response r, bool with_proof = false)  // NOLINT(google-explicit-constructor)
      : response(std::move(r)), proof(with_proof) {}

  http::Response response;
  bool proof = false;
};

}  // namespace service::handlers
