// Hostile signer answers, connection counts and --close-after-reply, seen over real loopback
// sockets: each forged text is checked for the defect it claims with the curve library, and
// the oversized bodies are read as a client would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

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

// A raw client: sends one request, then reads at most `limit` bytes (or to the end of the
// stream, or until `timeout` passes without a byte), keeping the head and the last 4 KiB.
struct RawRead {
  std::string head;
  std::uint64_t body_bytes = 0;
  std::string tail;
  bool closed = false;  // the server ended the stream
};

RawRead raw_exchange(std::uint16_t port, const std::string& request, std::uint64_t limit,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  RawRead out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "cannot send to port " << port;
    return out;
  }
  std::vector<char> buf(1 << 16);
  std::string pending;
  bool in_body = false;
  while (out.body_bytes < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
    const auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      pending.append(got);
      const auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      out.head = pending.substr(0, end + 4);
      got = std::string_view(pending).substr(end + 4);
      in_body = true;
    }
    out.body_bytes += got.size();
    out.tail.append(got);
    if (out.tail.size() > 8192) out.tail.erase(0, out.tail.size() - 4096);
  }
  ::close(fd);
  return out;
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

// ---- connections ---------------------------------------------------------------------------

std::uint64_t accepted(std::uint16_t configured, std::size_t slot) {
  const auto state = json::parse(harness::http_request(configured, "GET", "/control")->body);
  return state.at("nodes").at(slot).at("connections").to_number<std::uint64_t>();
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
    EXPECT_EQ(accepted(net->port(), 1), 4u) << close_after;
    EXPECT_EQ(accepted(net->port(), 2), 1u) << close_after;
    // The control reads are connections of the configured node too.
    EXPECT_EQ(accepted(net->port(), 0), 3u);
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

}  // namespace
