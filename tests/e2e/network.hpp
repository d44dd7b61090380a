// A simulated network (korvax-devnet) and the service pointed at it, both real processes on
// loopback, with raw JSON-RPC access to every node for independent checks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "harness/net.hpp"
#include "harness/process.hpp"

namespace e2e {

struct NetworkOptions {
  int signers = 4;
  std::uint64_t epoch = 777;  // pinned
  std::vector<std::string> devnet_args;
  std::map<std::string, std::string> service_env;
};

inline NetworkOptions with_signers(int signers, std::uint64_t epoch = 777) {
  NetworkOptions o;
  o.signers = signers;
  o.epoch = epoch;
  return o;
}

class Network {
 public:
  explicit Network(NetworkOptions options = {});

  // The service's answer to GET target.
  harness::HttpReply get(const std::string& target) const;
  // The body of GET target as JSON (the status must be `status`).
  boost::json::object get_json(const std::string& target, int status = 200) const;

  // POST /control on the devnet; returns the new state.
  boost::json::object control(const boost::json::object& change) const;
  boost::json::object state() const;

  // JSON-RPC straight to a node (URL as the devnet reports it): the whole reply object.
  static boost::json::object rpc(const std::string& node_url, const std::string& method,
                                 const boost::json::array& params);

  [[nodiscard]] const std::string& devnet_url() const { return devnet_url_; }
  // The signer nodes' URLs, in the order the service receives them.
  [[nodiscard]] std::vector<std::string> signer_urls() const;
  [[nodiscard]] std::uint16_t port() const { return port_; }
  harness::Process& service() { return *service_; }

 private:
  harness::TempDir dir_;
  std::unique_ptr<harness::Process> devnet_;
  std::unique_ptr<harness::Process> service_;
  std::string devnet_url_;
  std::uint16_t devnet_port_ = 0;
  std::uint16_t port_ = 0;
};

// Base58 text of 32 bytes derived from `seed`: a valid request account.
std::string account_text(std::uint8_t seed);

// Blocking HTTP POST of a JSON body to 127.0.0.1:port + target.
std::optional<harness::HttpReply> http_post(std::uint16_t port, const std::string& target,
                                            const std::string& body);

}  // namespace e2e
