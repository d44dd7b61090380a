// The control endpoint of the configured node: the state, and changes read whole before any
// is applied.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/json_writer.hpp"
#include "devnet/network.hpp"

namespace devnet {

// Returns nothing when the body is accepted, otherwise the message for the client. On entry
// change.faults must hold the present settings, one per slot; they are edited in place, so after
// an error the change is half filled and must be dropped. Members take effect in the order of the
// body: a reset after "faults" wipes out those faults, one before them gives a fresh start.
std::optional<std::string> read_control(std::string_view body, std::size_t signers, ControlChange& change) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return "the body must be a JSON object";
  auto& next = change.faults;
  change.touched.assign(next.size(), false);
  for (const auto& [k, v] : doc.get_object()) {
    if (k == "reset") {
      if (!v.is_bool()) return "reset must be true or false";
      if (v.get_bool()) {
        // Marks each slot as touched even if it already had default settings, so that its fault
        // sequence starts afresh too. Quorum, epoch and close_after_reply are not reset.
        for (std::size_t s = 0; s < next.size(); ++s) next[s] = FaultSettings{}, change.touched[s] = true;
      }
    } else if (k == "faults") {
      if (!v.is_object()) return "faults must be an object of NODE: settings";
      for (const auto& [target, settings] : v.get_object()) {
        std::string err;
        auto slots = parse_target(target, signers, err);
        if (slots.empty()) return err;
        // One target can stand for several slots. If two targets cover the same slot, the later
        // one works on what the earlier one left.
        for (auto s : slots) {
          change.touched[s] = true;
          if (settings.is_null()) {
            next[s] = FaultSettings{};
          } else if (!settings.is_object()) {
            return "the settings of " + std::string(target) + " must be an object or null";
          } else if (auto e = apply_fault_json(next[s], settings.get_object())) {
            return std::string(target) + ": " + *e;
          }
        }
      }
    } else if (k == "quorum") {
      std::uint64_t q = 0;
      // Boost.JSON parses a whole number as int64 if it fits and as uint64 only above that, so a
      // plain 3 arrives in the second branch. A value such as 3.0 is a double and is refused. With
      // 4 signers, 0 to 4 pass and 5 does not.
      if (v.is_uint64()) q = v.get_uint64();
      else if (v.is_int64() && v.get_int64() >= 0) q = static_cast<std::uint64_t>(v.get_int64());
      else return "quorum must be a whole number";
      if (q > signers) return "quorum above the number of signers";
      change.quorum = static_cast<std::size_t>(q);
    } else if (k == "epoch") {
      if (v.is_null()) {
        change.epoch = ControlChange::Epoch::Unpin;
      } else if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
        change.epoch = ControlChange::Epoch::Pin;
        // The test above has ruled out negative numbers and fractions, so the conversion from
        // either integer kind cannot fail.
        change.pin_at = v.to_number<std::uint64_t>();
      } else {
        return "epoch must be a whole number or null";
      }
    } else if (k == "close_after_reply") {
      if (!v.is_bool()) return "close_after_reply must be true or false";
      change.close_after_reply = v.get_bool();
    } else {
      return "unknown member '" + std::string(k) + "' (reset, faults, quorum, epoch, close_after_reply)";
    }
  }
  // Checked once on the combined result, so that a state between two members of the same body is
  // not judged.
  return check_slots(next);
}

// The epoch and the tree are each fetched once, so the fields taken from one of them agree with
// each other; the counters are read one by one while the nodes may go on serving.
std::string Devnet::Impl::control_state() {
  const auto e = clock.now();
  const auto t = current_tree();
  auto url = [&](std::size_t slot) { return "\"http://127.0.0.1:" + std::to_string(nodes[slot]->port) + "\""; };
  std::string out = "{\"url\":" + url(0) + ",\"signers\":" + std::to_string(signers.size()) +
                    ",\"seed\":" + std::to_string(opts.seed) + ",\"quorum\":" + std::to_string(quorum.load()) +
                    ",\"threads\":" + std::to_string(workers.size()) + ",\"epoch\":" + std::to_string(e.epoch) +
                    ",\"epoch_pinned\":" + (clock.pinned() ? "true" : "false") +
                    ",\"close_after_reply\":" + (close_after_reply.load() ? "true" : "false") +
                    ",\"epoch_seconds\":" + format_number(opts.epoch_seconds) +
                    ",\"slots_in_epoch\":" + std::to_string(e.slots_in_epoch) + ",\"merkle_root\":\"" + t->root_b58 +
                    "\",\"leaves\":" + std::to_string(t->leaf_keys.size()) + ",\"answering_signers\":[";
  for (std::size_t k = 0; k < t->answering.size(); ++k) out += (k ? "," : "") + std::to_string(t->answering[k]);
  out += "],\"nodes\":[";
  for (std::size_t slot = 0; slot < nodes.size(); ++slot) {
    if (slot) out += ",";
    // Slot 0 is the configured node and slot n is signer n - 1, so slot 3 is written as node 2
    // with the key of signers[2].
    out += slot == 0 ? std::string("{\"node\":\"configured\"") : "{\"node\":" + std::to_string(slot - 1);
    out += ",\"url\":" + url(slot) + ",\"connections\":" + std::to_string(nodes[slot]->accepted.load()) +
           ",\"requests\":" + std::to_string(nodes[slot]->requests.load(std::memory_order_relaxed));
    if (slot > 0) out += ",\"bls_pubkey\":\"" + signers[slot - 1].pubkey_b58 + "\"";
    std::lock_guard lock(faults[slot]->mu);
    out += ",\"faults\":" + fault_json(faults[slot]->settings) + "}";
  }
  return out + "]}";
}

// Expects a change that read_control accepted, with touched as long as faults.
void Devnet::Impl::apply_control(ControlChange change) {
  // A changed node starts its fault sequence afresh. An untouched offset_pair node keeps its
  // draws but takes its new sign: a change elsewhere may have moved it to another pair or end.
  const auto signs = offset_signs(change.faults);
  for (std::size_t s = 0; s < change.faults.size(); ++s) {
    if (change.touched[s]) {
      // Moves the settings out of the change, which is why the signs for all slots are computed
      // before the loop.
      set_faults(s, std::move(change.faults[s]), signs[s]);
    } else {
      std::lock_guard lock(faults[s]->mu);  // draw() reads the sign on the node's thread
      faults[s]->offset_sign = signs[s];
    }
  }
  // Tests for presence, not value: a quorum of 0 is stored, and a missing member leaves the
  // current one alone.
  if (change.quorum) quorum.store(*change.quorum);
  if (change.close_after_reply) close_after_reply.store(*change.close_after_reply);
  if (change.epoch == ControlChange::Epoch::Pin) clock.pin(change.pin_at);
  if (change.epoch == ControlChange::Epoch::Unpin) clock.unpin();
  // Comes last, when settings, quorum and epoch are all in place.
  refresh_tree();
}

Reply Devnet::Impl::control(const HttpRequest& req) {
  namespace bhttp = boost::beast::http;
  if (req.method() == bhttp::verb::get) return json_reply(200, control_state());
  if (req.method() != bhttp::verb::post) {
    Reply r = text_reply(405, "GET or POST\n");
    r.extra_headers = "allow: GET, POST\r\n";
    return r;
  }
  // Held from copying the settings to writing the reply. Otherwise two POSTs could start from the
  // same copy and the later would undo the earlier. The slot locks are taken inside it, one at a
  // time.
  std::lock_guard control_lock(control_mu);
  ControlChange change;
  change.faults.reserve(faults.size());
  for (auto& f : faults) {
    std::lock_guard lock(f->mu);
    change.faults.push_back(f->settings);
  }
  // Only the copy has been edited so far, so a refused body leaves the running network unchanged.
  if (auto error = read_control(req.body(), signers.size(), change)) {
    std::string body = "{\"error\":";
    api::json::append_string(body, *error);
    return json_reply(400, body + "}");
  }
  apply_control(std::move(change));
  return json_reply(200, control_state());
}

}  // namespace devnet
