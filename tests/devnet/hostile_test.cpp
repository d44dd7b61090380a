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
#include "bn254/g2.hpp"
#include "bn254/pairing.hpp"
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

// ---- answers that decode but do not verify ----------------------------------------------------
//
// Verification is the pairing check a reader does: e(S, -G2) e(H(m), K) = 1.

using Sig = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, 64>;
using Bytes = std::vector<std::uint8_t>;

struct Answer {
  Sig sig{};
  Key key{};
};

bn254::G1 g1_of(const Sig& s) {
  const auto p = bn254::g1_decode_compressed(s);
  if (!p) throw std::runtime_error("not a G1 point");
  return bn254::G1::from_affine(*p);
}

bn254::G2 g2_of(const Key& k) {
  const auto q = bn254::g2_decode_compressed(k);
  if (!q) throw std::runtime_error("not a G2 point");
  return bn254::G2::from_affine(*q);
}

bool pairing_verifies(const bn254::G1& sig, const bn254::G2& key, const Bytes& message) {
  const bn254::G1Affine ps[] = {sig.to_affine(), devnet::hash_to_g1(message)};
  const bn254::G2Affine qs[] = {-bn254::g2_generator(), key.to_affine()};
  return bn254::pairing_check(ps, qs);
}

bool pairing_verifies(const Sig& sig, const Key& key, const Bytes& message) {
  return pairing_verifies(g1_of(sig), g2_of(key), message);
}

// What a hostile run answered to one signing request, with what the test derived by itself.
struct Seen {
  std::size_t signers = 0;
  std::vector<bool> hostile;               // by signer
  std::vector<Answer> answers;             // by signer
  std::vector<bn254::Scalar> secret;       // by index 0..signers
  std::vector<Key> pubkey;                 // by index 0..signers
  std::array<std::uint8_t, 32> account{};
  Bytes intent;                            // signCrossChainSwap || 0x00 || account

  // Signer k's honest signature over `message`.
  [[nodiscard]] Sig signature(std::size_t k, const Bytes& message) const { return devnet::sign(secret[k], message).bytes; }
  [[nodiscard]] bool verifies(const Answer& a, const Bytes& message) const { return pairing_verifies(a.sig, a.key, message); }
  // The README's "next signer": (i + 1) mod N, or 1 with a single signer.
  [[nodiscard]] std::size_t next(std::size_t i) const { return signers == 1 ? 1 : (i + 1) % signers; }
};

// D of offset_pair: the devnet's hash to G1 over the documented tag.
bn254::G1 offset_d() {
  constexpr std::string_view tag = "KORVAX-DEVNET:HOSTILE:G1-OFFSET:V1";
  return bn254::G1::from_affine(devnet::hash_to_g1(Bytes(tag.begin(), tag.end())));
}

// Decodes an answer as a careful reader would: a G1 point other than the identity, a key on the
// twist and in the order-r subgroup, each of the right length.
Answer decoded(const json::object& value) {
  Answer a;
  const auto sig = bytes_of(value.at("bls_signature"));
  const auto key = bytes_of(value.at("bls_pubkey"));
  EXPECT_EQ(sig.size(), 32u);
  EXPECT_EQ(key.size(), 64u);
  if (sig.size() != 32 || key.size() != 64) return a;
  std::copy(sig.begin(), sig.end(), a.sig.begin());
  std::copy(key.begin(), key.end(), a.key.begin());
  const auto s = bn254::g1_decode_compressed(a.sig);
  EXPECT_TRUE(s && !s->infinity && bn254::g1_is_on_curve(*s)) << "signature is no G1 point";
  const auto q = bn254::g2_decode_compressed(a.key);
  EXPECT_TRUE(q && !q->infinity && bn254::g2_is_on_curve(*q) && bn254::g2_is_in_subgroup_by_order(*q)) << "key is no G2 point";
  return a;
}

struct FailingCase {
  std::string mode;
  std::vector<std::string> targets;  // the signers set to the mode
  std::size_t signers;
  bool sum_verifies;  // the plain aggregate of every answer verifies for the intent
  std::function<void(const Seen&)> check;  // what the mode's definition adds to "decodes, does not verify"
};

TEST_F(HostileSigner, AnswersDecodeButDoNotVerify) {
  // A share of the signers signs the second version: it verifies for that and nothing else.
  const auto signs_second_version = [](const Seen& s) {
    Bytes v2 = s.intent;
    v2.push_back(0x02);
    for (std::size_t i = 0; i < s.signers; ++i) EXPECT_EQ(s.verifies(s.answers[i], v2), s.hostile[i]) << i;
  };
  const FailingCase cases[] = {
      {"other_message", {"0"}, 4, false,
       [](const Seen& s) {
         auto other = s.account;
         other[31] ^= 0x01;
         EXPECT_EQ(s.answers[0].key, s.pubkey[0]);
         EXPECT_TRUE(s.verifies(s.answers[0], devnet::intent_message("signCrossChainSwap", other)))
             << "signed the intent for the account with its last bit flipped";
       }},
      {"stolen_signature", {"3"}, 4, false,
       [](const Seen& s) {
         EXPECT_EQ(s.answers[3].key, s.pubkey[3]);
         EXPECT_EQ(s.answers[3].sig, s.answers[0].sig) << "signer 0's answer, wrapping round";
         EXPECT_TRUE(pairing_verifies(s.answers[3].sig, s.pubkey[0], s.intent));
       }},
      {"stolen_signature", {"0"}, 1, false,
       [](const Seen& s) {
         EXPECT_EQ(s.answers[0].key, s.pubkey[0]);
         EXPECT_TRUE(pairing_verifies(s.answers[0].sig, s.pubkey[s.next(0)], s.intent)) << "under the key derived for index 1";
       }},
      {"stolen_key", {"1"}, 4, false,
       [](const Seen& s) {
         EXPECT_EQ(s.answers[1].key, s.pubkey[2]);
         EXPECT_TRUE(pairing_verifies(s.answers[1].sig, s.pubkey[1], s.intent)) << "its own signature";
       }},
      {"stolen_key", {"0"}, 1, false,
       [](const Seen& s) {
         EXPECT_EQ(s.answers[0].key, s.pubkey[s.next(0)]);
         EXPECT_TRUE(pairing_verifies(s.answers[0].sig, s.pubkey[0], s.intent));
       }},
      {"offset_pair", {"0", "2"}, 4, true,
       [](const Seen& s) {
         EXPECT_TRUE(g1_of(s.answers[0].sig) - g1_of(s.signature(0, s.intent)) == offset_d()) << "the lower adds D";
         EXPECT_TRUE(g1_of(s.answers[2].sig) - g1_of(s.signature(2, s.intent)) == -offset_d()) << "the higher subtracts it";
         EXPECT_TRUE(g1_of(s.answers[0].sig) + g1_of(s.answers[2].sig) ==
                     g1_of(s.signature(0, s.intent)) + g1_of(s.signature(2, s.intent)));
       }},
      {"offset_pair", {"0-3"}, 4, true,
       [](const Seen& s) {
         for (std::size_t i = 0; i < 4; ++i) {
           const auto d = i % 2 == 0 ? offset_d() : -offset_d();  // pairs (0, 1) and (2, 3)
           EXPECT_TRUE(g1_of(s.answers[i].sig) - g1_of(s.signature(i, s.intent)) == d) << i;
         }
       }},
      {"second_message", {"0-1"}, 4, false, signs_second_version},  // exactly half
      {"second_message", {"1-2"}, 5, false, signs_second_version},  // 40 %
  };
  const std::string account = account_text(11);
  for (const auto& c : cases) {
    for (const bool by_control : {false, true}) {
      SCOPED_TRACE(c.mode + (by_control ? " through /control" : " through --fault") + ", first target " + c.targets[0]);
      auto o = pinned_options(c.signers);
      std::string change = R"({"faults":{)";
      for (const auto& t : c.targets) {
        if (!by_control) o.faults.emplace_back(t, "hostile=" + c.mode);
        change += (change.back() == '{' ? "\"" : ",\"") + t + R"(":{"hostile":")" + c.mode + "\"}";
      }
      Network net(o);
      if (by_control) {
        const auto r = post(net->port(), change + "}}", "/control");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
      }
      const auto state = json::parse(harness::http_request(net->port(), "GET", "/control")->body);

      Seen s;
      s.signers = c.signers;
      s.account = account_bytes(account);
      s.intent = devnet::intent_message("signCrossChainSwap", s.account);
      for (std::uint32_t k = 0; k <= c.signers; ++k) {
        s.secret.push_back(devnet::derive_secret_key(o.seed, k));
        s.pubkey.push_back(devnet::public_key(s.secret.back()).bytes);
      }
      json::array answering;
      for (std::size_t i = 0; i < c.signers; ++i) {
        const auto shown = state.at("nodes").at(1 + i).at("faults").at("hostile").as_string();
        s.hostile.push_back(shown == c.mode);
        if (!s.hostile.back()) {
          EXPECT_EQ(shown, "none") << i;
          answering.push_back(i);
        }
        const auto first = rpc(net->signer_port(i), "signCrossChainSwap", "[\"" + account + "\"]");
        const auto& v = first.at("result").at("value").as_object();
        EXPECT_EQ(v.at("bump"), json::value(devnet::bump_seed(s.account)));
        // Asked again, from the signer's caches, the answer is the same.
        EXPECT_EQ(rpc(net->signer_port(i), "signCrossChainSwap", "[\"" + account + "\"]").at("result").at("value"), v) << i;
        s.answers.push_back(decoded(v));
      }
      ASSERT_EQ(std::count(s.hostile.begin(), s.hostile.end(), true), static_cast<long>(c.signers - answering.size()));
      ASSERT_LT(answering.size(), c.signers) << "GET /control shows the mode";
      for (std::size_t i = 0; i < c.signers; ++i) {
        EXPECT_EQ(s.verifies(s.answers[i], s.intent), !s.hostile[i]) << "signer " << i;
      }
      bn254::G1 sig_sum = bn254::G1::identity();
      bn254::G2 key_sum = bn254::G2::identity();
      for (const auto& a : s.answers) sig_sum = sig_sum + g1_of(a.sig), key_sum = key_sum + g2_of(a.key);
      EXPECT_EQ(pairing_verifies(sig_sum, key_sum, s.intent), c.sum_verifies) << "the plain aggregate of every answer";
      c.check(s);

      // The hostile signers sit out root rounds; the others' aggregate key is a leaf of the root.
      EXPECT_EQ(state.at("answering_signers"), json::value(answering));
      if (!answering.empty()) {
        bn254::G2 sum = bn254::G2::identity();
        for (const auto& i : answering) sum = sum.add_mixed(net->signers()[i.to_number<std::size_t>()].point);
        const auto key = bn254::g2_encode_compressed(sum.to_affine());
        const auto proof = rpc(net->signer_port(0), "getBlsMerkleProof", "[\"" + bls::base58_encode(key) + "\"]");
        const auto& p = proof.at("result").at("value");
        const auto root = unbase58(state.at("merkle_root").as_string());
        std::array<std::uint8_t, 32> r{};
        std::copy(root.begin(), root.end(), r.begin());
        EXPECT_TRUE(proof_verifies({key.begin(), key.end()}, p.at("leaf_index").to_number<std::uint64_t>(),
                                   proof_from_json(p.at("proof_hashes").as_array()), r));
      }
    }
  }
}

// The signers set to offset_pair pair up in index order, whichever change set them; an odd
// count is refused whole.
TEST_F(HostileSigner, OffsetPairsFormInIndexOrderAndOnlyInEvenNumbers) {
  Network net(pinned_options(4));
  const std::string account = account_text(12);
  const auto intent = devnet::intent_message("signCrossChainSwap", account_bytes(account));
  auto control = [&](const std::string& body) {
    const auto r = post(net->port(), body, "/control");
    if (!r) throw std::runtime_error("no control reply");
    return *r;
  };
  // The offset of signer i's answer from its honest signature, in units of D: +1, -1 or 0.
  auto offset = [&](std::size_t i) {
    const auto v = rpc(net->signer_port(i), "signCrossChainSwap", "[\"" + account + "\"]").at("result").at("value");
    const auto diff = g1_of(decoded(v.as_object()).sig) - g1_of(devnet::sign(net->signers()[i].secret, intent).bytes);
    return diff == offset_d() ? 1 : diff == -offset_d() ? -1 : diff.is_identity() ? 0 : 99;
  };
  EXPECT_EQ(control(R"({"faults":{"1":{"hostile":"offset_pair"}}})").status, 400);
  EXPECT_EQ(offset(1), 0) << "a refused change changes nothing";
  ASSERT_EQ(control(R"({"faults":{"1-2":{"hostile":"offset_pair"}}})").status, 200);
  EXPECT_EQ((std::vector{offset(0), offset(1), offset(2), offset(3)}), (std::vector{0, 1, -1, 0}));
  // Two more, one on each side: signers 1 and 2 change partners and signs without being named.
  ASSERT_EQ(control(R"({"faults":{"0":{"hostile":"offset_pair"},"3":{"hostile":"offset_pair"}}})").status, 200);
  EXPECT_EQ((std::vector{offset(0), offset(1), offset(2), offset(3)}), (std::vector{1, -1, 1, -1}));
  const auto odd = control(R"({"faults":{"0":null}})");
  EXPECT_EQ(odd.status, 400);
  EXPECT_NE(odd.body.find("even number"), std::string::npos) << odd.body;
  ASSERT_EQ(control(R"({"faults":{"0":null,"3":null}})").status, 200);
  EXPECT_EQ((std::vector{offset(0), offset(1), offset(2), offset(3)}), (std::vector{0, 1, -1, 0}));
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
