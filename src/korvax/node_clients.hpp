// The clients of the signer nodes, kept for the life of the process so that their kept-alive
// connections serve request after request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvax/client.hpp"
#include "korvax/context.hpp"

namespace korvax {

struct NodeClientOptions {
  std::chrono::milliseconds call_timeout{30000};  // each node call as a whole
  std::chrono::milliseconds idle_timeout{30000};  // an idle pooled connection is closed after it
  // Idle connections kept per node, over all worker threads: about the calls a node serves at
  // once (two per request in progress: signature and proof), so that they are all reused.
  std::size_t max_idle_per_node = 128;
};

struct NodeClient {
  std::string address;     // the node-list entry, host:port
  KorvaxRpcClient client;  // for "http://" + address
};
using NodeClients = std::vector<NodeClient>;

// One shared client per node address, created on first use. Each client pools its
// connections per worker thread (an event loop of its own); request ids simply continue from
// request to request. Thread-safe.
class NodeClientRegistry {
 public:
  // The clients use the context's transport and report their calls to its observer.
  explicit NodeClientRegistry(NodeClientOptions options = {}, TransportContext context = {});

  // The clients of `nodes`, in list order; an address listed twice appears twice, with one
  // client. The same list asked again gets the same vector.
  std::shared_ptr<const NodeClients> clients_for(const std::vector<std::string>& nodes);

  // Drops the client of every address not in `nodes`; once its calls in flight end, its
  // connections are closed.
  void retain_only(const std::vector<std::string>& nodes);

  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] const NodeClientOptions& options() const noexcept { return options_; }

 private:
  NodeClientOptions options_;
  TransportContext context_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, KorvaxRpcClient> clients_;  // guarded by mu_
  std::vector<std::string> last_nodes_;                       // guarded by mu_
  std::shared_ptr<const NodeClients> last_;                   // the clients of last_nodes_
};

}  // namespace korvax
