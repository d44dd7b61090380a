// The signing methods, answered by signers only, from each signer's cache of what it signed;
// and the answers of hostile signers that decode but do not verify.
#include <array>

#include "api/json_writer.hpp"
#include "bls/base58.hpp"
#include "devnet/crypto.hpp"
#include "devnet/hostile.hpp"
#include "devnet/network.hpp"

namespace devnet {

// Looks in two cache generations, signed_now and then signed_before, and decodes the account and
// signs only when both miss. The cached value holds the key, signature and bump but no slot, which
// is read from the clock for each reply.
std::string Devnet::Impl::sign(Node& node, std::size_t kind, const boost::json::value* params, std::string_view id) {
  const std::string_view method = kSignMethods[kind];
  if (node.slot == 0) return error_reply(-32601, "Method not found", id);
  const boost::json::string* text = single_string(params);
  if (!text) return invalid_params("expected [account] with the account's Base58 text", id);
  std::string key;
  key.reserve(text->size() + 1);
  // The leading kind digit keeps one account's results under different methods apart. The text is
  // keyed undecoded, so a hit skips the Base58 work; texts that fail to decode to 32 bytes return
  // before anything is stored.
  key.push_back(static_cast<char>('0' + kind));
  key.append(text->data(), text->size());
  const std::string* value = nullptr;
  if (auto it = node.signed_now.find(key); it != node.signed_now.end()) {
    value = &it->second;
  } else if (auto old = node.signed_before.find(key); old != node.signed_before.end()) {
    // A hit in the older generation moves to the current one, so an entry still in use survives
    // the next rotation.
    value = &node.signed_now.emplace(key, std::move(old->second)).first->second;
    node.signed_before.erase(old);
  } else {
    std::array<std::uint8_t, 32> account{};
    auto n = bls::base58_decode_into(*text, account);
    if (!n || *n != 32) return invalid_params("the account must be the Base58 text of 32 bytes", id);
    // Slot 0 was turned away above, so slot 1 maps to signers[0].
    const auto& signer = signers[node.slot - 1];
    const auto signature = devnet::sign(signer.secret, intent_message(method, account));
    std::string v = "{\"bls_pubkey\":\"" + signer.pubkey_b58 + "\",\"bls_signature\":\"" + signature.to_base58() + "\",\"bump\":";
    api::json::append_uint(v, bump_seed(account));
    v.push_back('}');
    // Rotation comes before the insert so that value points into the map that stays current. With
    // a cache_size of 1024, a miss that finds 1024 entries makes them the older generation, drops
    // the previous older one and starts signed_now with the new entry alone.
    if (node.signed_now.size() >= opts.cache_size) {
      node.signed_before = std::move(node.signed_now);
      node.signed_now.clear();
    }
    value = &node.signed_now.emplace(std::move(key), std::move(v)).first->second;
  }
  return context_reply(clock.now().absolute_slot, *value, id);
}

// Takes the honest reply in body and swaps its key and signature texts for a forged pair, cached
// per node. The early false returns leave body as it was.
bool Devnet::Impl::forge_failing(Node& node, const Call& call, const FaultDecision& d, std::string& body) {
  // One past the last index stands for a method that is not a signing method.
  std::size_t kind = std::size(kSignMethods);
  for (std::size_t k = 0; k < std::size(kSignMethods); ++k) {
    if (call.method == kSignMethods[k]) kind = k;
  }
  const boost::json::string* text = single_string(call.params);
  // Only a signing result is forged: the honest reply to these params carries one.
  if (node.slot == 0 || kind == std::size(kSignMethods) || !text || body.find("\"bls_signature\":\"") == std::string::npos) {
    return false;
  }
  std::string key;
  key.reserve(text->size() + 3);
  // Mode, offset and kind take one byte each, so the account text starts at the fourth byte.
  key.push_back(static_cast<char>(d.hostile));
  key.push_back(static_cast<char>(d.offset));
  key.push_back(static_cast<char>('0' + kind));
  key.append(text->data(), text->size());
  auto it = node.forged.find(key);
  if (it == node.forged.end()) {
    std::array<std::uint8_t, 32> account{};
    auto n = bls::base58_decode_into(*text, account);
    if (!n || *n != 32) return false;
    const std::size_t i = node.slot - 1;
    const auto& self = signers[i];
    const auto intent = intent_message(kSignMethods[kind], account);
    // The signer stolen from; with one signer a key no node holds.
    auto stolen_secret = [&] {
      const auto j = stolen_index(i, signers.size());
      return j < signers.size() ? signers[j].secret : derive_secret_key(opts.seed, j);
    };
    std::string pk = self.pubkey_b58, sig;
    switch (d.hostile) {
      case HostileMode::OtherMessage:
        sig = devnet::sign(self.secret, intent_message(kSignMethods[kind], other_account(account))).to_base58();
        break;
      case HostileMode::StolenSignature: sig = devnet::sign(stolen_secret(), intent).to_base58(); break;
      // The reverse of StolenSignature: the signer's own signature appears under the other key.
      case HostileMode::StolenKey:
        pk = public_key(stolen_secret()).to_base58();
        sig = devnet::sign(self.secret, intent).to_base58();
        break;
      case HostileMode::OffsetPair: {
        // A zero offset forges nothing, and returning here keeps it out of the cache.
        const auto s = d.offset == 0 ? std::nullopt : offset_signature(devnet::sign(self.secret, intent), d.offset);
        if (!s) return false;
        sig = s->to_base58();
        break;
      }
      case HostileMode::SecondMessage: sig = devnet::sign(self.secret, second_message(intent)).to_base58(); break;
      default: return false;
    }
    // A full map is emptied outright, with no older generation, and before the insert so that it
    // stays valid.
    if (node.forged.size() >= opts.cache_size) node.forged.clear();
    it = node.forged.emplace(std::move(key), std::pair{std::move(pk), std::move(sig)}).first;
  }
  return replace_signing_texts(body, it->second.first, it->second.second);
}

}  // namespace devnet
