// Hostile signer answers, connection and request counts and --close-after-reply, seen over real
// loopback sockets: each forged text is checked for the defect it claims with the curve library,
// and the oversized and slow bodies are read as a client would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include "bls/messages.hpp"
#include "bn254/encoding.hpp"
#include "devnet/crypto.hpp"
#include "devnet/hostile.hpp"
#include "support.hpp"

namespace {

using namespace devnet_test;
namespace json = boost::json;

std::vector<std::uint8_t> bytes_of(const json::value& v) { return unbase58(v.as_string()); }

std::array<std::uint8_t, 32> account_bytes(const std::string& text) {
  auto b = unbase58(text);
  std::array<std::uint8_t, 32> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// A raw client: sends one request, then reads what comes back, keeping the head and the last
// 4 KiB of the body.
struct RawRead {
  std::string head;
  std::uint64_t body_bytes = 0;
  std::string tail;
  bool closed = false;  // the server ended the stream
};

class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "cannot send to port " << port;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    sent_ = std::chrono::steady_clock::now();
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Reads on until `limit` body bytes came in all, the stream ended, `idle` passed without a
  // byte, or `within` passed since the request went out.
  const RawRead& read(std::uint64_t limit, std::chrono::milliseconds idle,
                      std::chrono::milliseconds within = std::chrono::hours(1)) {
    std::vector<char> buf(1 << 16);
    const auto until = sent_ + within;
    while (fd_ >= 0 && !got_.closed && got_.body_bytes < limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min(idle, left).count())) <= 0) break;
      const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) {
        got_.closed = true;
        break;
      }
      std::string_view bytes(buf.data(), static_cast<std::size_t>(n));
      if (!in_body_) {
        pending_.append(bytes);
        const auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        got_.head = pending_.substr(0, end + 4);
        bytes = std::string_view(pending_).substr(end + 4);
        in_body_ = true;
      }
      got_.body_bytes += bytes.size();
      got_.tail.append(bytes);
      if (got_.tail.size() > 8192) got_.tail.erase(0, got_.tail.size() - 4096);
    }
    return got_;
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point sent_;
  std::string pending_;
  bool in_body_ = false;
  RawRead got_;
};

RawRead raw_exchange(std::uint16_t port, const std::string& request, std::uint64_t limit,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  RawClient c(port, request);
  return c.read(limit, timeout);
}

// The content-length a head declares; none: -1.
long long declared_length(const std::string& head) {
  const auto at = head.find("content-length: ");
  return at == std::string::npos ? -1 : std::stoll(head.substr(at + 16));
}

class HostileSigner : public ::testing::Test {
 protected:
  // Signer 0 hostile with `settings`, signer 1 honest.
  static std::unique_ptr<Network> start(const std::string& settings) {
    auto o = pinned_options(2);
    o.faults = {{"0", settings}};
    return std::make_unique<Network>(o);
  }
};

struct ForgedCase {
  std::string mode;
  // Checks the (signature, key) bytes of the hostile answer against the honest ones.
  std::function<void(const json::value& sig, const json::value& key, const std::vector<std::uint8_t>& real_sig,
                     const std::vector<std::uint8_t>& real_key)>
      check;
};

TEST_F(HostileSigner, ForgedTextsCarryExactlyTheirDefect) {
  using Bytes = std::vector<std::uint8_t>;
  const ForgedCase cases[] = {
      {"off_curve",
       [](const json::value& sig, const json::value&, const Bytes&, const Bytes&) {
         const auto b = bytes_of(sig);
         ASSERT_EQ(b.size(), 32u);
         std::array<std::uint8_t, 32> x{};
         std::copy(b.begin(), b.end(), x.begin());
         EXPECT_TRUE(bn254::Fp::from_be_bytes(x)) << "x must be a field element";
         EXPECT_FALSE(bn254::g1_decode_compressed(x)) << "x must have no curve point";
       }},
      {"x_ge_p",
       [](const json::value& sig, const json::value&, const Bytes&, const Bytes&) {
         const auto b = bytes_of(sig);
         ASSERT_EQ(b.size(), 32u);
         std::array<std::uint8_t, 32> x{};
         std::copy(b.begin(), b.end(), x.begin());
         EXPECT_EQ(x[0] & 0xc0, 0) << "no flags";
         EXPECT_FALSE(bn254::Fp::from_be_bytes(x)) << "x must not be below p";
         EXPECT_FALSE(bn254::g1_decode_compressed(x));
         --x[31];  // p itself: one more step down would be p - 1
         EXPECT_FALSE(bn254::Fp::from_be_bytes(x));
       }},
      {"non_subgroup",
       [](const json::value& sig, const json::value& key, const Bytes& real_sig, const Bytes&) {
         EXPECT_EQ(bytes_of(sig), real_sig) << "only the key is forged";
         const auto b = bytes_of(key);
         ASSERT_EQ(b.size(), 64u);
         std::array<std::uint8_t, 64> k{};
         std::copy(b.begin(), b.end(), k.begin());
         const auto q = bn254::g2_decode_compressed(k);
         ASSERT_TRUE(q) << "a point on the twist";
         EXPECT_FALSE(q->infinity);
         EXPECT_TRUE(bn254::g2_is_on_curve(*q));
         EXPECT_FALSE(bn254::g2_is_in_subgroup(*q));
         EXPECT_FALSE(bn254::g2_is_in_subgroup_by_order(*q));
       }},
      {"infinity_key",
       [](const json::value&, const json::value& key, const Bytes&, const Bytes&) {
         Bytes want(64, 0);
         want[0] = 0x40;
         EXPECT_EQ(bytes_of(key), want);
       }},
      {"zero_key",
       [](const json::value&, const json::value& key, const Bytes&, const Bytes&) {
         EXPECT_EQ(bytes_of(key), Bytes(64, 0));
       }},
      {"signature_length",
       [](const json::value& sig, const json::value& key, const Bytes& real_sig, const Bytes& real_key) {
         const auto b = bytes_of(sig);
         ASSERT_EQ(b.size(), 33u);
         EXPECT_TRUE(std::equal(real_sig.begin(), real_sig.end(), b.begin()));
         EXPECT_EQ(bytes_of(key), real_key);
       }},
      {"key_length",
       [](const json::value& sig, const json::value& key, const Bytes& real_sig, const Bytes& real_key) {
         EXPECT_EQ(bytes_of(key), Bytes(real_key.begin(), real_key.end() - 1));
         EXPECT_EQ(bytes_of(sig), real_sig);
       }},
      {"non_base58",
       [](const json::value& sig, const json::value& key, const Bytes&, const Bytes&) {
         EXPECT_FALSE(bls::base58_decode(sig.as_string()));
         EXPECT_FALSE(bls::base58_decode(key.as_string()));
         EXPECT_NE(std::string_view(sig.as_string()).find('0'), std::string_view::npos);
       }},
  };
  const std::string account = account_text(3);
  const auto acc = account_bytes(account);
  for (const auto& c : cases) {
    auto net = start("hostile=" + c.mode);
    const auto& signer = (*net)->signers()[0];
    const Bytes real_sig = unbase58(devnet::sign(signer.secret, devnet::intent_message("signCrossChainSwap", acc)).to_base58());
    const Bytes real_key(signer.pubkey.bytes.begin(), signer.pubkey.bytes.end());
    for (int i = 0; i < 2; ++i) {  // the second from the signer's cache
      const auto reply = rpc((*net)->signer_port(0), "signCrossChainSwap", "[\"" + account + "\"]");
      const auto& v = reply.at("result").at("value").as_object();
      EXPECT_EQ(v.at("bump"), json::value(devnet::bump_seed(acc))) << c.mode;
      SCOPED_TRACE(c.mode);
      c.check(v.at("bls_signature"), v.at("bls_pubkey"), real_sig, real_key);
    }
    // Other methods, and the honest signer, are answered honestly.
    const auto proof = rpc((*net)->signer_port(0), "getBlsMerkleProof", "[\"" + signer.pubkey_b58 + "\"]");
    EXPECT_TRUE(proof.at("result").at("value").at("proof_hashes").is_array()) << c.mode;
    const auto honest = rpc((*net)->signer_port(1), "signCrossChainSwap", "[\"" + account + "\"]");
    EXPECT_EQ(honest.at("result").at("value").at("bls_pubkey"), json::value((*net)->signers()[1].pubkey_b58)) << c.mode;
    // The hostile signer sits out root rounds, so the honest one alone forms the answering set.
    const auto state = json::parse(harness::http_request((*net)->port(), "GET", "/control")->body);
    EXPECT_EQ(state.at("answering_signers"), json::parse("[1]")) << c.mode;
    EXPECT_EQ(state.at("nodes").at(1).at("faults").at("hostile"), json::value(c.mode));
  }
}

TEST_F(HostileSigner, HugeBodyDeclaresItsLengthAndEndsInTheRealReply) {
  auto net = start("hostile=huge_body");
  const std::string account = account_text(4);
  const auto r = raw_exchange((*net)->signer_port(0), post_request(request_body("signCrossChainSwap", "[\"" + account + "\"]")),
                              std::uint64_t{1} << 30);
  const auto honest = post((*net)->signer_port(0), request_body("getHealth", "null"));  // still answers
  ASSERT_TRUE(honest);
  EXPECT_EQ(honest->status, 200);
  ASSERT_NE(r.head.find("content-length: "), std::string::npos) << r.head;
  const auto declared = std::stoull(r.head.substr(r.head.find("content-length: ") + 16));
  EXPECT_GT(declared, devnet::kHugeBodyPadding);
  EXPECT_EQ(r.body_bytes, declared);
  // The last bytes are the real, parseable reply; whitespace before it keeps the body valid JSON.
  const auto start_of_json = r.tail.find_first_not_of(' ');
  ASSERT_NE(start_of_json, std::string::npos);
  EXPECT_GT(start_of_json, 0u);
  const auto v = json::parse(r.tail.substr(start_of_json));
  EXPECT_EQ(v.at("result").at("value").at("bls_pubkey"), json::value((*net)->signers()[0].pubkey_b58));
}

TEST_F(HostileSigner, EndlessChunkedBodyStreamsUntilTheClientLeaves) {
  auto net = start("hostile=endless_chunked,methods=signCrossChainSwap");
  const auto request = post_request(request_body("signCrossChainSwap", "[\"" + account_text(5) + "\"]"));
  constexpr std::uint64_t kRead = std::uint64_t{8} << 20;
  const auto r = raw_exchange((*net)->signer_port(0), request, kRead);
  EXPECT_NE(r.head.find("transfer-encoding: chunked"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("content-length"), std::string::npos) << r.head;
  EXPECT_GE(r.body_bytes, kRead) << "the stream ended early";
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(r.tail.find_first_not_of(" \r\n0123456789abcdef"), std::string::npos) << "only whitespace chunks";
  // Several clients leaving midway leave the node serving.
  for (int i = 0; i < 3; ++i) raw_exchange((*net)->signer_port(0), request, 1 << 20);
  EXPECT_EQ(rpc((*net)->signer_port(0), "getHealth", "null").at("result"), "ok");
}

TEST_F(HostileSigner, HugeErrorMessageIsValidUtf8OfTheStatedSize) {
  auto net = start("hostile=huge_error,hostile_share=1");
  const auto reply = rpc((*net)->signer_port(0), "signCrossChainWithdrawal", "[\"" + account_text(6) + "\"]");
  EXPECT_EQ(reply.at("error").at("code"), -32000);
  const std::string_view m = reply.at("error").at("message").as_string();
  EXPECT_EQ(m.size(), devnet::kHugeErrorBytes);
  // Boost.JSON parsed it, so it is valid UTF-8; it has multi-byte characters to be cut through.
  EXPECT_NE(m.find("\xf0\x9f\x94\xa5"), std::string_view::npos);
  EXPECT_NE(m.find("\xe2\x82\xac"), std::string_view::npos);
}

TEST_F(HostileSigner, SlowDripDeclaresTheRealLengthAndSendsTheBodyByteByByte) {
  auto net = start("none");  // made hostile below, once the honest reply is known
  const auto port = (*net)->signer_port(0);
  auto control = [&](const std::string& body) {
    const auto r = post((*net)->port(), body, "/control");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  };
  const std::string identity = request_body("getIdentity", "null");
  const auto honest = post(port, identity);
  ASSERT_TRUE(honest);
  ASSERT_EQ(honest->status, 200);
  const auto size = static_cast<long long>(honest->body.size());

  // At the default pace: the head at once, then a byte per interval.
  control(R"({"faults":{"0":{"hostile":"slow_drip","methods":["getIdentity"]}}})");
  {
    RawClient slow(port, post_request(identity, "/", false));
    const auto window = devnet::kDripInterval * 3 / 2;
    const RawRead first = slow.read(std::uint64_t(size), std::chrono::seconds(20), window);
    EXPECT_EQ(declared_length(first.head), size) << first.head;
    // A byte waits a full interval after the previous write, so the window holds at most one.
    EXPECT_LE(first.body_bytes, 2u);
    EXPECT_FALSE(first.closed);
    // More follows, each byte the honest one.
    const RawRead& more = slow.read(first.body_bytes + 1, std::chrono::seconds(20));
    EXPECT_GT(more.body_bytes, first.body_bytes);
    EXPECT_LT(more.body_bytes, std::uint64_t(size));
    EXPECT_EQ(more.tail, honest->body.substr(0, more.tail.size()));
    // Meanwhile the node's event loop is free: the same node answers another connection.
    EXPECT_EQ(rpc(port, "getHealth", "null").at("result"), "ok");
  }  // the client leaves midway

  // At a short pace the body completes, equal to the honest one, and the connection goes on.
  control(R"({"faults":{"0":{"hostile":"slow_drip","drip_ms":5}}})");
  harness::Connection c(port);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(post_request(identity, "/", false)));
    const auto r = c.read_reply(std::chrono::seconds(60));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-length"), std::to_string(size));
    EXPECT_EQ(r->body, honest->body) << i;
  }
}

// ---- connections and requests ----------------------------------------------------------------

// A per-node counter of the control state: "connections" or "requests".
std::uint64_t counted(std::uint16_t configured, std::size_t slot, const char* what) {
  const auto state = json::parse(harness::http_request(configured, "GET", "/control")->body);
  return state.at("nodes").at(slot).at(what).to_number<std::uint64_t>();
}

TEST(DevnetConnections, CountedPerNodeAndClosedAfterEachReplyWhenAsked) {
  for (const bool close_after : {false, true}) {
    auto o = pinned_options(2);
    o.close_after_reply = close_after;
    Network net(o);
    harness::Connection c(net->signer_port(1));
    ASSERT_TRUE(c.connected());
    // Keep-alive: three requests on one connection; otherwise one, then the node closes it.
    for (int i = 0; i < (close_after ? 1 : 3); ++i) {
      ASSERT_TRUE(c.send(post_request(request_body("getHealth", "null"), "/", false)));
      auto reply = c.read_reply();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->header("connection"), close_after ? "close" : "") << i;
    }
    EXPECT_EQ(c.wait_closed(std::chrono::milliseconds(close_after ? 5000 : 200)), close_after);
    for (int i = 0; i < 4; ++i) rpc(net->signer_port(0), "getHealth", "null");  // a connection each
    EXPECT_EQ(counted(net->port(), 1, "connections"), 4u) << close_after;
    EXPECT_EQ(counted(net->port(), 2, "connections"), 1u) << close_after;
    // The control reads are connections of the configured node too.
    EXPECT_EQ(counted(net->port(), 0, "connections"), 3u);
    // Each JSON-RPC POST counts once; control reads are not JSON-RPC.
    EXPECT_EQ(counted(net->port(), 1, "requests"), 4u) << close_after;
    EXPECT_EQ(counted(net->port(), 2, "requests"), close_after ? 1u : 3u) << close_after;
    EXPECT_EQ(counted(net->port(), 0, "requests"), 0u) << close_after;
  }
  // Switched at run time through the control endpoint.
  Network net(pinned_options(1));
  auto r = post(net->port(), R"({"close_after_reply":true})", "/control");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body).at("close_after_reply"), true);
  harness::Connection c(net->signer_port(0));
  ASSERT_TRUE(c.send(post_request(request_body("getHealth", "null"), "/", false)));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_EQ(post(net->port(), R"({"close_after_reply":1})", "/control")->status, 400);
}

TEST(DevnetRequests, CountedWhenReadEvenIfNeverOrNotYetAnswered) {
  auto o = pinned_options(2);
  o.faults = {{"0", "silent=1"}, {"1", "latency=600000"}};
  Network net(o);
  constexpr std::uint64_t kPosts = 3;
  std::vector<std::unique_ptr<harness::Connection>> held;  // no reply is awaited
  for (std::size_t signer : {0, 1}) {
    for (std::uint64_t i = 0; i < kPosts; ++i) {
      held.push_back(std::make_unique<harness::Connection>(net->signer_port(signer)));
      ASSERT_TRUE(held.back()->send(post_request(request_body("signCrossChainSwap", "[\"" + account_text(7) + "\"]"))));
    }
  }
  const auto health = harness::http_request(net->signer_port(0), "GET", "/health");  // not JSON-RPC
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The posts reach the nodes in their own time: wait (bounded) until each count reaches the
  // number sent, then require exactly that.
  for (std::size_t slot : {1, 2}) {
    std::uint64_t n = 0;
    for (int tries = 0; tries < 500 && (n = counted(net->port(), slot, "requests")) < kPosts; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(n, kPosts) << "slot " << slot;
  }
}

}  // namespace
