#include "devnet/devnet.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bls/base58.hpp"
#include "bn254/encoding.hpp"
#include "devnet/crypto.hpp"
#include "devnet/faults.hpp"
#include "devnet/hostile.hpp"
#include "devnet/merkle.hpp"

namespace devnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kSignMethods[] = {"signCrossChainSwap", "signCrossChainWithdrawal",
                                             "signCrossChainInvalidation"};
constexpr std::chrono::seconds kIdleTimeout{120};
constexpr std::chrono::seconds kWriteTimeout{30};
constexpr std::size_t kMaxRootCache = 64;
constexpr std::uint32_t kFeatureSet = 3271415109u;
constexpr std::uint16_t kShredVersion = 50093;
constexpr double kSlotSeconds = 0.4;

// JSON-RPC error codes of the devnet (besides the standard -32700..-32600 ones).
constexpr int kInjectedError = -32000;
constexpr int kNotALeaf = -32001;
constexpr int kQuorumNotReached = -32003;
constexpr int kFutureEpoch = -32004;

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

std::string b58(std::span<const std::uint8_t> bytes) { return bls::base58_encode(bytes); }

// ---- epoch clock ---------------------------------------------------------------------------

class EpochClock {
 public:
  EpochClock(std::uint64_t start, double seconds, bool pinned)
      : t0_(Clock::now()), base_(start), pinned_(pinned) {
    slots_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(seconds / kSlotSeconds)));
    epoch_len_ = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    slot_len_ = std::max(std::chrono::nanoseconds(1), epoch_len_ / static_cast<std::int64_t>(slots_));
  }

  EpochInfo now() const {
    std::lock_guard lock(mu_);
    const auto elapsed = Clock::now() - t0_;
    EpochInfo e;
    e.slots_in_epoch = slots_;
    std::uint64_t into = 0;
    if (pinned_) {
      e.epoch = base_;
      into = static_cast<std::uint64_t>(elapsed / slot_len_);
    } else {
      const auto k = static_cast<std::uint64_t>(elapsed / epoch_len_);
      e.epoch = base_ + k;
      into = static_cast<std::uint64_t>((elapsed - epoch_len_ * static_cast<std::int64_t>(k)) / slot_len_);
    }
    e.slot_index = std::min(into, slots_ - 1);
    e.absolute_slot = e.epoch * slots_ + e.slot_index;
    e.block_height = e.absolute_slot - e.absolute_slot / 25;  // one slot in 25 skipped
    e.transaction_count = e.absolute_slot * 1700 + e.slot_index * 3;
    return e;
  }

  void pin(std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    base_ = epoch;
    t0_ = Clock::now();
    pinned_ = true;
  }

  // Advances again from the pinned epoch.
  void unpin() {
    std::lock_guard lock(mu_);
    if (!pinned_) return;
    t0_ = Clock::now();
    pinned_ = false;
  }

  bool pinned() const {
    std::lock_guard lock(mu_);
    return pinned_;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point t0_;
  std::uint64_t base_;
  bool pinned_;
  std::uint64_t slots_ = 1;
  std::chrono::nanoseconds epoch_len_{};
  std::chrono::nanoseconds slot_len_{};
};

// ---- merkle tree of the signer keys ---------------------------------------------------------

struct TreeState {
  std::uint64_t version = 0;
  std::vector<std::size_t> answering;  // signers taking part in root rounds
  std::vector<std::string> leaf_keys;  // Base58 key of each leaf
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string> proof_prefix;  // {"leaf_index":i,"proof_hashes":[...]
  Hash32 root{};
  std::string root_b58;
  std::uint8_t bump = 0;
};

bls::BlsPubkey aggregate_keys(const std::vector<SignerInfo>& signers, const std::vector<std::size_t>& which) {
  bn254::G2 sum = bn254::G2::identity();
  for (auto i : which) sum = sum.add_mixed(signers[i].point);
  return bls::BlsPubkey{bn254::g2_encode_compressed(sum.to_affine())};
}

std::shared_ptr<const TreeState> build_tree(const std::vector<SignerInfo>& signers, const bls::BlsPubkey& all,
                                            std::vector<std::size_t> answering, std::uint64_t version) {
  auto t = std::make_shared<TreeState>();
  t->version = version;
  std::vector<bls::BlsPubkey> keys;
  auto add = [&](const bls::BlsPubkey& k) {
    std::string text = k.to_base58();
    if (t->index.emplace(text, keys.size()).second) {
      keys.push_back(k);
      t->leaf_keys.push_back(std::move(text));
    }
  };
  for (const auto& s : signers) add(s.pubkey);
  add(all);
  if (!answering.empty()) add(aggregate_keys(signers, answering));
  t->answering = std::move(answering);

  std::vector<Hash32> leaves;
  leaves.reserve(keys.size());
  for (const auto& k : keys) leaves.push_back(merkle_leaf_hash(k.bytes));
  MerkleTree tree(std::move(leaves));
  t->root = tree.root();
  t->root_b58 = b58(t->root);
  t->bump = bump_seed(t->root);
  t->proof_prefix.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string s = "{\"leaf_index\":";
    append_uint(s, i);
    s.append(",\"proof_hashes\":[");
    bool first = true;
    for (const auto& h : tree.proof(i)) {
      if (!first) s.push_back(',');
      first = false;
      append_json_string(s, b58(h));
    }
    s.push_back(']');
    t->proof_prefix.push_back(std::move(s));
  }
  return t;
}

// ---- shared state ----------------------------------------------------------------------------

struct NodeFaults {
  std::mutex mu;
  FaultSettings settings;
  Prng prng;
};

std::uint64_t prng_seed(std::uint64_t seed, std::size_t slot) { return seed ^ (0x9E3779B97F4A7C15ULL * (slot + 1)); }

struct Reply {
  enum class Action { Send, CloseMidway, Silent, Padded, Endless };
  unsigned status = 200;
  std::string_view content_type = "application/json";
  std::string body;
  std::string extra_headers;  // complete header lines
  Action action = Action::Send;
};

}  // namespace

struct Devnet::Impl {
  struct Worker {
    asio::io_context ioc{1};
    std::thread thread;
  };

  struct Node {
    Node(std::size_t s, asio::io_context& c) : slot(s), ioc(c), acceptor(c) {}
    std::size_t slot;  // 0: configured node; 1 + i: signer i
    asio::io_context& ioc;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> accepted{0};  // TCP connections accepted since start
    // What this signer signed, by method digit + account text; two generations of at most
    // cache_size entries each. Touched only on this node's thread.
    std::unordered_map<std::string, std::string> signed_now, signed_before;
  };

  explicit Impl(Options o);

  Options opts;
  std::vector<SignerInfo> signers;
  bls::BlsPubkey all_aggregate;
  std::string configured_identity_b58;
  EpochClock clock;
  std::atomic<std::size_t> quorum;
  std::atomic<bool> close_after_reply;
  std::vector<std::unique_ptr<NodeFaults>> faults;  // by slot

  std::mutex control_mu;  // one control change at a time
  std::mutex tree_mu;     // guards tree and root_cache
  std::shared_ptr<const TreeState> tree;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> root_cache;  // (version, epoch)

  std::string cluster_nodes;  // rendered result of getClusterNodes
  bool listening = false;
  bool started = false;
  bool stopped = false;

  // Destruction order matters: the nodes (acceptors) go first, then the event loops with the
  // coroutine frames they still hold, then the state above that both refer to.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Node>> nodes;

  std::shared_ptr<const TreeState> current_tree() {
    std::lock_guard lock(tree_mu);
    return tree;
  }
  std::vector<std::size_t> answering_signers();
  void render_cluster_nodes();
  std::string root_value(const std::shared_ptr<const TreeState>& t, std::uint64_t epoch);

  FaultDecision draw(std::size_t slot, std::string_view method) {
    auto& f = *faults[slot];
    std::lock_guard lock(f.mu);
    if (!f.settings.applies_to(method)) return {};
    return draw_fault(f.settings, f.prng);
  }

  asio::awaitable<void> accept_loop(Node& node);
  asio::awaitable<void> session(Node& node, tcp::socket socket);
  asio::awaitable<Reply> handle(Node& node, const bhttp::request<bhttp::string_body>& req);
  std::string dispatch(Node& node, std::string_view method, const json::value* params, std::string_view id);
  std::string wrong_shape(Node& node, std::string_view method, std::string_view id);
  Reply control(const bhttp::request<bhttp::string_body>& req);
  std::string control_state();

  std::string sign(Node& node, std::size_t kind, const json::value* params, std::string_view id);
  std::string merkle_proof(const json::value* params, std::string_view id);
  std::string root_signatures(const json::value* params, std::string_view id);
  std::string epoch_info(const json::value* params, std::string_view id);
};

namespace {

using Impl = Devnet::Impl;

std::string envelope_head() { return "{\"jsonrpc\":\"2.0\",\"result\":"; }

std::string finish(std::string out, std::string_view id) {
  out.append(",\"id\":").append(id).push_back('}');
  return out;
}

std::string result_reply(std::string_view result, std::string_view id) {
  std::string out = envelope_head();
  out.append(result);
  return finish(std::move(out), id);
}

std::string error_reply(int code, std::string_view message, std::string_view id) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":";
  out.append(std::to_string(code)).append(",\"message\":");
  append_json_string(out, message);
  out.push_back('}');
  return finish(std::move(out), id);
}

std::string invalid_params(std::string_view what, std::string_view id) {
  return error_reply(-32602, "Invalid params: " + std::string(what), id);
}

// The enveloped "result" of the cross-chain and proof replies: context then value.
std::string context_reply(std::uint64_t slot, std::string_view value, std::string_view id) {
  std::string out = envelope_head();
  out.append("{\"context\":{\"slot\":");
  append_uint(out, slot);
  out.append(",\"apiVersion\":\"").append(kApiVersion).append("\"},\"value\":");
  out.append(value).push_back('}');
  return finish(std::move(out), id);
}

// The single string of a one-element params array, or nullptr.
const json::string* single_string(const json::value* params) {
  if (!params || !params->is_array() || params->get_array().size() != 1) return nullptr;
  const auto& v = params->get_array()[0];
  return v.is_string() ? &v.get_string() : nullptr;
}

bool no_params(const json::value* params) {
  return !params || params->is_null() || (params->is_array() && params->get_array().empty());
}

// "Tue, 15 Dec 2026 13:10:36 GMT", recomputed at most once a second per thread.
std::string_view http_date() {
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {buf, len};
}

std::string render_head(const Reply& r, std::size_t body_size, bool keep_alive) {
  std::string out = "HTTP/1.1 ";
  out.append(std::to_string(r.status)).push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(r.status));
  out.append(reason.data(), reason.size());
  out.append("\r\ncontent-type: ").append(r.content_type);
  out.append("\r\ncontent-length: ");
  append_uint(out, body_size);
  out.append("\r\ndate: ").append(http_date()).append("\r\n");
  out.append(r.extra_headers);
  if (!keep_alive) out.append("connection: close\r\n");
  out.append("\r\n");
  return out;
}

Reply text_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------

Devnet::Impl::Impl(Options o)
    : opts(std::move(o)), clock(opts.start_epoch, opts.epoch_seconds, opts.pin_epoch), quorum(opts.effective_quorum()),
      close_after_reply(opts.close_after_reply) {
  signers.resize(opts.signers);
  for (std::size_t i = 0; i < opts.signers; ++i) {
    auto& s = signers[i];
    s.secret = derive_secret_key(opts.seed, static_cast<std::uint32_t>(i));
    s.pubkey = public_key(s.secret);
    s.point = *bn254::g2_decode_compressed(s.pubkey.bytes);
    s.pubkey_b58 = s.pubkey.to_base58();
    s.identity_b58 = b58(node_identity(opts.seed, static_cast<std::uint32_t>(i)));
  }
  configured_identity_b58 = b58(node_identity(opts.seed, kConfiguredNodeIdentity));
  std::vector<std::size_t> everyone(opts.signers);
  for (std::size_t i = 0; i < everyone.size(); ++i) everyone[i] = i;
  all_aggregate = aggregate_keys(signers, everyone);

  std::vector<FaultSettings> initial(opts.signers + 1);
  for (const auto& [target, text] : opts.faults) {
    if (auto e = apply_fault_option(initial, target, text)) throw std::invalid_argument("--fault " + target + ":" + text + ": " + *e);
  }
  for (std::size_t slot = 0; slot < initial.size(); ++slot) {
    auto f = std::make_unique<NodeFaults>();
    f->settings = std::move(initial[slot]);
    f->prng = Prng(prng_seed(opts.seed, slot));
    faults.push_back(std::move(f));
  }
  tree = build_tree(signers, all_aggregate, answering_signers(), 1);

  for (std::size_t t = 0; t < opts.threads; ++t) workers.push_back(std::make_unique<Worker>());
  for (std::size_t slot = 0; slot <= opts.signers; ++slot) {
    nodes.push_back(std::make_unique<Node>(slot, workers[slot % workers.size()]->ioc));
  }
}

std::vector<std::size_t> Devnet::Impl::answering_signers() {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < signers.size(); ++i) {
    auto& f = *faults[1 + i];
    std::lock_guard lock(f.mu);
    if (!f.settings.may_fail_signing()) out.push_back(i);
  }
  return out;
}

void Devnet::Impl::render_cluster_nodes() {
  auto addr = [](std::uint32_t port) { return "\"127.0.0.1:" + std::to_string(port) + "\""; };
  std::string out = "[";
  // The configured node does not sign, so it advertises no RPC address here.
  out += "{\"pubkey\":\"" + configured_identity_b58 + "\",\"gossip\":" + addr(8001) + ",\"tvu\":" + addr(8002) +
         ",\"tpu\":" + addr(8003) + ",\"tpuQuic\":" + addr(8009) + ",\"tpuForwards\":" + addr(8004) +
         ",\"tpuForwardsQuic\":" + addr(8010) + ",\"tpuVote\":" + addr(8005) + ",\"serveRepair\":" + addr(8008) +
         ",\"version\":\"2.1.6\",\"featureSet\":" + std::to_string(kFeatureSet) +
         ",\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  auto other = [&](std::uint32_t k) { return b58(node_identity(opts.seed, kOtherMemberIdentityBase + k)); };
  out += ",{\"pubkey\":\"" + other(0) + "\",\"gossip\":" + addr(7001) + ",\"tvu\":" + addr(7002) + ",\"tpu\":" +
         addr(7003) + ",\"tpuQuic\":" + addr(7009) + ",\"tpuForwards\":null,\"tpuForwardsQuic\":null,\"tpuVote\":" +
         addr(7005) + ",\"serveRepair\":" + addr(7008) + ",\"rpc\":null,\"pubsub\":null,\"version\":\"2.1.5\"" +
         ",\"featureSet\":" + std::to_string(kFeatureSet - 2) + ",\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  for (std::size_t i = 0; i < signers.size(); ++i) {
    const std::uint32_t base = 20000 + static_cast<std::uint32_t>((i * 10) % 40000);
    const std::uint32_t rpc = nodes[1 + i]->port;
    out += ",{\"pubkey\":\"" + signers[i].identity_b58 + "\",\"gossip\":" + addr(base) + ",\"tvu\":" + addr(base + 1) +
           ",\"tpu\":" + addr(base + 2) + ",\"tpuQuic\":" + addr(base + 8) + ",\"tpuForwards\":" + addr(base + 3) +
           ",\"tpuForwardsQuic\":" + addr(base + 9) + ",\"tpuVote\":" + addr(base + 4) +
           ",\"serveRepair\":" + addr(base + 7) + ",\"rpc\":" + addr(rpc) + ",\"pubsub\":" + addr(rpc == 65535 ? rpc : rpc + 1) +
           ",\"version\":\"2.1.6\",\"featureSet\":" + std::to_string(kFeatureSet) +
           ",\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  }
  out += ",{\"pubkey\":\"" + other(1) + "\",\"gossip\":\"[::1]:7101\",\"tvu\":\"[::1]:7102\",\"tpu\":null" +
         ",\"version\":null,\"featureSet\":null,\"shredVersion\":" + std::to_string(kShredVersion) + "}";
  out += ",{\"pubkey\":\"" + other(2) + "\",\"gossip\":" + addr(7201) + "}";
  out += "]";
  cluster_nodes = std::move(out);
}

// ---- methods ---------------------------------------------------------------------------------

std::string Devnet::Impl::sign(Node& node, std::size_t kind, const json::value* params, std::string_view id) {
  const std::string_view method = kSignMethods[kind];
  if (node.slot == 0) return error_reply(-32601, "Method not found", id);
  const json::string* text = single_string(params);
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
    append_uint(v, bump_seed(account));
    v.push_back('}');
    if (node.signed_now.size() >= opts.cache_size) {
      node.signed_before = std::move(node.signed_now);
      node.signed_now.clear();
    }
    value = &node.signed_now.emplace(std::move(key), std::move(v)).first->second;
  }
  return context_reply(clock.now().absolute_slot, *value, id);
}

std::string Devnet::Impl::merkle_proof(const json::value* params, std::string_view id) {
  const json::string* text = single_string(params);
  if (!text) return invalid_params("expected [bls_pubkey] with the key's Base58 text", id);
  const auto t = current_tree();
  const auto info = clock.now();
  auto it = t->index.find(std::string(*text));
  if (it == t->index.end()) {
    std::array<std::uint8_t, 64> key{};
    auto n = bls::base58_decode_into(*text, key);
    if (!n || *n != 64) return invalid_params("the BLS public key must be the Base58 text of 64 bytes", id);
    return error_reply(kNotALeaf, "BLS public key is not in the BLS merkle tree of epoch " + std::to_string(info.epoch), id);
  }
  std::string value = t->proof_prefix[it->second];
  value.append(",\"epoch\":");
  append_uint(value, info.epoch);
  value.push_back('}');
  return context_reply(info.absolute_slot, value, id);
}

std::string Devnet::Impl::root_value(const std::shared_ptr<const TreeState>& t, std::uint64_t epoch) {
  {
    std::lock_guard lock(tree_mu);
    if (auto it = root_cache.find({t->version, epoch}); it != root_cache.end()) return it->second;
  }
  const auto h = hash_to_g1(root_message(epoch, t->root));
  std::string keys, sigs;
  for (auto i : t->answering) {
    if (!keys.empty()) keys.push_back(','), sigs.push_back(',');
    append_json_string(keys, signers[i].pubkey_b58);
    append_json_string(sigs, sign_hashed(signers[i].secret, h).to_base58());
  }
  std::string v = "{\"merkle_root\":\"" + t->root_b58 + "\",\"epoch\":";
  append_uint(v, epoch);
  v += ",\"bls_pubkeys\":[" + keys + "],\"bls_signatures\":[" + sigs + "],\"bump\":";
  append_uint(v, t->bump);
  v.push_back('}');
  std::lock_guard lock(tree_mu);
  if (root_cache.size() >= kMaxRootCache) root_cache.clear();
  root_cache.emplace(std::pair{t->version, epoch}, v);
  return v;
}

std::string Devnet::Impl::root_signatures(const json::value* params, std::string_view id) {
  const json::string* text = single_string(params);
  std::uint64_t epoch = 0;
  bool ok = text && !text->empty();
  if (ok) {
    auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), epoch);
    ok = ec == std::errc{} && p == text->data() + text->size();
  }
  if (!ok) return invalid_params("expected [epoch] with the epoch as a decimal string", id);
  const auto info = clock.now();
  if (epoch > info.epoch) {
    return error_reply(kFutureEpoch, "Epoch " + std::to_string(epoch) + " has not started (current epoch " +
                                         std::to_string(info.epoch) + ")", id);
  }
  const auto t = current_tree();
  const std::size_t q = quorum.load();
  if (t->answering.size() < q || t->answering.empty()) {
    return error_reply(kQuorumNotReached, "Quorum not reached for epoch " + std::to_string(epoch) + ": " +
                                              std::to_string(t->answering.size()) + " of " + std::to_string(signers.size()) +
                                              " signers answered, " + std::to_string(q) + " needed", id);
  }
  std::string out = envelope_head();
  out.append("{\"context\":{\"apiVersion\":\"").append(kApiVersion).append("\",\"slot\":");
  append_uint(out, info.absolute_slot);
  out.append("},\"value\":").append(root_value(t, epoch)).push_back('}');
  return finish(std::move(out), id);
}

std::string Devnet::Impl::epoch_info(const json::value* params, std::string_view id) {
  if (!no_params(params)) {
    bool ok = params->is_array() && params->get_array().size() == 1 && params->get_array()[0].is_object();
    if (ok) {
      for (const auto& [k, v] : params->get_array()[0].get_object()) {
        if (k == "commitment") {
          ok = ok && v.is_string() && (v.get_string() == "processed" || v.get_string() == "confirmed" || v.get_string() == "finalized");
        } else if (k == "minContextSlot") {
          ok = ok && (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0));
        } else {
          ok = false;
        }
      }
    }
    if (!ok) return invalid_params("expected [{\"commitment\":\"processed|confirmed|finalized\"}] or no params", id);
  }
  const auto e = clock.now();
  std::string r = "{\"absoluteSlot\":";
  append_uint(r, e.absolute_slot);
  r.append(",\"blockHeight\":");
  append_uint(r, e.block_height);
  r.append(",\"epoch\":");
  append_uint(r, e.epoch);
  r.append(",\"slotIndex\":");
  append_uint(r, e.slot_index);
  r.append(",\"slotsInEpoch\":");
  append_uint(r, e.slots_in_epoch);
  r.append(",\"transactionCount\":");
  append_uint(r, e.transaction_count);
  r.push_back('}');
  return result_reply(r, id);
}

std::string Devnet::Impl::dispatch(Node& node, std::string_view method, const json::value* params, std::string_view id) {
  for (std::size_t k = 0; k < std::size(kSignMethods); ++k) {
    if (method == kSignMethods[k]) return sign(node, k, params, id);
  }
  if (method == "getBlsMerkleProof") return merkle_proof(params, id);
  if (method == "getEpochInfo") return epoch_info(params, id);
  if (method == "getBlsMerkleRootSignatures") return root_signatures(params, id);
  if (method == "getClusterNodes") {
    if (!no_params(params)) return invalid_params("getClusterNodes takes no params", id);
    return result_reply(cluster_nodes, id);
  }
  if (method == "getHealth") return result_reply("\"ok\"", id);
  if (method == "getVersion") {
    return result_reply("{\"korvax-core\":\"" + std::string(kApiVersion) + "\",\"feature-set\":" + std::to_string(kFeatureSet) + "}", id);
  }
  if (method == "getSlot") return result_reply(std::to_string(clock.now().absolute_slot), id);
  if (method == "getIdentity") {
    const std::string& ident = node.slot == 0 ? configured_identity_b58 : signers[node.slot - 1].identity_b58;
    return result_reply("{\"identity\":\"" + ident + "\"}", id);
  }
  return error_reply(-32601, "Method not found", id);
}

// Valid JSON whose record a reader of the method must reject.
std::string Devnet::Impl::wrong_shape(Node& node, std::string_view method, std::string_view id) {
  const auto e = clock.now();
  const std::string slot = std::to_string(e.absolute_slot), epoch = std::to_string(e.epoch);
  for (auto m : kSignMethods) {
    if (method == m) {
      const std::string pk = node.slot == 0 ? std::string() : signers[node.slot - 1].pubkey_b58;
      // Two-number apiVersion, null signature, bump out of range.
      return result_reply("{\"context\":{\"slot\":" + slot + ",\"apiVersion\":\"2.1\"},\"value\":{\"bls_pubkey\":\"" + pk +
                              "\",\"bls_signature\":null,\"bump\":256}}", id);
    }
  }
  if (method == "getBlsMerkleProof") {
    return result_reply("{\"context\":{\"slot\":" + slot + "},\"value\":{\"leaf_index\":\"0\",\"proof_hashes\":{},\"epoch\":-1}}", id);
  }
  if (method == "getEpochInfo") {
    return result_reply("{\"absoluteSlot\":" + slot + ",\"epoch\":\"" + epoch + "\",\"slotIndex\":-1,\"slotsInEpoch\":" +
                            std::to_string(e.slots_in_epoch) + "}", id);
  }
  if (method == "getClusterNodes") {
    return result_reply("[{\"pubkey\":\"" + configured_identity_b58 + "\",\"rpc\":\"localhost:" + std::to_string(nodes[0]->port) + "\"}]", id);
  }
  if (method == "getBlsMerkleRootSignatures") {
    return result_reply("{\"context\":{\"slot\":" + slot + "},\"value\":{\"merkle_root\":\"" + current_tree()->root_b58 +
                            "\",\"epoch\":\"" + epoch + "\",\"bls_pubkeys\":\"\",\"bump\":-1}}", id);
  }
  return result_reply("{\"unexpected\":true}", id);
}

// ---- control ---------------------------------------------------------------------------------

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
    out += slot == 0 ? std::string("{\"node\":\"configured\"") : "{\"node\":" + std::to_string(slot - 1);
    out += ",\"url\":" + url(slot) + ",\"connections\":" + std::to_string(nodes[slot]->accepted.load());
    if (slot > 0) out += ",\"bls_pubkey\":\"" + signers[slot - 1].pubkey_b58 + "\"";
    std::lock_guard lock(faults[slot]->mu);
    out += ",\"faults\":" + fault_json(faults[slot]->settings) + "}";
  }
  return out + "]}";
}

Reply Devnet::Impl::control(const bhttp::request<bhttp::string_body>& req) {
  if (req.method() == bhttp::verb::get) return json_reply(200, control_state());
  if (req.method() != bhttp::verb::post) {
    Reply r = text_reply(405, "GET or POST\n");
    r.extra_headers = "allow: GET, POST\r\n";
    return r;
  }
  auto fail = [](const std::string& msg) { return json_reply(400, "{\"error\":" + json::serialize(json::value(msg)) + "}"); };
  boost::system::error_code ec;
  json::value body = json::parse(req.body(), ec);
  if (ec || !body.is_object()) return fail("the body must be a JSON object");
  const auto& o = body.get_object();

  std::lock_guard control_lock(control_mu);
  std::vector<FaultSettings> next;
  next.reserve(faults.size());
  for (auto& f : faults) {
    std::lock_guard lock(f->mu);
    next.push_back(f->settings);
  }
  std::vector<bool> touched(faults.size(), false);
  std::optional<std::size_t> new_quorum;
  std::optional<bool> new_close_after_reply;
  enum class EpochChange { None, Pin, Unpin } epoch_change = EpochChange::None;
  std::uint64_t pin_at = 0;
  for (const auto& [k, v] : o) {
    if (k == "reset") {
      if (!v.is_bool()) return fail("reset must be true or false");
      if (v.get_bool()) {
        for (std::size_t s = 0; s < next.size(); ++s) next[s] = FaultSettings{}, touched[s] = true;
      }
    } else if (k == "faults") {
      if (!v.is_object()) return fail("faults must be an object of NODE: settings");
      for (const auto& [target, settings] : v.get_object()) {
        std::string err;
        auto slots = parse_target(target, signers.size(), err);
        if (slots.empty()) return fail(err);
        for (auto s : slots) {
          touched[s] = true;
          if (settings.is_null()) {
            next[s] = FaultSettings{};
          } else if (!settings.is_object()) {
            return fail("the settings of " + std::string(target) + " must be an object or null");
          } else if (auto e = apply_fault_json(next[s], settings.get_object())) {
            return fail(std::string(target) + ": " + *e);
          }
        }
      }
    } else if (k == "quorum") {
      std::uint64_t q = 0;
      if (v.is_uint64()) q = v.get_uint64();
      else if (v.is_int64() && v.get_int64() >= 0) q = static_cast<std::uint64_t>(v.get_int64());
      else return fail("quorum must be a whole number");
      if (q > signers.size()) return fail("quorum above the number of signers");
      new_quorum = static_cast<std::size_t>(q);
    } else if (k == "epoch") {
      if (v.is_null()) {
        epoch_change = EpochChange::Unpin;
      } else if (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0)) {
        epoch_change = EpochChange::Pin;
        pin_at = v.to_number<std::uint64_t>();
      } else {
        return fail("epoch must be a whole number or null");
      }
    } else if (k == "close_after_reply") {
      if (!v.is_bool()) return fail("close_after_reply must be true or false");
      new_close_after_reply = v.get_bool();
    } else {
      return fail("unknown member '" + std::string(k) + "' (reset, faults, quorum, epoch, close_after_reply)");
    }
  }
  // Everything checked: apply. A changed node starts its fault sequence afresh.
  for (std::size_t s = 0; s < next.size(); ++s) {
    if (!touched[s]) continue;
    std::lock_guard lock(faults[s]->mu);
    faults[s]->settings = std::move(next[s]);
    faults[s]->prng = Prng(prng_seed(opts.seed, s));
  }
  if (new_quorum) quorum.store(*new_quorum);
  if (new_close_after_reply) close_after_reply.store(*new_close_after_reply);
  if (epoch_change == EpochChange::Pin) clock.pin(pin_at);
  if (epoch_change == EpochChange::Unpin) clock.unpin();
  auto answering = answering_signers();
  std::shared_ptr<const TreeState> old = current_tree();
  if (answering != old->answering) {
    auto t = build_tree(signers, all_aggregate, std::move(answering), old->version + 1);
    std::lock_guard lock(tree_mu);
    tree = std::move(t);
    root_cache.clear();
  }
  return json_reply(200, control_state());
}

// ---- HTTP ------------------------------------------------------------------------------------

asio::awaitable<Reply> Devnet::Impl::handle(Node& node, const bhttp::request<bhttp::string_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (node.slot == 0 && path == "/control") co_return control(req);
  if (req.method() == bhttp::verb::get && path == "/health") co_return text_reply(200, "ok");
  if (req.method() != bhttp::verb::post) {
    Reply r = text_reply(405, "Used HTTP Method is not allowed. POST is required\n");
    r.extra_headers = "allow: POST\r\n";
    co_return r;
  }

  unsigned char scratch[4096];
  json::monotonic_resource mr(scratch, sizeof scratch);
  boost::system::error_code ec;
  json::value body = json::parse(std::string_view(req.body()), ec, &mr);

  std::string id = "null";
  std::string_view method;
  const json::value* params = nullptr;
  std::string early;  // a reply decided before dispatch
  if (ec) {
    early = error_reply(-32700, "Parse error", id);
  } else if (!body.is_object()) {
    early = error_reply(-32600, "Invalid request", id);
  } else {
    const auto& o = body.get_object();
    if (auto* v = o.if_contains("id")) {
      if (v->is_int64()) id = std::to_string(v->get_int64());
      else if (v->is_uint64()) id = std::to_string(v->get_uint64());
      else if (v->is_string()) id.clear(), append_json_string(id, v->get_string());
      else if (!v->is_null()) early = error_reply(-32600, "Invalid request", "null");
    }
    const auto* version = o.if_contains("jsonrpc");
    const auto* m = o.if_contains("method");
    if (early.empty() && (!version || !version->is_string() || version->get_string() != "2.0" || !m || !m->is_string())) {
      early = error_reply(-32600, "Invalid request", id);
    }
    if (early.empty()) {
      method = m->get_string();
      params = o.if_contains("params");
    }
  }

  const FaultDecision d = draw(node.slot, method);
  if (d.latency_ms > 0) {
    asio::steady_timer timer(node.ioc, std::chrono::milliseconds(d.latency_ms));
    co_await timer.async_wait(kNoThrow);
  }
  switch (d.kind) {
    case FaultKind::Silent: {
      Reply r;
      r.action = Reply::Action::Silent;
      co_return r;
    }
    case FaultKind::RateLimit: {
      Reply r = text_reply(429, "Too Many Requests\n");
      std::lock_guard lock(faults[node.slot]->mu);
      if (const auto& v = faults[node.slot]->settings.retry_after; !v.empty()) r.extra_headers = "retry-after: " + v + "\r\n";
      co_return r;
    }
    case FaultKind::ServerError: {
      unsigned status = 0;
      {
        std::lock_guard lock(faults[node.slot]->mu);
        status = faults[node.slot]->settings.status;
      }
      co_return text_reply(status, "injected fault: server error\n");
    }
    case FaultKind::Error:
      co_return json_reply(200, error_reply(kInjectedError, "Injected fault: node error", id));
    case FaultKind::WrongShape:
      co_return json_reply(200, early.empty() ? wrong_shape(node, method, id) : result_reply("{\"unexpected\":true}", id));
    case FaultKind::Malformed:
    case FaultKind::Close: {
      Reply r = json_reply(200, early.empty() ? dispatch(node, method, params, id) : early);
      // A strict prefix of a JSON object is never valid JSON.
      if (d.kind == FaultKind::Malformed) r.body.resize(r.body.size() / 2);
      else r.action = Reply::Action::CloseMidway;
      co_return r;
    }
    case FaultKind::Hostile: {
      if (d.hostile == HostileMode::HugeError) co_return json_reply(200, error_reply(kInjectedError, huge_error_message(), id));
      Reply r = json_reply(200, early.empty() ? dispatch(node, method, params, id) : early);
      if (d.hostile == HostileMode::HugeBody) r.action = Reply::Action::Padded;
      else if (d.hostile == HostileMode::EndlessChunked) r.action = Reply::Action::Endless;
      else forge_signing_reply(d.hostile, r.body);  // other methods' replies stay honest
      co_return r;
    }
    case FaultKind::None:
      break;
  }
  co_return json_reply(200, early.empty() ? dispatch(node, method, params, id) : early);
}

asio::awaitable<void> Devnet::Impl::session(Node& node, tcp::socket socket) {
  // No TCP_NODELAY (a system call per connection): every reply goes out in one write, after
  // the request that acknowledged the previous one, so Nagle's algorithm never holds it back.
  boost::system::error_code ignored;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool peer_closed = false;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    if (ec) {
      peer_closed = ec == bhttp::error::end_of_stream;
      if (ec != bhttp::error::end_of_stream && &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category()) {
        Reply bad = text_reply(400, "bad request\n");
        std::string out = render_head(bad, bad.body.size(), false) + bad.body;
        stream.expires_after(kWriteTimeout);
        co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
      }
      break;
    }
    const bool keep_alive = parser.get().keep_alive() && !close_after_reply.load(std::memory_order_relaxed);
    Reply r = co_await handle(node, parser.get());
    if (r.action == Reply::Action::Silent) {
      // Holds the connection without a word until the client gives up.
      stream.expires_never();
      char sink[512];
      for (;;) {
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
        if (rec) break;
      }
      co_return;
    }
    if (r.action == Reply::Action::Endless) {
      co_await write_endless_chunked(stream);
      co_return;
    }
    if (r.action == Reply::Action::Padded) {
      const bool sent = co_await write_padded(stream, render_head(r, kHugeBodyPadding + r.body.size(), keep_alive),
                                              kHugeBodyPadding, r.body);
      if (!sent || !keep_alive) break;
      continue;
    }
    std::string out = render_head(r, r.body.size(), keep_alive);
    if (r.action == Reply::Action::CloseMidway) {
      out.append(r.body, 0, r.body.size() / 2);
      stream.expires_after(kWriteTimeout);
      co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return;
    }
    out.append(r.body);
    stream.expires_after(kWriteTimeout);
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(out), kNoThrow);
    if (wec || !keep_alive) break;
  }
  // After the client's own close a half-close adds nothing but a system call.
  if (!peer_closed) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Devnet::Impl::accept_loop(Node& node) {
  for (;;) {
    auto [ec, socket] = co_await node.acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || !node.acceptor.is_open()) co_return;
    if (!ec) node.accepted.fetch_add(1, std::memory_order_relaxed);
    if (ec) {
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer pause(node.ioc, std::chrono::milliseconds(20));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    asio::co_spawn(node.ioc, session(node, std::move(socket)), asio::detached);
  }
}

// ---- Devnet ----------------------------------------------------------------------------------

Devnet::Devnet(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Devnet::~Devnet() { stop(); }

std::optional<std::string> Devnet::listen() {
  auto& d = *impl_;
  const auto address = asio::ip::make_address_v4("127.0.0.1");
  for (auto& node : d.nodes) {
    const std::uint16_t want = d.opts.port == 0 ? 0 : static_cast<std::uint16_t>(d.opts.port + node->slot);
    boost::system::error_code ec;
    node->acceptor.open(tcp::v4(), ec);
    if (!ec) node->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) node->acceptor.bind(tcp::endpoint(address, want), ec);
    if (!ec) node->acceptor.listen(4096, ec);
    if (ec) return "cannot listen on 127.0.0.1:" + std::to_string(want) + ": " + ec.message();
    node->port = node->acceptor.local_endpoint().port();
  }
  d.render_cluster_nodes();
  d.listening = true;
  return std::nullopt;
}

void Devnet::start() {
  auto& d = *impl_;
  if (!d.listening || d.started) return;
  d.started = true;
  for (auto& node : d.nodes) asio::co_spawn(node->ioc, d.accept_loop(*node), asio::detached);
  for (auto& w : d.workers) {
    w->thread = std::thread([&ioc = w->ioc] { ioc.run(); });
  }
}

void Devnet::stop() {
  auto& d = *impl_;
  if (d.stopped) return;
  d.stopped = true;
  for (auto& w : d.workers) w->ioc.stop();
  for (auto& w : d.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  for (auto& node : d.nodes) {
    boost::system::error_code ignored;
    node->acceptor.close(ignored);
  }
}

std::uint16_t Devnet::port() const { return impl_->nodes[0]->port; }
std::uint16_t Devnet::signer_port(std::size_t i) const { return impl_->nodes.at(1 + i)->port; }
std::string Devnet::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
const std::vector<SignerInfo>& Devnet::signers() const { return impl_->signers; }
EpochInfo Devnet::epoch_info() const { return impl_->clock.now(); }

}  // namespace devnet
