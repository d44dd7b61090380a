// The service's metrics in the Prometheus text format (0.0.4), kept in a prometheus-cpp
// registry: HTTP requests, node calls, signing rounds and their answers, per-signer failures,
// pollers and readiness, build and process. Counting takes no lock on the request path, except
// a signer's failure (one mutex; a reason's first failure of a node also makes its series). The
// pulled values (pollers, process, pools) are read at scrape time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bls/key_cache.hpp"
#include "http/limits.hpp"
#include "korvax/observer.hpp"
#include "rpc/observer.hpp"
#include "service/admission.hpp"
#include "service/epoch_service.hpp"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace service {

// The route label of an HTTP request: its route's path, "other" for paths outside the table.
enum class RouteLabel : std::uint8_t {
  Health,
  Ready,
  Metrics,
  IntentSignature,
  MerkleRoot,
  OpenApi,
  SwaggerUi,
  Other,
};
inline constexpr std::size_t kRouteLabels = 8;
std::string_view to_string(RouteLabel route) noexcept;

// Upper bounds (seconds) of the duration histograms: 1 ms to 60 s.
extern const std::vector<double> kDurationBuckets;

// What the service's transport holds, read at scrape time.
struct TransportStatus {
  http_client::ConnectionStats connections;  // outgoing
  bls::KeyCacheStats keys;                   // the verified-key cache
};

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class Metrics final : public rpc::CallObserver, public korvax::FlowObserver {
 public:
  // `version` and `revision` label the build_info series.
  Metrics(std::string_view version, std::string_view revision);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered HTTP request; thread-safe.
  void on_request(RouteLabel route, unsigned status, std::chrono::nanoseconds duration) noexcept;

  // Counts one HTTP request in flight on its route from creation to destruction, however the
  // handling ends (answered, cancelled, thrown). Move-only; the Metrics must outlive it.
  class InFlight {
   public:
    InFlight() = default;
    explicit InFlight(prometheus::Gauge* gauge) noexcept;
    InFlight(InFlight&& o) noexcept : gauge_(std::exchange(o.gauge_, nullptr)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight();

   private:
    prometheus::Gauge* gauge_ = nullptr;
  };
  [[nodiscard]] InFlight request_started(RouteLabel route) noexcept;

  // A 200 answer sent on a signing route (IntentSignature, MerkleRoot), with or without the
  // aggregate key's merkle proof; thread-safe.
  void on_signing_answer(RouteLabel route, bool proof) noexcept;

  void on_call(std::string_view method, rpc::CallOutcome outcome,
               std::chrono::nanoseconds duration) noexcept override;

  void on_signature_attempts(api::IntentExecutionRequestType type, std::uint32_t attempts) noexcept override;
  void on_max_retries(api::IntentExecutionRequestType type) noexcept override;
  void on_aggregation_failed(std::string_view flow) noexcept override;
  void on_node_failure(std::string_view address, korvax::NodeFailure reason) noexcept override;

  // The per-signer series become exactly those of `nodes` (new ones at 0, reason "call"; the
  // other reasons appear with their first failure): a node that left the list loses its
  // series, so their number stays bounded by the cluster. Failures of a node outside the list
  // (a request still running with an older list) are not counted.
  void retain_signers(const std::vector<std::string>& nodes);

  // Where the poller values come from at scrape time (unset: no poller series, and the ready
  // gauge at 0). The ready gauge is 1 exactly when /ready would answer 200 at scrape time.
  void set_poller_source(std::function<PollerStatus()> source);
  // Where the admission values come from at scrape time (unset: the gauges stay 0).
  void set_admission_source(std::function<AdmissionStatus()> source);
  // Where the connection and key-cache values come from at scrape time (unset: they stay 0).
  void set_transport_source(std::function<TransportStatus()> source);

  // The whole exposition, with the pulled values read now.
  [[nodiscard]] std::string scrape() const;

 private:
  struct MethodSlot;
  struct Pulled;
  static constexpr std::size_t kMethodSlots = 24;
  static constexpr unsigned kFirstStatus = 100;
  static constexpr unsigned kStatuses = 500;  // 100 to 599
  static constexpr std::size_t kRequestTypes = 3;

  prometheus::Counter& request_counter(RouteLabel route, unsigned status) noexcept;
  MethodSlot* method_slot(std::string_view method) noexcept;
  void update_pulled() const;

  std::shared_ptr<prometheus::Registry> registry_;

  prometheus::Family<prometheus::Counter>* http_requests_;
  std::array<prometheus::Histogram*, kRouteLabels> http_duration_{};
  // Created on first use; published with release, read with acquire.
  std::array<std::array<std::atomic<prometheus::Counter*>, kStatuses>, kRouteLabels> http_counters_{};
  std::array<prometheus::Gauge*, kRouteLabels> http_in_flight_{};
  // By signing route (0: IntentSignature, 1: MerkleRoot), then proof missing (0) or present (1).
  std::array<std::array<prometheus::Counter*, 2>, 2> signing_answers_{};

  prometheus::Family<prometheus::Counter>* node_calls_;
  prometheus::Family<prometheus::Histogram>* node_call_duration_;
  std::unique_ptr<std::array<MethodSlot, kMethodSlots>> methods_;
  std::atomic<std::size_t> method_count_{0};
  MethodSlot* other_method_ = nullptr;

  std::array<prometheus::Histogram*, kRequestTypes> attempts_{};
  std::array<prometheus::Counter*, kRequestTypes> max_retries_{};
  prometheus::Family<prometheus::Counter>* aggregation_failures_;

  prometheus::Family<prometheus::Counter>* signer_failures_;
  std::mutex signers_mutex_;
  // By node: a counter per reason, made on first use except the call one.
  using SignerCounters = std::array<prometheus::Counter*, korvax::kNodeFailureReasons>;
  // Found by string_view: counting a failure copies no text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, SignerCounters, TextHash, std::equal_to<>> signers_;

  mutable std::mutex mutex_;  // slot creation and scrapes
  std::function<PollerStatus()> poller_source_;
  std::function<AdmissionStatus()> admission_source_;
  std::function<TransportStatus()> transport_source_;
  std::unique_ptr<Pulled> pulled_;
};

// Numbers of this process read from /proc and getrlimit; absent values are negative.
struct ProcessStats {
  double cpu_seconds = -1;
  double resident_bytes = -1;
  double virtual_bytes = -1;
  double open_fds = -1;
  double max_fds = -1;
  double start_time_seconds = -1;  // Unix time
};
ProcessStats read_process_stats();

}  // namespace service
