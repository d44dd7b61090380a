// The method table and the methods every node answers: proofs, root signatures, epochs, the
// cluster's contact list, health, version, slot and identity.
#include <charconv>

#include <boost/json/value.hpp>

#include "api/json_writer.hpp"
#include "bls/base58.hpp"
#include "devnet/crypto.hpp"
#include "devnet/network.hpp"

namespace devnet {

namespace {

// Entries root_value keeps before it empties the cache.
constexpr std::size_t kMaxRootCache = 64;
constexpr std::uint32_t kFeatureSet = 3271415109u;
constexpr std::uint16_t kShredVersion = 50093;

}  // namespace

// Matches names exactly and passes a signing method on as its index in kSignMethods. getHealth,
// getVersion, getSlot and getIdentity ignore their params.
std::string Devnet::Impl::dispatch(Node& node, std::string_view method, const boost::json::value* params,
                                   std::string_view id) {
  for (std::size_t k = 0; k < std::size(kSignMethods); ++k) {
    if (method == kSignMethods[k]) return sign(node, k, params, id);
  }
  if (method == "getBlsMerkleProof") return merkle_proof(params, id);
  if (method == "getEpochInfo") return epoch_info(params, id);
  if (method == "getBlsMerkleRootSignatures") return root_signatures(params, id);
  if (method == "getClusterNodes") {
    if (!no_params(params)) return invalid_params("getClusterNodes takes no params", id);
    // Sends the text stored by render_cluster_nodes, which must have run before the first call.
    return result_reply(cluster_nodes, id);
  }
  if (method == "getHealth") return result_reply("\"ok\"", id);
  if (method == "getVersion") {
    return result_reply("{\"korvax-core\":\"" + std::string(kApiVersion) + "\",\"feature-set\":" + std::to_string(kFeatureSet) + "}", id);
  }
  if (method == "getSlot") return result_reply(std::to_string(clock.now().absolute_slot), id);
  if (method == "getIdentity") {
    // Slot 0 is the configured node, so signer i sits in slot i + 1.
    const std::string& ident = node.slot == 0 ? configured_identity_b58 : signers[node.slot - 1].identity_b58;
    return result_reply("{\"identity\":\"" + ident + "\"}", id);
  }
  return error_reply(-32601, "Method not found", id);
}

// Looks the key up by its Base58 text, so a known key is never decoded. Decoding happens only on a
// miss, to tell malformed text from a well-formed key that is not a leaf.
std::string Devnet::Impl::merkle_proof(const boost::json::value* params, std::string_view id) {
  const boost::json::string* text = single_string(params);
  if (!text) return invalid_params("expected [bls_pubkey] with the key's Base58 text", id);
  const auto t = current_tree();
  // Read once, so that the epoch and the slot in the reply belong to the same moment.
  const auto info = clock.now();
  auto it = t->index.find(std::string(*text));
  if (it == t->index.end()) {
    std::array<std::uint8_t, 64> key{};
    auto n = bls::base58_decode_into(*text, key);
    if (!n || *n != 64) return invalid_params("the BLS public key must be the Base58 text of 64 bytes", id);
    return error_reply(kNotALeaf, "BLS public key is not in the BLS merkle tree of epoch " + std::to_string(info.epoch), id);
  }
  // The stored prefix is a JSON object left open after its last field. Only the epoch changes
  // while the tree stays the same, so it is added here together with the closing brace.
  std::string value = t->proof_prefix[it->second];
  value.append(",\"epoch\":");
  api::json::append_uint(value, info.epoch);
  value.push_back('}');
  return context_reply(info.absolute_slot, value, id);
}

// Returns the JSON object with the root and the signatures of all answering signers for one epoch.
// Signing runs outside tree_mu so that a slow miss does not block other threads; two threads that
// miss together both do the work, and emplace keeps the first result.
std::string Devnet::Impl::root_value(const std::shared_ptr<const TreeState>& t, std::uint64_t epoch) {
  {
    std::lock_guard lock(tree_mu);
    // The key holds the tree version, so a value made for an earlier set of signers is not found
    // for the current tree. The text is copied while the lock is held.
    if (auto it = root_cache.find({t->version, epoch}); it != root_cache.end()) return it->second;
  }
  // All signers sign the same message, so it is hashed to the curve once and shared by the loop.
  const auto h = hash_to_g1(root_message(epoch, t->root));
  std::string keys, sigs;
  for (auto i : t->answering) {
    // Both lists grow in step, so testing one of them is enough to place the commas in both.
    if (!keys.empty()) keys.push_back(','), sigs.push_back(',');
    api::json::append_string(keys, signers[i].pubkey_b58);
    api::json::append_string(sigs, sign_hashed(signers[i].secret, h).to_base58());
  }
  std::string v = "{\"merkle_root\":\"" + t->root_b58 + "\",\"epoch\":";
  api::json::append_uint(v, epoch);
  v += ",\"bls_pubkeys\":[" + keys + "],\"bls_signatures\":[" + sigs + "],\"bump\":";
  api::json::append_uint(v, t->bump);
  v.push_back('}');
  std::lock_guard lock(tree_mu);
  // Past epochs can be asked for too, so the number of pairs needs a limit. At 64 entries the
  // whole cache is dropped and the new value starts it afresh.
  if (root_cache.size() >= kMaxRootCache) root_cache.clear();
  root_cache.emplace(std::pair{t->version, epoch}, v);
  return v;
}

// Answers for the current epoch and for past ones, both with the present tree; only an epoch that
// has not started is refused.
std::string Devnet::Impl::root_signatures(const boost::json::value* params, std::string_view id) {
  const boost::json::string* text = single_string(params);
  std::uint64_t epoch = 0;
  bool ok = text && !text->empty();
  if (ok) {
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), epoch);
    // The whole text must be the number: "12a" stops at the third character and is refused, as are
    // a sign, a leading space and a value over 64 bits.
    ok = ec == std::errc{} && p == text->data() + text->size();
  }
  if (!ok) return invalid_params("expected [epoch] with the epoch as a decimal string", id);
  const auto info = clock.now();
  if (epoch > info.epoch) {
    return error_reply(kFutureEpoch, "Epoch " + std::to_string(epoch) + " has not started (current epoch " +
                                         std::to_string(info.epoch) + ")", id);
  }
  const auto t = current_tree();
  // Loaded once, since a control change may alter it between the test and the error text.
  const std::size_t q = quorum.load();
  // The second test matters when the quorum is 0: without it, a network with no answering signer
  // would return empty lists as a success.
  if (t->answering.size() < q || t->answering.empty()) {
    return error_reply(kQuorumNotReached, "Quorum not reached for epoch " + std::to_string(epoch) + ": " +
                                              std::to_string(t->answering.size()) + " of " + std::to_string(signers.size()) +
                                              " signers answered, " + std::to_string(q) + " needed", id);
  }
  std::string out = envelope_head();
  out.append("{\"context\":{\"apiVersion\":\"").append(kApiVersion).append("\",\"slot\":");
  api::json::append_uint(out, info.absolute_slot);
  // The last brace closes the result object opened after envelope_head.
  out.append("},\"value\":").append(root_value(t, epoch)).push_back('}');
  return finish(std::move(out), id);
}

std::string Devnet::Impl::epoch_info(const boost::json::value* params, std::string_view id) {
  if (!no_params(params)) {
    // Reached only when no_params is false, so the dereference relies on no_params holding for a
    // null pointer. The options are checked but do not change the reply, and an empty object
    // passes.
    bool ok = params->is_array() && params->get_array().size() == 1 && params->get_array()[0].is_object();
    if (ok) {
      for (const auto& [k, v] : params->get_array()[0].get_object()) {
        if (k == "commitment") {
          ok = ok && v.is_string() && (v.get_string() == "processed" || v.get_string() == "confirmed" || v.get_string() == "finalized");
        } else if (k == "minContextSlot") {
          // Boost.JSON keeps an integer as int64 when it fits and as uint64 when it is larger, so
          // both kinds are accepted; -1 and 1.0 are not.
          ok = ok && (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0));
        } else {
          ok = false;
        }
      }
    }
    if (!ok) return invalid_params("expected [{\"commitment\":\"processed|confirmed|finalized\"}] or no params", id);
  }
  const auto e = clock.now();
  std::string r = "{\"absoluteSlot\":";
  api::json::append_uint(r, e.absolute_slot);
  r.append(",\"blockHeight\":");
  api::json::append_uint(r, e.block_height);
  r.append(",\"epoch\":");
  api::json::append_uint(r, e.epoch);
  r.append(",\"slotIndex\":");
  api::json::append_uint(r, e.slot_index);
  r.append(",\"slotsInEpoch\":");
  api::json::append_uint(r, e.slots_in_epoch);
  r.append(",\"transactionCount\":");
  api::json::append_uint(r, e.transaction_count);
  r.push_back('}');
  return result_reply(r, id);
}

// Writes the contact list once as text for dispatch. The signers' ports must be assigned before
// this runs, because they are copied into it. The entries differ in shape: a field may hold an
// address, be null or be left out.
void Devnet::Impl::render_cluster_nodes() {
  auto addr = [](std::uint32_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
  std::string out = "[";
  // The configured node does not sign, so it advertises no RPC address here.
  out += "{\"pubkey\":\"" + configured_identity_b58 + "\",\"gossip\":" + addr(8001) + ",\"tvu\":" + addr(8002) +
         ",\"tpu\":" + addr(8003) + ",\"tpuQuic\":" + addr(8009) + ",\"tpuForwards\":" + addr(8004) +
         ",\"tpuForwardsQuic\":" + addr(8010) + ",\"tpuVote\":" + addr(8005) + ",\"serveRepair\":" + addr(8008) +
         ",\"version\":\"2.1.6\",\"featureSet\":" + std::to_string(kFeatureSet) +
         ",\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  // Identities of members that are neither the configured node nor a signer; they have no node
  // behind them here.
  auto other = [&](std::uint32_t k) { return bls::base58_encode(node_identity(opts.seed, kOtherMemberIdentityBase + k)); };
  // Here rpc and pubsub are present but null, whereas the configured node's entry leaves both out.
  out += ",{\"pubkey\":\"" + other(0) + "\",\"gossip\":" + addr(7001) + ",\"tvu\":" + addr(7002) + ",\"tpu\":" +
         addr(7003) + ",\"tpuQuic\":" + addr(7009) + ",\"tpuForwards\":null,\"tpuForwardsQuic\":null,\"tpuVote\":" +
         addr(7005) + ",\"serveRepair\":" + addr(7008) + ",\"rpc\":null,\"pubsub\":null,\"version\":\"2.1.5\"" +
         ",\"featureSet\":" + std::to_string(kFeatureSet - 2) + ",\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  for (std::size_t i = 0; i < signers.size(); ++i) {
    // Ten ports per signer: signer 0 starts at 20000 and signer 1 at 20010. From signer 4000 on
    // the numbers repeat, which keeps the highest, 59999, a valid port.
    const std::uint32_t base = 20000 + static_cast<std::uint32_t>((i * 10) % 40000);
    const std::uint32_t rpc = nodes[1 + i]->port;
    // Of these ports only rpc is taken from the node itself. The pubsub port is the next one up,
    // except that 65535 has no successor and is used twice.
    out += ",{\"pubkey\":\"" + signers[i].identity_b58 + "\",\"gossip\":" + addr(base) + ",\"tvu\":" + addr(base + 1) +
           ",\"tpu\":" + addr(base + 2) + ",\"tpuQuic\":" + addr(base + 8) + ",\"tpuForwards\":" + addr(base + 3) +
           ",\"tpuForwardsQuic\":" + addr(base + 9) + ",\"tpuVote\":" + addr(base + 4) +
           ",\"serveRepair\":" + addr(base + 7) + ",\"rpc\":" + addr(rpc) + ",\"pubsub\":" + addr(rpc == 65535 ? rpc : rpc + 1) +
           ",\"version\":\"2.1.6\",\"featureSet\":" + std::to_string(kFeatureSet) +
           ",\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  }
  // A member with IPv6 addresses and null for its tpu, version and feature set.
  out += ",{\"pubkey\":\"" + other(1) + "\",\"gossip\":\"[::1]:7101\",\"tvu\":\"[::1]:7102\",\"tpu\":null" +
         ",\"version\":null,\"featureSet\":null,\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  // The smallest entry, with only a key and a gossip address.
  out += ",{\"pubkey\":\"" + other(2) + "\",\"gossip\":" + addr(7201) + "}";
  out += "]";
  cluster_nodes = std::move(out);
}

}  // namespace devnet
