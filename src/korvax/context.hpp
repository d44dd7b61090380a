// What the node clients, the pollers' client and the repository of one service share, made once
// by the service's assembly and passed down; tests make their own. Copies share.
// Threading: every member may be used from any thread.
#pragma once

#include <memory>

#include "bls/key_cache.hpp"
#include "http/transport.hpp"
#include "korvax/observer.hpp"
#include "rpc/observer.hpp"

namespace korvax {

struct TransportContext {
  // Call slots, reply bytes and idle bound of the clients without limits of their own, the
  // connection counts and the TLS context.
  std::shared_ptr<http_client::Transport> http =
      std::make_shared<http_client::Transport>(http_client::Transport::from_descriptor_limit());
  // Verified signer keys, remembered across requests.
  std::shared_ptr<bls::KeyCache> keys = std::make_shared<bls::KeyCache>();
  // Told of every finished node call; null: nothing is reported.
  std::shared_ptr<rpc::CallObserver> calls;
  // Told of the signing flows' outcomes and each node's failure; null: nothing is reported.
  std::shared_ptr<FlowObserver> flows;
};

}  // namespace korvax
