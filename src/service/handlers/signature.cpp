/*
 * Answers an intent-signature request in two steps: collect and aggregate the nodes' signatures
 * for the account, then ask for a merkle proof of the resulting aggregate key. The first step is
 * required, and its failure is a 500. The second is optional: if it fails, the signature is still
 * sent, without a proof. A cancellation in either step ends the handling with the unsent answer.
 */
#include "service/handlers/signature.hpp"

#include "bls/base58.hpp"
#include "log/log.hpp"
#include "service/handlers/errors.hpp"

namespace service::handlers {

namespace {
constexpr std::string_view kTarget = "signature_service::handlers::signature";
}

boost::asio::awaitable<SigningAnswer> get_signature(api::SignatureQueryParams query,
                                                     const korvax::BlsSignatureRepository& repository,
                                                     const EpochService& epoch_service) {
  auto epoch = epoch_service.get_current_epoch();
  if (!epoch) {
    LOG_ERROR(kTarget, "{}", kEpochUnavailableLog);
    co_return error_response(500, std::string(kEpochUnavailable));
  }
  // Refused before any node is asked.
  auto account = bls::Pubkey::from_base58(query.request_pda);
  if (!account) co_return error_response(400, std::string(kInvalidRequestPda));

  // One copy serves both rounds, so a poll that replaces the list between them cannot make them
  // use different nodes.
  const auto nodes = epoch_service.get_cluster_nodes_url();
  auto signatures = co_await repository.get_request_signatures_from_vantors_for_execution(
      nodes, *account, query.request_type);
  if (!signatures) {
    if (signatures.error().kind() == korvax::KorvaxError::Kind::Cancelled) co_return kNotAnswered;
    auto text = "Failed to get signatures: " + signatures.error().to_string();
    LOG_ERROR(kTarget, "{}", text);
    co_return error_response(500, std::move(text));
  }
  const auto& agg = signatures->aggregates;

  std::optional<api::BlsMerkleProofResponse> proof;
  // The proof is for the key aggregated above, so this call cannot run alongside the first one.
  if (auto p = co_await repository.get_bls_merkle_proof(nodes, agg.pubkey)) {
    proof = std::move(*p);
  } else if (p.error().kind() == korvax::KorvaxError::Kind::Cancelled) {
    co_return kNotAnswered;
  } else {
    LOG_WARN(kTarget, "Failed to get merkle proof: {}", p.error().to_string());
  }

  // Noted before proof is moved into the body; SigningAnswer carries it so that 200s with and
  // without a proof can be told apart.
  const bool with_proof = proof.has_value();
  api::SignatureResponse body{agg.signature.to_base58(),
                              agg.pubkey.to_base58(),
                              signatures->bump,
                              std::move(proof),
                              epoch,
                              bls::base58_encode(agg.expanded_pubkey),
                              bls::base58_encode(agg.expanded_signature)};
  co_return SigningAnswer(http::Response::json(api::to_json(body)), with_proof);
}

}  // namespace service::handlers
