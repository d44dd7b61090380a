// The signing methods, answered by signers only, from each signer's cache of what it signed.
#include <array>

#include "api/json_writer.hpp"
#include "bls/base58.hpp"
#include "devnet/crypto.hpp"
#include "devnet/network.hpp"

namespace devnet {

std::string Devnet::Impl::sign(Node& node, std::size_t kind, const boost::json::value* params, std::string_view id) {
  const std::string_view method = kSignMethods[kind];
  if (node.slot == 0) return error_reply(-32601, "Method not found", id);
  const boost::json::string* text = single_string(params);
  if (!text) return invalid_params("expected [account] with the account's Base58 text", id);
  std::string key;
  key.reserve(text->size() + 1);
  key.push_back(static_cast<char>('0' + kind));
  key.append(text->data(), text->size());
  const std::string* value = nullptr;
  if (auto it = node.signed_now.find(key); it != node.signed_now.end()) {
    value = &it->second;
  } else if (auto old = node.signed_before.find(key); old != node.signed_before.end()) {
    value = &node.signed_now.emplace(key, std::move(old->second)).first->second;
    node.signed_before.erase(old);
  } else {
    std::array<std::uint8_t, 32> account{};
    auto n = bls::base58_decode_into(*text, account);
    if (!n || *n != 32) return invalid_params("the account must be the Base58 text of 32 bytes", id);
    const auto& signer = signers[node.slot - 1];
    const auto signature = devnet::sign(signer.secret, intent_message(method, account));
    std::string v = "{\"bls_pubkey\":\"" + signer.pubkey_b58 + "\",\"bls_signature\":\"" + signature.to_base58() + "\",\"bump\":";
    api::json::append_uint(v, bump_seed(account));
    v.push_back('}');
    if (node.signed_now.size() >= opts.cache_size) {
      node.signed_before = std::move(node.signed_now);
      node.signed_now.clear();
    }
    value = &node.signed_now.emplace(std::move(key), std::move(v)).first->second;
  }
  return context_reply(clock.now().absolute_slot, *value, id);
}

}  // namespace devnet
