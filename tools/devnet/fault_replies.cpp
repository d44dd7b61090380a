// What a node sends for a request once its fault draw is known: the honest reply, or the
// drawn fault applied to it.
#include "devnet/hostile.hpp"
#include "devnet/network.hpp"

namespace devnet {

// Some kinds are built without running the call, others start from the honest reply and change its
// body or only its action, which tells the sender how to deliver it. A non-empty call.early is a
// reply that already exists and is sent in place of a dispatch.
Reply Devnet::Impl::answer(Node& node, const Call& call, const FaultDecision& d) {
  const bool early = !call.early.empty();
  // A lambda, so that dispatch runs only for the kinds that need the honest reply; a silent or
  // rate-limited request never executes the method.
  auto honest = [&] { return json_reply(200, early ? call.early : dispatch(node, call.method, call.params, call.id)); };
  switch (d.kind) {
    case FaultKind::Silent: {
      Reply r;
      r.action = Reply::Action::Silent;
      return r;
    }
    case FaultKind::RateLimit: {
      Reply r = text_reply(429, "Too Many Requests\n");
      // The settings are shared, so they are read under the node's own mutex, and at answer time:
      // a change made after the draw shows up here. An empty retry_after sends no header.
      std::lock_guard lock(faults[node.slot]->mu);
      if (const auto& v = faults[node.slot]->settings.retry_after; !v.empty()) r.extra_headers = "retry-after: " + v + "\r\n";
      return r;
    }
    case FaultKind::ServerError: {
      // Copied out in a short scope so the lock is released before the reply is built.
      unsigned status = 0;
      {
        std::lock_guard lock(faults[node.slot]->mu);
        status = faults[node.slot]->settings.status;
      }
      return text_reply(status, "injected fault: server error\n");
    }
    case FaultKind::Error:
      return json_reply(200, error_reply(kInjectedError, "Injected fault: node error", call.id));
    case FaultKind::WrongShape:
      return json_reply(200, early ? result_reply("{\"unexpected\":true}", call.id) : wrong_shape(node, call.method, call.id));
    case FaultKind::Malformed:
    case FaultKind::Close: {
      // Both kinds need the full honest body first: Malformed keeps its first half (80 bytes
      // become 40), while Close leaves the body whole and only marks the action.
      Reply r = honest();
      // A strict prefix of a JSON object is never valid JSON.
      if (d.kind == FaultKind::Malformed) r.body.resize(r.body.size() / 2);
      else r.action = Reply::Action::CloseMidway;
      return r;
    }
    case FaultKind::Hostile: {
      // Handled before honest() is called, because this reply replaces the method's result
      // entirely.
      if (d.hostile == HostileMode::HugeError) return json_reply(200, error_reply(kInjectedError, huge_error_message(), call.id));
      Reply r = honest();
      // For these three modes the body stays honest and the action alone selects the delivery; the
      // two forging branches edit r.body in place.
      if (d.hostile == HostileMode::HugeBody) {
        r.action = Reply::Action::Padded;
      } else if (d.hostile == HostileMode::EndlessChunked) {
        r.action = Reply::Action::Endless;
      } else if (d.hostile == HostileMode::SlowDrip) {
        r.action = Reply::Action::Drip;
        std::lock_guard lock(faults[node.slot]->mu);
        r.drip = std::chrono::milliseconds(faults[node.slot]->settings.drip_ms);
      } else if (decodes_but_fails(d.hostile)) {
        forge_failing(node, call, d, r.body);  // other methods' replies stay honest
      } else {
        forge_signing_reply(d.hostile, r.body);  // other methods' replies stay honest
      }
      return r;
    }
    case FaultKind::None:
      break;
  }
  return honest();
}

// Valid JSON whose record a reader of the method must reject.
std::string Devnet::Impl::wrong_shape(Node& node, std::string_view method, std::string_view id) {
  // Real slot and epoch values are used, so the record looks current and is wrong only in the
  // fields chosen below.
  const auto e = clock.now();
  const std::string slot = std::to_string(e.absolute_slot), epoch = std::to_string(e.epoch);
  for (auto m : kSignMethods) {
    if (method == m) {
      // Slot 0 has no entry in signers, so its key text is empty; slot 1 maps to signers[0].
      const std::string pk = node.slot == 0 ? std::string() : signers[node.slot - 1].pubkey_b58;
      // Two-number apiVersion, null signature, bump out of range.
      return result_reply("{\"context\":{\"slot\":" + slot + ",\"apiVersion\":\"2.1\"},\"value\":{\"bls_pubkey\":\"" + pk +
                              "\",\"bls_signature\":null,\"bump\":256}}", id);
    }
  }
  if (method == "getBlsMerkleProof") {
    // The index is a string, the hashes are an object instead of a list, and the epoch is
    // negative.
    return result_reply("{\"context\":{\"slot\":" + slot + "},\"value\":{\"leaf_index\":\"0\",\"proof_hashes\":{},\"epoch\":-1}}", id);
  }
  if (method == "getEpochInfo") {
    // The epoch is quoted and the slot index negative, while the other two numbers are genuine.
    return result_reply("{\"absoluteSlot\":" + slot + ",\"epoch\":\"" + epoch + "\",\"slotIndex\":-1,\"slotsInEpoch\":" +
                            std::to_string(e.slots_in_epoch) + "}", id);
  }
  if (method == "getClusterNodes") {
    return result_reply("[{\"pubkey\":\"" + configured_identity_b58 + "\",\"rpc\":\"localhost:" + std::to_string(nodes[0]->port) + "\"}]", id);
  }
  if (method == "getBlsMerkleRootSignatures") {
    // The root is the current one; the quoted epoch, the string in place of a key list and the
    // negative bump are what is wrong.
    return result_reply("{\"context\":{\"slot\":" + slot + "},\"value\":{\"merkle_root\":\"" + current_tree()->root_b58 +
                            "\",\"epoch\":\"" + epoch + "\",\"bls_pubkeys\":\"\",\"bump\":-1}}", id);
  }
  return result_reply("{\"unexpected\":true}", id);
}

}  // namespace devnet
