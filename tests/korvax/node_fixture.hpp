// Scripted signer nodes for repository tests: real loopback HTTP servers that answer the
// JSON-RPC methods with keys k·G2 and signatures s·G1, so that expected aggregates follow
// from sums of small scalars, independently of the aggregation code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"
#include "bn254/g1.hpp"
#include "bn254/g2.hpp"
#include "test_http_server.hpp"

namespace repo_test {

using test_support::Reply;
using test_support::TestHttpServer;

inline bn254::Scalar scalar(std::uint64_t k) { return bn254::Scalar{{k, 0, 0, 0}}; }

inline bn254::G2Affine key_point(std::uint64_t k) {
  return bn254::g2_mul(bn254::G2::from_affine(bn254::g2_generator()), scalar(k)).to_affine();
}
inline bn254::G1Affine sig_point(std::uint64_t s) {
  return bn254::g1_mul(bn254::G1::from_affine(bn254::g1_generator()), scalar(s)).to_affine();
}
inline std::string key_text(std::uint64_t k) { return bls::base58_encode(bn254::g2_encode_compressed(key_point(k))); }
inline std::string sig_text(std::uint64_t s) { return bls::base58_encode(bn254::g1_encode_compressed(sig_point(s))); }
// Signers agree when they sign one message point, here H = kMessage G1: the signer with key
// k G2 signs (kMessage k) G1.
inline constexpr std::uint64_t kMessage = 7;
inline std::string signed_text(std::uint64_t k) { return sig_text(kMessage * k); }

inline std::string envelope(const boost::json::value& value, std::uint64_t id = 0) {
  boost::json::object result{{"context", {{"slot", 7}, {"apiVersion", "2.1.6"}}}, {"value", value}};
  return boost::json::serialize(boost::json::object{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}});
}

inline std::string sign_reply(const std::string& key, const std::string& sig, int bump) {
  return envelope(boost::json::object{{"bls_pubkey", key}, {"bls_signature", sig}, {"bump", bump}});
}

inline std::string proof_reply(std::uint64_t leaf, std::vector<std::string> hashes, std::uint64_t epoch) {
  boost::json::array h;
  for (auto& x : hashes) h.emplace_back(x);
  return envelope(boost::json::object{{"leaf_index", leaf}, {"proof_hashes", h}, {"epoch", epoch}});
}

inline std::string error_reply(const std::string& message, int code = -32000) {
  return boost::json::serialize(boost::json::object{
      {"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", 0}});
}

inline std::string method_of(const test_support::ReceivedRequest& r) {
  auto v = boost::json::parse(r.body);
  return std::string(v.at("method").as_string());
}

// A node whose replies are chosen per method by the test.
struct Node {
  std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
  std::string address() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::size_t calls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += method_of(r) == method;
    return n;
  }
  void on(std::function<Reply(const std::string& method, const test_support::ReceivedRequest&)> f) {
    server->set_handler([f = std::move(f)](const test_support::ReceivedRequest& r) { return f(method_of(r), r); });
  }
  // Signs with k·G2 / s·G1 and `bump`; other methods fail.
  void signer(std::uint64_t k, std::uint64_t s, int bump) {
    on([=](const std::string& m, const auto&) {
      if (m.starts_with("signCrossChain")) return Reply::json(sign_reply(key_text(k), sig_text(s), bump));
      return Reply::json(error_reply("not here"));
    });
  }
};

}  // namespace repo_test
