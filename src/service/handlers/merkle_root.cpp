/*
 * Answers a merkle-root request by combining the cached epoch and node list with a signing round
 * run through the repository. Without an epoch it returns a 500 before asking the repository; a
 * failed round is also a 500, with the error text logged and sent. On success the hashes and
 * expanded keys are encoded as Base58 and put in the JSON body.
 */
#include "service/handlers/merkle_root.hpp"

#include "bls/base58.hpp"
#include "log/log.hpp"
#include "service/handlers/errors.hpp"

namespace service::handlers {

namespace {
constexpr std::string_view kTarget = "signature_service::handlers::merkle_root";
}

boost::asio::awaitable<SigningAnswer> get_merkle_root(const korvax::BlsSignatureRepository& repository,
                                                       const EpochService& epoch_service) {
  // Copied once, so the epoch sent to the repository and the one in the body agree even if a poll
  // changes it meanwhile.
  auto epoch = epoch_service.get_current_epoch();
  if (!epoch) {
    LOG_ERROR(kTarget, "{}", kEpochUnavailableLog);
    co_return error_response(500, std::string(kEpochUnavailable));
  }
  auto nodes = epoch_service.get_cluster_nodes_url();
  auto state = co_await repository.get_merkle_root_state(*epoch, nodes);
  if (!state) {
    // Checked before the error text is built, so a client that left does not produce an error
    // line.
    if (state.error().kind() == korvax::KorvaxError::Kind::Cancelled) co_return kNotAnswered;
    auto text = "Failed to get merkle root state: " + state.error().to_string();
    LOG_ERROR(kTarget, "{}", text);
    co_return error_response(500, std::move(text));
  }
  std::vector<std::string> hashes;
  hashes.reserve(state->proof_hashes.size());
  for (const auto& h : state->proof_hashes) hashes.push_back(bls::base58_encode(h));
  const auto& agg = state->aggregates;
  // Filled by position: the values must keep the order of the response's fields.
  api::MerkleRootResponse body{*epoch,
                               bls::base58_encode(state->merkle_root),
                               static_cast<std::uint32_t>(state->leaf_index),  // low 32 bits
                               std::move(hashes),
                               agg.pubkey.to_base58(),
                               agg.signature.to_base58(),
                               state->bump,
                               bls::base58_encode(agg.expanded_pubkey),
                               bls::base58_encode(agg.expanded_signature)};
  // The proof round's failure is a 500: a 200 always carries the key's proof.
  co_return SigningAnswer(http::Response::json(api::to_json(body)), true);
}

}  // namespace service::handlers
