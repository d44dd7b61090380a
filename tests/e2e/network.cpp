/*
 * Runs a simulated network and the service under test as two processes and gives tests a way to
 * talk to both. The constructor starts the devnet first, reads its URL from the ready line and
 * passes it to the service through the environment, so the order can't be changed. After that,
 * page requests go to the service's port, while control changes and direct node calls go to the
 * devnet. A missing answer or wrong status is recorded as a test failure rather than thrown, but a
 * body that is not JSON still throws while being parsed.
 */
#include "network.hpp"

#include <gtest/gtest.h>

#include "bls/base58.hpp"

namespace e2e {

namespace {

// Searching from the end skips the colon after the scheme, and stoi stops at the first character
// that is not a digit.
std::uint16_t port_of(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

}  // namespace

// Asks for the connection to be closed because each call opens a new one. A failed connect or send
// gives nullopt.
std::optional<harness::HttpReply> http_post(std::uint16_t port, const std::string& target,
                                            const std::string& body) {
  harness::Connection c(port);
  if (!c.connected()) return std::nullopt;
  std::string request = "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                        "content-type: application/json\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!c.send(request)) return std::nullopt;
  return c.read_reply(std::chrono::seconds(60));
}

std::string account_text(std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(32);
  // The sum is cut to one byte, so seed 1 gives 32, 39, 46 and so on. As 31 is odd, each of the
  // 256 seeds has a different first byte and so a different account.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return bls::base58_encode(bytes);
}

Network::Network(NetworkOptions options) {
  // Port 0 leaves the choice to the system, so networks can run side by side, and the fixed seed
  // makes runs repeatable.
  std::vector<std::string> args{"--signers", std::to_string(options.signers), "--port", "0",
                                "--seed", "7", "--epoch", std::to_string(options.epoch)};
  args.insert(args.end(), options.devnet_args.begin(), options.devnet_args.end());
  devnet_ = std::make_unique<harness::Process>(KORVAX_DEVNET_BIN, args, std::map<std::string, std::string>{},
                                               dir_.path());
  if (!devnet_->wait_for_output("\n", std::chrono::seconds(30))) {
    ADD_FAILURE() << "devnet did not start: " << devnet_->stderr_text();
    // Without a devnet URL the service can't be set up, so service_ stays null and port_ stays 0.
    return;
  }
  auto out = devnet_->stdout_text();
  auto pos = out.find("ready ");
  devnet_url_ = out.substr(pos + 6, out.find('\n', pos) - pos - 6);
  devnet_port_ = port_of(devnet_url_);

  std::string last_output;
  // The callback tries one port and returns whether the service came up on it.
  port_ = harness::start_on_free_port([&](std::uint16_t port) {
    std::map<std::string, std::string> env{{"PORT", std::to_string(port)},
                                           {"KORVAX_RPC_URL", devnet_url_},
                                           {"LOG_LEVEL", "info"},
                                           {"NO_COLOR", "1"}};
    // Applied last, so a test can replace any of the variables set above, not just add new ones.
    for (const auto& [k, v] : options.service_env) env[k] = v;
    service_ = std::make_unique<harness::Process>(SIGNATURE_SERVICE_BIN, std::vector<std::string>{}, env,
                                                  dir_.path());
    if (harness::wait_for_port(port, std::chrono::seconds(30), [&] { return service_->running(); })) return true;
    // The output has to be saved before reset destroys the process, as it is the only explanation
    // left if no attempt succeeds.
    last_output = service_->stdout_text() + service_->stderr_text();
    service_.reset();
    return false;
  });
  EXPECT_NE(port_, 0) << last_output;
}

harness::HttpReply Network::get(const std::string& target) const {
  auto r = harness::http_request(port_, "GET", target, std::chrono::seconds(60));
  EXPECT_TRUE(r) << "no answer to GET " << target;
  // The empty reply lets the test go on to its other checks after the failure is recorded.
  return r ? *r : harness::HttpReply{};
}

boost::json::object Network::get_json(const std::string& target, int status) const {
  auto r = get(target);
  EXPECT_EQ(r.status, status) << target << ": " << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json") << target;
  return boost::json::parse(r.body).as_object();
}

boost::json::object Network::control(const boost::json::object& change) const {
  auto r = http_post(devnet_port_, "/control", boost::json::serialize(change));
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  return r ? boost::json::parse(r->body).as_object() : boost::json::object{};
}

boost::json::object Network::state() const {
  auto r = harness::http_request(devnet_port_, "GET", "/control");
  EXPECT_TRUE(r && r->status == 200);
  return r ? boost::json::parse(r->body).as_object() : boost::json::object{};
}

std::vector<std::string> Network::signer_urls() const {
  std::vector<std::string> out;
  // The state is kept in a named variable because the loop runs over an array inside it; a
  // temporary could be gone before the first step.
  const auto s = state();
  for (const auto& n : s.at("nodes").as_array()) {
    // The configured node has a text in its node field, and the signers do not.
    if (n.at("node").is_string()) continue;  // the configured node
    out.emplace_back(n.at("url").as_string());
  }
  return out;
}

boost::json::object Network::rpc(const std::string& node_url, const std::string& method,
                                 const boost::json::array& params) {
  // The id can be the same every time, since each call has a connection to itself and waits for
  // one reply.
  boost::json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
  auto r = http_post(port_of(node_url), "/", boost::json::serialize(request));
  EXPECT_TRUE(r && r->status == 200) << method << ": " << (r ? r->body : "no answer");
  return r ? boost::json::parse(r->body).as_object() : boost::json::object{};
}

}  // namespace e2e
