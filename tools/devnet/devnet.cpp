// The network's life: construction, listening, the event-loop threads, stopping.
#include "devnet/devnet.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "devnet/network.hpp"

namespace devnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Devnet::Devnet(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Devnet::~Devnet() { stop(); }

std::optional<std::string> Devnet::listen() {
  auto& d = *impl_;
  const auto address = asio::ip::make_address_v4("127.0.0.1");
  for (auto& node : d.nodes) {
    // A base port of 0 leaves the choice of each port to the system; otherwise ports follow the
    // slot, so base 9000 gives slot 2 port 9002.
    const std::uint16_t want = d.opts.port == 0 ? 0 : static_cast<std::uint16_t>(d.opts.port + node->slot);
    boost::system::error_code ec;
    node->acceptor.open(tcp::v4(), ec);
    if (!ec) node->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) node->acceptor.bind(tcp::endpoint(address, want), ec);
    if (!ec) node->acceptor.listen(4096, ec);
    if (ec) return "cannot listen on 127.0.0.1:" + std::to_string(want) + ": " + ec.message();
    // Read back after the bind, since with want == 0 the number is not known before. The loop
    // fills in every port before render_cluster_nodes runs.
    node->port = node->acceptor.local_endpoint().port();
  }
  d.render_cluster_nodes();
  d.listening = true;
  return std::nullopt;
}

void Devnet::start() {
  auto& d = *impl_;
  if (!d.listening || d.started) return;
  d.started = true;
  // io_context::run returns as soon as it has no work, so the accept loops are spawned before the
  // threads start.
  for (auto& node : d.nodes) asio::co_spawn(node->ioc, d.accept_loop(*node), asio::detached);
  for (auto& w : d.workers) {
    w->thread = std::thread([&ioc = w->ioc] { ioc.run(); });
  }
}

void Devnet::stop() {
  auto& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  // Every context is told to stop before the first join, so the workers wind down together. The
  // acceptors are closed after the joins, when no worker thread can still be using them.
  for (auto& w : d.workers) w->ioc.stop();
  for (auto& w : d.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (auto& node : d.nodes) {
    boost::system::error_code ignored;
    node->acceptor.close(ignored);
  }
}

std::uint16_t Devnet::port() const { return impl_->nodes[0]->port; }
// Slot 0 is the configured node, hence the shift by one; at() throws std::out_of_range for an
// index past the last signer.
std::uint16_t Devnet::signer_port(std::size_t i) const { return impl_->nodes.at(1 + i)->port; }
std::string Devnet::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
const std::vector<SignerInfo>& Devnet::signers() const { return impl_->signers; }
EpochInfo Devnet::epoch_info() const { return impl_->clock.now(); }

}  // namespace devnet
