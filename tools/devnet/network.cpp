/*
 * Sets up the state that the nodes share and changes it later under locks. The constructor derives
 * the keys and identities from the seed, applies the fault options, builds the key tree and then
 * spreads the nodes over the event loops. Afterwards draw decides the fault for a call, while
 * set_faults and refresh_tree bring in new settings and a tree that matches them.
 */
#include "devnet/network.hpp"

#include <stdexcept>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"
#include "devnet/crypto.hpp"

namespace devnet {

namespace {

// Counting from slot + 1 keeps slot 0 from using the bare seed, and the odd multiplier gives every
// slot a different value modulo 2^64.
std::uint64_t prng_seed(std::uint64_t seed, std::size_t slot) { return seed ^ (0x9E3779B97F4A7C15ULL * (slot + 1)); }

}  // namespace

Reply text_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Devnet::Impl::Impl(Options o)
    : opts(std::move(o)), clock(opts.start_epoch, opts.epoch_seconds, opts.pin_epoch), quorum(opts.effective_quorum()),
      close_after_reply(opts.close_after_reply) {
  signers.resize(opts.signers);
  for (std::size_t i = 0; i < opts.signers; ++i) {
    auto& s = signers[i];
    s.secret = derive_secret_key(opts.seed, static_cast<std::uint32_t>(i));
    s.pubkey = public_key(s.secret);
    s.point = *bn254::g2_decode_compressed(s.pubkey.bytes);
    s.pubkey_b58 = s.pubkey.to_base58();
    s.identity_b58 = bls::base58_encode(node_identity(opts.seed, static_cast<std::uint32_t>(i)));
  }
  configured_identity_b58 = bls::base58_encode(node_identity(opts.seed, kConfiguredNodeIdentity));
  std::vector<std::size_t> everyone(opts.signers);
  for (std::size_t i = 0; i < everyone.size(); ++i) everyone[i] = i;
  all_aggregate = aggregate_keys(signers, everyone);

  std::vector<FaultSettings> initial(opts.signers + 1);
  for (const auto& [target, text] : opts.faults) {
    if (auto e = apply_fault_option(initial, target, text)) throw std::invalid_argument("--fault " + target + ":" + text + ": " + *e);
  }
  if (auto e = check_slots(initial)) throw std::invalid_argument("--fault: " + *e);
  // Computed before the loop below, which moves the settings out of `initial`.
  const auto signs = offset_signs(initial);
  for (std::size_t slot = 0; slot < initial.size(); ++slot) {
    faults.push_back(std::make_unique<NodeFaults>());
    set_faults(slot, std::move(initial[slot]), signs[slot]);
  }
  // Needs `faults` filled, because answering_signers reads it. Version 1 is where refresh_tree
  // counts on from.
  tree = build_tree(signers, all_aggregate, answering_signers(), 1);

  for (std::size_t t = 0; t < opts.threads; ++t) workers.push_back(std::make_unique<Worker>());
  // There is one more slot than signers. With 2 threads and 4 signers, slots 0, 2 and 4 share the
  // first loop and slots 1 and 3 the second.
  for (std::size_t slot = 0; slot <= opts.signers; ++slot) {
    nodes.push_back(std::make_unique<Node>(slot, workers[slot % workers.size()]->ioc));
  }
}

// The caller's shared pointer keeps its tree alive and unchanged even if refresh_tree replaces it
// meanwhile.
std::shared_ptr<const TreeState> Devnet::Impl::current_tree() {
  std::lock_guard lock(tree_mu);
  return tree;
}

std::vector<std::size_t> Devnet::Impl::answering_signers() {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < signers.size(); ++i) {
    auto& f = *faults[1 + i];
    std::lock_guard lock(f.mu);
    if (!f.settings.may_fail_signing()) out.push_back(i);
  }
  return out;
}

void Devnet::Impl::refresh_tree() {
  auto answering = answering_signers();
  std::shared_ptr<const TreeState> old = current_tree();
  if (answering == old->answering) return;
  // Built without holding tree_mu, so readers are not held up. The old version is read and the new
  // tree stored under separate locks, so calls must not overlap, or two trees could get the same
  // version.
  auto t = build_tree(signers, all_aggregate, std::move(answering), old->version + 1);
  std::lock_guard lock(tree_mu);
  tree = std::move(t);
  root_cache.clear();
}

void Devnet::Impl::set_faults(std::size_t slot, FaultSettings settings, std::int8_t offset_sign) {
  auto& f = *faults[slot];
  std::lock_guard lock(f.mu);
  f.settings = std::move(settings);
  // Starting the generator again makes the same settings repeat the same sequence of draws.
  f.prng = Prng(prng_seed(opts.seed, slot));
  f.offset_sign = offset_sign;
}

FaultDecision Devnet::Impl::draw(std::size_t slot, std::string_view method) {
  auto& f = *faults[slot];
  std::lock_guard lock(f.mu);
  // Returns before drawing, so calls of other methods do not advance the generator.
  if (!f.settings.applies_to(method)) return {};
  auto d = draw_fault(f.settings, f.prng);
  if (d.hostile == HostileMode::OffsetPair) d.offset = f.offset_sign;
  return d;
}

}  // namespace devnet
