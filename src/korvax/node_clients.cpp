/*
 * Hands out clients per node address from a map that grows on first use, and remembers the last
 * list with its finished vector. One mutex guards both, so lookups, pruning and the size may run
 * on different threads. Callers keep a returned vector alive by its shared pointer, even after
 * pruning.
 */
#include "korvax/node_clients.hpp"

#include <unordered_set>

namespace korvax {

NodeClientRegistry::NodeClientRegistry(NodeClientOptions options, TransportContext context)
    : options_(options), context_(std::move(context)) {}

std::shared_ptr<const NodeClients> NodeClientRegistry::clients_for(const std::vector<std::string>& nodes) {
  std::lock_guard lock(mu_);
  // Order counts: after {a, b}, asking for {b, a} builds a new vector but reuses both clients.
  if (last_ && nodes == last_nodes_) return last_;
  auto list = std::make_shared<NodeClients>();
  list->reserve(nodes.size());
  for (const auto& address : nodes) {
    auto it = clients_.find(address);
    if (it == clients_.end()) {
      rpc::HttpClientOptions transport;
      transport.timeout = options_.call_timeout;
      transport.idle_timeout = options_.idle_timeout;
      transport.max_idle_connections = options_.max_idle_per_node;
      transport.transport = context_.http;
      // The call time-out bounds a signer call whole: a node's Retry-After cannot stretch it.
      it = clients_.emplace(address, KorvaxRpcClient("http://" + address, std::move(transport),
                                                     rpc::RateLimitPolicy::WithinTimeout, context_.calls))
               .first;
    }
    list->push_back(NodeClient{address, it->second});
  }
  last_nodes_ = nodes;
  last_ = std::move(list);
  return last_;
}

void NodeClientRegistry::retain_only(const std::vector<std::string>& nodes) {
  const std::unordered_set<std::string_view> keep(nodes.begin(), nodes.end());
  std::lock_guard lock(mu_);
  std::erase_if(clients_, [&](const auto& entry) { return !keep.contains(entry.first); });
  // The remembered vector holds clients too, so keeping it would keep dropped ones alive.
  if (last_nodes_ != nodes) {
    last_nodes_.clear();
    last_.reset();
  }
}

std::size_t NodeClientRegistry::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace korvax
