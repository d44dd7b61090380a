/*
 * Fetches the epoch and the signer-node list over RPC and publishes them in two shared cells that
 * other code reads. start() launches one polling loop for each value and then makes a first fetch
 * of both itself, so the loops and start() write the same cells. Each success goes through
 * epoch_read() or nodes_stored(), which also update the atomics that status() reports; each
 * failure raises a counter and leaves the last good value in place. The loops own the Shared block
 * through a shared_ptr, so they do not depend on the EpochService object staying alive.
 */
#include "service/epoch_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "log/log.hpp"
#include "service/ticker.hpp"

namespace service {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "signature_service::epoch_service";

// Log text for an epoch that may be missing: 812 gives "Some(812)", no value gives "None".
std::string show(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

// Stamps a successful read on both clocks: the steady one serves age checks, since it does not
// jump when the system time is set, and the wall one gives a date. The wall clock's tick differs
// between standard libraries, hence the conversion to the nanoseconds status() expects.
void EpochService::Shared::epoch_read() const {
  last_epoch_success_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
  last_epoch_success_wall_ns.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count(),
      std::memory_order_relaxed);
}

// Replaces the list under the write lock, then tells the hook.
void EpochService::Shared::nodes_stored(std::vector<std::string> list) const {
  // Taken first, because the branch without a hook moves the list away.
  const auto count = list.size();
  // The hook needs the list after the cell has it, so the cell gets a copy here; without a hook
  // the list is moved in and no strings are copied.
  if (on_node_list) {
    cluster_nodes_url->update([&](std::vector<std::string>& v) { v = list; });
  } else {
    cluster_nodes_url->update([&](std::vector<std::string>& v) { v = std::move(list); });
  }
  node_count.store(count, std::memory_order_relaxed);
  // An empty list also counts as read: node_count is then 0 while nodes_read is true.
  nodes_read.store(true, std::memory_order_relaxed);
  if (on_node_list) on_node_list(list);
}

std::vector<std::string> node_addresses(const std::vector<korvax::RpcContactInfo>& nodes) {
  std::vector<std::string> out;
  // An upper bound: records without an RPC address are skipped, so three records with one lacking
  // it give two addresses.
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (n.rpc) out.push_back(n.rpc->to_string());
  }
  return out;
}

// Shared is an aggregate filled by position, so these arguments must follow the order of its
// fields. The two cell pointers are copied into it and moved into the members afterwards; shared_
// must stay declared before them, or it would receive pointers already moved from.
EpochService::EpochService(korvax::KorvaxRpcClient rpc_client, std::shared_ptr<EpochCell> current_epoch,
                           std::shared_ptr<NodeListCell> cluster_nodes_url, NodeListHook on_node_list)
    : shared_(std::make_shared<const Shared>(
          std::move(rpc_client), current_epoch, cluster_nodes_url, std::move(on_node_list))),
      current_epoch_(std::move(current_epoch)),
      cluster_nodes_url_(std::move(cluster_nodes_url)) {}

// Static, with the state passed by value, so that the coroutine frame holds its own reference for
// as long as the loop runs.
asio::awaitable<void> EpochService::poll_epoch(std::shared_ptr<const Shared> s) {
  Ticker ticker(co_await asio::this_coro::executor, kEpochPollPeriod);
  LOG_INFO(kTarget, "Starting epoch polling service with interval of {} ms", kEpochPollPeriod.count());
  for (;;) {
    co_await ticker.tick();
    auto info = co_await s->rpc_client.get_epoch_info();
    if (!info) {
      s->epoch_failures.fetch_add(1, std::memory_order_relaxed);
      LOG_ERROR(kTarget, "Failed to fetch epoch info: {}", rpc::to_string(info.error()));
      continue;
    }
    const std::uint64_t epoch = info->epoch;
    // update() hands back what the lambda returns, here the value before the exchange, so the swap
    // and the reading of the old value happen under one lock.
    const auto previous = s->current_epoch->update([&](std::optional<std::uint64_t>& current) {
      return std::exchange(current, epoch);  // always stored, also when equal or smaller
    });
    // Stamped even when the epoch has not changed: freshness measures successful reads, not new
    // epochs.
    s->epoch_read();
    // Logged after the lock is released: a blocked standard output must not hold readers.
    if (previous != epoch) LOG_INFO(kTarget, "Epoch updated: {} -> {}", show(previous), epoch);
  }
}

// Same loop as poll_epoch, at the slower period. A failed fetch skips nodes_stored(), so the old
// list stays and the hook is not called.
asio::awaitable<void> EpochService::poll_cluster_nodes(std::shared_ptr<const Shared> s) {
  Ticker ticker(co_await asio::this_coro::executor, kClusterNodesPollPeriod);
  LOG_INFO(kTarget, "Starting cluter nodes polling with interval of {} ms",
           kClusterNodesPollPeriod.count());
  for (;;) {
    co_await ticker.tick();
    auto nodes = co_await s->rpc_client.get_cluster_nodes();
    if (!nodes) {
      s->cluster_failures.fetch_add(1, std::memory_order_relaxed);
      LOG_ERROR(kTarget, "Failed to retrieve cluster nodes info from RPC: {}", rpc::to_string(nodes.error()));
      continue;
    }
    auto list = node_addresses(*nodes);
    const auto count = list.size();
    s->nodes_stored(std::move(list));
    LOG_INFO(kTarget, "Update cluster nodes info with: {} items", count);
  }
}

// Completes once both first fetches have succeeded or failed, one after the other. A failure here
// is just a warning, as the loops spawned above them keep retrying.
asio::awaitable<void> EpochService::start() const {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, poll_epoch(shared_), asio::detached);
  asio::co_spawn(ex, poll_cluster_nodes(shared_), asio::detached);

  if (auto info = co_await shared_->rpc_client.get_epoch_info()) {
    const std::uint64_t epoch = info->epoch;
    current_epoch_->update([&](std::optional<std::uint64_t>& v) { v = epoch; });
    shared_->epoch_read();
    LOG_INFO(kTarget, "Initial epoch set to: {}", epoch);
  } else {
    shared_->epoch_failures.fetch_add(1, std::memory_order_relaxed);
    LOG_WARN(kTarget, "Failed to fetch initial epoch info: {}", rpc::to_string(info.error()));
  }

  if (auto nodes = co_await shared_->rpc_client.get_cluster_nodes()) {
    auto list = node_addresses(*nodes);
    const auto count = list.size();
    shared_->nodes_stored(std::move(list));
    LOG_INFO(kTarget, "Initial cluster nodes info set with: {} items", count);
  } else {
    shared_->cluster_failures.fetch_add(1, std::memory_order_relaxed);
    LOG_WARN(kTarget, "Faield to fetch initial cluster nodes info: {}", rpc::to_string(nodes.error()));
  }
}

// Each field is loaded separately, so the result is not one consistent snapshot: a loop may store
// a new epoch before it stamps the read time.
PollerStatus EpochService::status() const {
  using namespace std::chrono;
  PollerStatus st;
  st.epoch = current_epoch_->get();
  st.node_count = shared_->node_count.load(std::memory_order_relaxed);
  st.nodes_read = shared_->nodes_read.load(std::memory_order_relaxed);
  st.epoch_poll_failures = shared_->epoch_failures.load(std::memory_order_relaxed);
  st.cluster_poll_failures = shared_->cluster_failures.load(std::memory_order_relaxed);
  // kNever marks a time not yet recorded; the optional then stays empty instead of holding a bogus
  // time point.
  if (const auto ns = shared_->last_epoch_success_ns.load(std::memory_order_relaxed); ns != kNever)
    st.last_epoch_success = steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(ns)));
  if (const auto ns = shared_->last_epoch_success_wall_ns.load(std::memory_order_relaxed); ns != kNever)
    st.last_epoch_success_wall = system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(ns)));
  return st;
}

}  // namespace service
