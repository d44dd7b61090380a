// The state every node of the network shares (keys, clock, faults, the key tree, the nodes),
// with the methods, fault replies, control and HTTP sessions that act on it; each concern is
// defined in its own source file.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/fwd.hpp>

#include "devnet/devnet.hpp"
#include "devnet/epoch_clock.hpp"
#include "devnet/faults.hpp"
#include "devnet/jsonrpc.hpp"
#include "devnet/key_tree.hpp"

namespace devnet {

inline constexpr std::string_view kSignMethods[] = {"signCrossChainSwap", "signCrossChainWithdrawal",
                                                    "signCrossChainInvalidation"};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// An HTTP reply and how the session delivers it.
struct Reply {
  enum class Action { Send, CloseMidway, Silent, Padded, Endless, Drip };
  unsigned status = 200;
  std::string_view content_type = "application/json";
  std::string body;
  std::string extra_headers;  // complete header lines
  Action action = Action::Send;
  std::chrono::milliseconds drip{0};  // Drip: the pause before each body byte
};
Reply text_reply(unsigned status, std::string body);
Reply json_reply(unsigned status, std::string body);

struct NodeFaults {
  std::mutex mu;
  FaultSettings settings;
  Prng prng;
  std::int8_t offset_sign = 0;  // offset_pair: +1 or -1, from offset_signs over every slot
};

// A checked POST /control body, applied whole by Devnet::Impl::apply_control.
struct ControlChange {
  std::vector<FaultSettings> faults;  // by slot: the settings after the change
  std::vector<bool> touched;          // slots named by the change (their draws start afresh)
  std::optional<std::size_t> quorum;
  std::optional<bool> close_after_reply;
  enum class Epoch { Keep, Pin, Unpin } epoch = Epoch::Keep;
  std::uint64_t pin_at = 0;
};
// Reads a POST /control body over `change.faults` (the current settings, one per slot); the
// error text on failure, with `change` then partly written.
std::optional<std::string> read_control(std::string_view body, std::size_t signers, ControlChange& change);

struct Devnet::Impl {
  struct Worker {
    boost::asio::io_context ioc{1};
    std::thread thread;
  };

  struct Node {
    Node(std::size_t s, boost::asio::io_context& c) : slot(s), ioc(c), acceptor(c) {}
    std::size_t slot;  // 0: configured node; 1 + i: signer i
    boost::asio::io_context& ioc;
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::atomic<std::uint64_t> accepted{0};  // TCP connections accepted since start
    std::atomic<std::uint64_t> requests{0};  // JSON-RPC POSTs read since start, answered or not
    // What this signer signed, by method digit + account text; two generations of at most
    // cache_size entries each. Touched only on this node's thread.
    std::unordered_map<std::string, std::string> signed_now, signed_before;
    // Forged (key, signature) texts of the modes that decode but fail, by mode, offset sign,
    // method digit and account text; at most cache_size entries. Touched only on this node's thread.
    std::unordered_map<std::string, std::pair<std::string, std::string>> forged;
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

  // network.cpp
  std::shared_ptr<const TreeState> current_tree();
  std::vector<std::size_t> answering_signers();
  // A new tree when the answering signers changed.
  void refresh_tree();
  // The slot's settings, its draws started afresh, and its offset_pair sign.
  void set_faults(std::size_t slot, FaultSettings settings, std::int8_t offset_sign);
  FaultDecision draw(std::size_t slot, std::string_view method);

  // signer_methods.cpp, node_methods.cpp: the honest replies.
  std::string dispatch(Node& node, std::string_view method, const boost::json::value* params, std::string_view id);
  std::string sign(Node& node, std::size_t kind, const boost::json::value* params, std::string_view id);
  // Replaces the texts of a signing reply (`body`) with those of a mode for which
  // decodes_but_fails holds; false, body unchanged, when it carries no signing result.
  bool forge_failing(Node& node, const Call& call, const FaultDecision& d, std::string& body);
  std::string merkle_proof(const boost::json::value* params, std::string_view id);
  std::string root_signatures(const boost::json::value* params, std::string_view id);
  std::string root_value(const std::shared_ptr<const TreeState>& t, std::uint64_t epoch);
  std::string epoch_info(const boost::json::value* params, std::string_view id);
  void render_cluster_nodes();

  // fault_replies.cpp
  Reply answer(Node& node, const Call& call, const FaultDecision& d);
  std::string wrong_shape(Node& node, std::string_view method, std::string_view id);

  // control.cpp
  Reply control(const HttpRequest& req);
  std::string control_state();
  void apply_control(ControlChange change);

  // http_session.cpp
  boost::asio::awaitable<void> accept_loop(Node& node);
  boost::asio::awaitable<void> session(Node& node, boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Reply> handle(Node& node, const HttpRequest& req);
};

}  // namespace devnet
