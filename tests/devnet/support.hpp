// Helpers shared by the devnet tests: an in-process network, JSON-RPC over raw loopback
// sockets, and an independent merkle-proof check written from the README's definitions.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bls/base58.hpp"
#include "devnet/devnet.hpp"
#include "harness/net.hpp"

namespace devnet_test {

// The length is counted in bytes of the body as given. With close set to false the connection
// stays open after the request, which a test needs to leave a client hanging or to send more on
// it.
inline std::string post_request(const std::string& body, const std::string& target = "/", bool close = true) {
  return "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + (close ? "\r\nconnection: close" : "") + "\r\n\r\n" + body;
}

// One POST on a fresh connection.
inline std::optional<harness::HttpReply> post(std::uint16_t port, const std::string& body, const std::string& target = "/",
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // A refused connection or a failed send gives nullopt, so callers see them the same way as a
  // missing reply. The connection ends with this call.
  harness::Connection c(port);
  if (!c.connected() || !c.send(post_request(body, target))) return std::nullopt;
  return c.read_reply(timeout);
}

// Both params_json and id are pasted in as raw JSON, so a caller passes null or ["77"] as it
// stands, and a string id needs its own quotes. Nothing is escaped.
inline std::string request_body(const std::string& method, const std::string& params_json, const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params_json + "}";
}

// The parsed reply of a JSON-RPC call that must come back as HTTP 200 with a JSON body.
inline boost::json::object rpc(std::uint16_t port, const std::string& method, const std::string& params_json,
                               const std::string& id = "1") {
  // Transport and HTTP failures throw, which fails the test at once. A JSON-RPC error that arrives
  // with status 200 is returned like any other reply, so the caller has to look for result or
  // error.
  auto reply = post(port, request_body(method, params_json, id));
  if (!reply) throw std::runtime_error("no reply to " + method);
  if (reply->status != 200) throw std::runtime_error(method + ": HTTP " + std::to_string(reply->status));
  return boost::json::parse(reply->body).as_object();
}

inline std::vector<std::uint8_t> unbase58(std::string_view text) {
  auto r = bls::base58_decode(text);
  // Throwing spares the callers a check, as a bad text ends the test with the text in the message.
  if (!r) throw std::runtime_error("not Base58: " + std::string(text));
  return *r;
}

// Written from tools/devnet/README.md, not from the devnet's code.
inline std::array<std::uint8_t, 32> sha256_of(const std::vector<std::uint8_t>& in) {
  std::array<std::uint8_t, 32> out{};
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// Walks from the leaf up to the root. Bit 0 of index tells which side the current hash is on, and
// each level shifts it out. For index 2 and two siblings the hash is on the left first, then index
// is 1 and it is on the right, and index ends at 0.
inline bool proof_verifies(const std::vector<std::uint8_t>& key, std::uint64_t index,
                           const std::vector<std::array<std::uint8_t, 32>>& proof, const std::array<std::uint8_t, 32>& root) {
  // Leaves are hashed behind a 0x00 byte and inner nodes behind 0x01, so the hash of a node can't
  // be passed off as that of a leaf.
  std::vector<std::uint8_t> leaf{0x00};
  leaf.insert(leaf.end(), key.begin(), key.end());
  auto h = sha256_of(leaf);
  for (const auto& sibling : proof) {
    std::vector<std::uint8_t> node{0x01};
    const bool right = index & 1;
    node.insert(node.end(), (right ? sibling : h).begin(), (right ? sibling : h).end());
    node.insert(node.end(), (right ? h : sibling).begin(), (right ? h : sibling).end());
    h = sha256_of(node);
    index >>= 1;
  }
  // A nonzero rest means that the index does not fit a tree of this depth: index 4 with two
  // siblings leaves 1 and is refused even if the hashes match.
  return h == root && index == 0;
}

inline std::vector<std::array<std::uint8_t, 32>> proof_from_json(const boost::json::array& hashes) {
  std::vector<std::array<std::uint8_t, 32>> out;
  for (const auto& h : hashes) {
    auto bytes = unbase58(h.as_string());
    // The size has to be checked before the copy, which writes as many bytes as were decoded into
    // an array of 32.
    if (bytes.size() != 32) throw std::runtime_error("proof hash of " + std::to_string(bytes.size()) + " bytes");
    std::array<std::uint8_t, 32> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    out.push_back(a);
  }
  return out;
}

// A started in-process network; stopped by the destructor.
class Network {
 public:
  // Listening comes before start, and its error message becomes an exception, so a test never
  // works with a network that has no ports.
  explicit Network(devnet::Options o) : net_(std::move(o)) {
    if (auto err = net_.listen()) throw std::runtime_error(*err);
    net_.start();
  }
  devnet::Devnet& operator*() { return net_; }
  devnet::Devnet* operator->() { return &net_; }

 private:
  devnet::Devnet net_;
};

// A fixed seed makes runs repeatable, and the pinned epoch keeps 500 current however long a test
// takes.
inline devnet::Options pinned_options(std::size_t signers = 4, std::uint64_t seed = 7) {
  devnet::Options o;
  o.signers = signers;
  o.seed = seed;
  o.start_epoch = 500;
  o.pin_epoch = true;
  return o;
}

// An account address that is valid Base58 of 32 bytes.
inline std::string account_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a{};
  // The bytes go up in steps of 3 and wrap at 256, so fill 3 gives 3, 6, 9 up to 96. Another fill
  // changes the first byte and so gives another address.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(fill + 3 * i);
  return bls::base58_encode(a);
}

}  // namespace devnet_test
