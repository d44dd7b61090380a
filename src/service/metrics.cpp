/*
 * Keeps the service's Prometheus series and renders them as text. Events such as answered requests
 * and node calls update counters and histograms as they happen, while figures owned elsewhere
 * (poller, admission, transport, process) are pulled through callbacks when scrape() runs. The
 * registry owns the series; the class holds raw pointers to them so that hot paths skip the label
 * lookup. mutex_ guards the creation of route and method series, the callbacks and the scrape, and
 * signers_mutex_ guards the per-node counters. Callbacks run with mutex_ held, so they must not
 * call anything here that takes it.
 */
#include "service/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_set>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "service/handlers/ready.hpp"

namespace service {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Indexed by the numeric value of RouteLabel, so the order must follow the enumerators. The texts
// become the "route" label, and changing one starts a new series for whoever reads the metrics.
constexpr std::string_view kRouteNames[kRouteLabels] = {
    "/health", "/ready", "/metrics", "/intent-signature", "/merkle-root-update-signature",
    "/api-docs/openapi.json", "/swagger-ui/", "other"};

// A slot's calls array is filled in this order but read in on_call by the outcome's numeric value.
// The two must agree, or calls would be counted under another outcome's label.
constexpr rpc::CallOutcome kOutcomes[] = {rpc::CallOutcome::Ok,      rpc::CallOutcome::RpcError,
                                          rpc::CallOutcome::HttpError, rpc::CallOutcome::Timeout,
                                          rpc::CallOutcome::ConnectionError, rpc::CallOutcome::BodyError,
                                          rpc::CallOutcome::Cancelled};
constexpr std::size_t kOutcomeCount = std::size(kOutcomes);

// Fractions survive the conversion: 1,500,000 ns gives 0.0015, which lands in the 0.0025 bucket of
// kDurationBuckets.
double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Registers a metric family and returns a reference to the one the registry owns, which stays
// valid as long as the registry does. The branches must be "if constexpr": each builder returns a
// different family type, so only the matching return may be compiled for a given T.
template <class T>
Family<T>& family(prometheus::Registry& r, const std::string& name, const std::string& help) {
  if constexpr (std::is_same_v<T, Counter>) return prometheus::BuildCounter().Name(name).Help(help).Register(r);
  else if constexpr (std::is_same_v<T, Gauge>) return prometheus::BuildGauge().Name(name).Help(help).Register(r);
  else return prometheus::BuildHistogram().Name(name).Help(help).Register(r);
}

// Position in attempts_ and max_retries_. The constructor fills those arrays for
// api::kAllRequestTypes only, so a type missing from that list would have no series behind its
// index.
std::size_t type_index(api::IntentExecutionRequestType t) { return static_cast<std::size_t>(t); }

// Index of a signing route in Metrics::signing_answers_; other routes have none.
std::optional<std::size_t> signing_index(RouteLabel route) {
  if (route == RouteLabel::IntentSignature) return 0;
  if (route == RouteLabel::MerkleRoot) return 1;
  return std::nullopt;
}

// Brings a library counter up to a total kept elsewhere.
void sync_counter(Counter& c, double total) {
  // With the counter at 9 and a total of 12, 3 is added. A total of 7 gives -2 and changes
  // nothing, since a Prometheus counter may not go down. Reading and adding are two steps, so
  // callers need mutex_: two scrapes at once could both add the same 3.
  const double delta = total - c.Value();
  if (delta > 0) c.Increment(delta);
}

}  // namespace

// Upper bounds in seconds, in the ascending order the library requires, shared by the HTTP and
// node-call histograms. A 45 s call counts in the 60 bucket; one of 90 s shows only in the +Inf
// bucket the library adds.
const std::vector<double> kDurationBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,      2.5,   5,    10,    30,    60};

// The index is not checked, so the route must be one of the labels kRouteNames covers.
std::string_view to_string(RouteLabel route) noexcept { return kRouteNames[static_cast<std::size_t>(route)]; }

// The series of one JSON-RPC method. A slot is filled completely before method_count_ makes it
// visible and is not changed afterwards, which is what lets method_slot read names without a lock.
struct Metrics::MethodSlot {
  std::string name;
  std::array<Counter*, kOutcomeCount> calls{};
  Histogram* duration = nullptr;
};

// The series whose values are read at scrape time.
struct Metrics::Pulled {
  Family<Gauge>* epoch_family;
  // While this is null the series is absent from the output, so a reader does not mistake "not
  // known yet" for epoch 0.
  Gauge* epoch = nullptr;  // created once an epoch is known
  Gauge* signer_nodes;
  Counter* epoch_failures;
  Counter* cluster_failures;
  Family<Gauge>* last_success_family;
  Gauge* last_success = nullptr;  // created after the first successful epoch read

  Counter* cpu_seconds;
  Gauge* resident_bytes;
  Gauge* virtual_bytes;
  Gauge* open_fds;
  Gauge* max_fds;
  Gauge* start_time;

  Gauge* connections_open;
  Gauge* connections_idle;
  Gauge* requests_limit;
  Gauge* requests_in_progress;
  Gauge* requests_waiting;
  Gauge* key_cache_entries;
  Counter* key_cache_hits;
  Counter* key_cache_misses;
  Gauge* ready;
};

// Creates the series whose labels are known in advance, so they are exported as 0 before their
// first event and the recording methods can use the stored pointers without a null check. Series
// that depend on a status code, a method name or a node address are added when they first come up.
Metrics::Metrics(std::string_view version, std::string_view revision)
    : registry_(std::make_shared<prometheus::Registry>()),
      methods_(std::make_unique<std::array<MethodSlot, kMethodSlots>>()),
      pulled_(std::make_unique<Pulled>()) {
  auto& r = *registry_;
  // Only the family is made here; request_counter adds a series when a route first answers with a
  // given status, so combinations that do not occur are not exported.
  http_requests_ = &family<Counter>(r, "signature_service_http_requests_total",
                                    "HTTP requests answered, by route and status code.");
  auto& http_duration = family<Histogram>(r, "signature_service_http_request_duration_seconds",
                                          "Time from a request's head to its answer, by route.");
  for (std::size_t i = 0; i < kRouteLabels; ++i) {
    http_duration_[i] = &http_duration.Add({{"route", std::string(kRouteNames[i])}}, kDurationBuckets);
  }
  auto& in_flight = family<Gauge>(r, "signature_service_http_requests_in_flight",
                                  "HTTP requests being handled (from the request head to the answer or the "
                                  "client's departure), by route.");
  for (std::size_t i = 0; i < kRouteLabels; ++i) {
    http_in_flight_[i] = &in_flight.Add({{"route", std::string(kRouteNames[i])}});
  }
  auto& signing_answers = family<Counter>(
      r, "signature_service_signature_answers_total",
      "200 answers of the signing routes, by route and whether they carry the aggregate key's merkle proof "
      "(proof=\"missing\": unusable on chain).");
  // Dereferencing signing_index is valid because these are exactly the two routes it knows. Index
  // 0 is "missing" and 1 is "present", the same mapping on_signing_answer uses.
  for (auto route : {RouteLabel::IntentSignature, RouteLabel::MerkleRoot}) {
    for (std::size_t present = 0; present < 2; ++present) {
      signing_answers_[*signing_index(route)][present] = &signing_answers.Add(
          {{"route", std::string(to_string(route))}, {"proof", present != 0 ? "present" : "missing"}});
    }
  }

  node_calls_ = &family<Counter>(r, "signature_service_node_calls_total",
                                 "JSON-RPC calls to nodes, by method and outcome.");
  node_call_duration_ = &family<Histogram>(r, "signature_service_node_call_duration_seconds",
                                           "Duration of JSON-RPC calls to nodes, by method.");
  // The last slot collects methods beyond the table.
  other_method_ = &(*methods_)[kMethodSlots - 1];
  // This slot is not counted in method_count_, so the name search does not reach it; method_slot
  // returns it directly once the table is full.
  other_method_->name = "other";
  for (std::size_t o = 0; o < kOutcomeCount; ++o) {
    other_method_->calls[o] =
        &node_calls_->Add({{"method", "other"}, {"outcome", std::string(rpc::to_string(kOutcomes[o]))}});
  }
  other_method_->duration = &node_call_duration_->Add({{"method", "other"}}, kDurationBuckets);

  auto& attempts = family<Histogram>(r, "signature_service_signature_attempts_per_request",
                                     "Attempts of one signature collection (1 to 11), by request type.");
  auto& max_retries = family<Counter>(r, "signature_service_signature_max_retries_total",
                                      "Signature collections that used every attempt without an answer.");
  // One bucket per possible count, so the exact distribution can be read: a collection that took 3
  // attempts is the difference between buckets 3 and 2.
  const Histogram::BucketBoundaries attempt_buckets = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  for (auto t : api::kAllRequestTypes) {
    const prometheus::Labels labels{{"request_type", std::string(api::to_string(t))}};
    attempts_[type_index(t)] = &attempts.Add(labels, attempt_buckets);
    max_retries_[type_index(t)] = &max_retries.Add(labels);
  }
  aggregation_failures_ = &family<Counter>(
      r, "signature_service_aggregation_failures_total",
      "Answers that could not be aggregated, by request type (MerkleRoot for the root update).");
  // The returned references are dropped on purpose: the calls only make the series appear at 0.
  // on_aggregation_failed later reaches the same ones through equal labels.
  for (auto t : api::kAllRequestTypes) aggregation_failures_->Add({{"request_type", std::string(api::to_string(t))}});
  aggregation_failures_->Add({{"request_type", "MerkleRoot"}});
  signer_failures_ = &family<Counter>(
      r, "signature_service_signer_failures_total",
      "Failed calls to a listed signer node, by node address and reason (call, invalid_answer, "
      "mismatch); kept only for listed nodes.");

  auto& p = *pulled_;
  p.epoch_family = &family<Gauge>(r, "signature_service_current_epoch", "The current epoch, once one is known.");
  p.signer_nodes = &family<Gauge>(r, "signature_service_signer_nodes", "Entries of the signer-node list.").Add({});
  p.epoch_failures = &family<Counter>(r, "signature_service_epoch_poll_failures_total",
                                      "Failed epoch reads (the initial fetch and the polls).")
                          .Add({});
  p.cluster_failures = &family<Counter>(r, "signature_service_cluster_poll_failures_total",
                                        "Failed node-list reads (the initial fetch and the polls).")
                            .Add({});
  p.last_success_family = &family<Gauge>(r, "signature_service_epoch_last_success_timestamp_seconds",
                                         "Unix time of the last successful epoch read.");

  p.connections_open = &family<Gauge>(r, "signature_service_node_connections",
                                      "Outgoing node connections, connected or connecting, idle ones included.")
                            .Add({});
  p.connections_idle = &family<Gauge>(r, "signature_service_node_connections_idle",
                                      "Outgoing node connections kept alive in a pool, unused.")
                            .Add({});
  p.requests_limit = &family<Gauge>(r, "signature_service_signing_requests_limit",
                                    "Signing requests admitted at once; beyond, they wait briefly, then get 503.")
                          .Add({});
  p.requests_in_progress = &family<Gauge>(r, "signature_service_signing_requests_in_progress",
                                          "Signing requests admitted and not yet answered.")
                                .Add({});
  p.requests_waiting = &family<Gauge>(r, "signature_service_signing_requests_waiting",
                                      "Signing requests waiting to be admitted.")
                            .Add({});
  p.key_cache_entries = &family<Gauge>(r, "signature_service_key_cache_entries",
                                       "Verified public keys (or their errors) remembered.")
                             .Add({});
  p.key_cache_hits = &family<Counter>(r, "signature_service_key_cache_hits_total",
                                      "Key texts found in the cache.")
                          .Add({});
  p.key_cache_misses = &family<Counter>(r, "signature_service_key_cache_misses_total",
                                        "Key texts decoded and validated.")
                            .Add({});
  p.ready = &family<Gauge>(r, "signature_service_ready",
                           "1 when /ready would answer 200 at scrape time (epoch known and fresh, node list "
                           "read), else 0.")
                 .Add({});

  // The value is a constant 1; the information is in the labels, which queries can join to other
  // series.
  family<Gauge>(r, "signature_service_build_info", "The running build: version and git description.")
      .Add({{"version", std::string(version)}, {"revision", std::string(revision)}})
      .Set(1);

  p.cpu_seconds = &family<Counter>(r, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.").Add({});
  p.resident_bytes = &family<Gauge>(r, "process_resident_memory_bytes", "Resident memory size in bytes.").Add({});
  p.virtual_bytes = &family<Gauge>(r, "process_virtual_memory_bytes", "Virtual memory size in bytes.").Add({});
  p.open_fds = &family<Gauge>(r, "process_open_fds", "Number of open file descriptors.").Add({});
  p.max_fds = &family<Gauge>(r, "process_max_fds", "Maximum number of open file descriptors.").Add({});
  p.start_time = &family<Gauge>(r, "process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.")
                      .Add({});
}

// Defined here, where MethodSlot and Pulled are complete types, as the unique_ptr members need
// that to delete them.
Metrics::~Metrics() = default;

// Finds the counter with one atomic load once it exists; the first use of a route and status pair
// takes mutex_ and may therefore wait for a running scrape. A status outside the table is counted
// as 500, which also keeps the index below in range.
Counter& Metrics::request_counter(RouteLabel route, unsigned status) noexcept {
  if (status < kFirstStatus || status >= kFirstStatus + kStatuses) status = 500;
  auto& slot = http_counters_[static_cast<std::size_t>(route)][status - kFirstStatus];
  if (auto* c = slot.load(std::memory_order_acquire)) return *c;
  std::lock_guard lock(mutex_);
  // Another thread may have created the counter between the first load and the lock. Relaxed order
  // is enough here because the mutex already orders this load after that thread's store.
  if (auto* c = slot.load(std::memory_order_relaxed)) return *c;
  auto* c = &http_requests_->Add({{"route", std::string(to_string(route))}, {"status", std::to_string(status)}});
  // Release pairs with the acquire load above: a thread that sees the pointer also sees the
  // finished counter behind it.
  slot.store(c, std::memory_order_release);
  return *c;
}

// The status goes to the counter only; the histogram is split by route alone, which keeps the
// number of bucket series small.
void Metrics::on_request(RouteLabel route, unsigned status, std::chrono::nanoseconds duration) noexcept {
  request_counter(route, status).Increment();
  http_duration_[static_cast<std::size_t>(route)]->Observe(seconds(duration));
}

// Counts one request for the lifetime of the guard, so the gauge drops on every way out of the
// handler, exceptions and cancelled coroutines included. A null gauge makes a guard that counts
// nothing.
Metrics::InFlight::InFlight(Gauge* gauge) noexcept : gauge_(gauge) {
  if (gauge_ != nullptr) gauge_->Increment();
}

Metrics::InFlight::~InFlight() {
  if (gauge_ != nullptr) gauge_->Decrement();
}

// The caller must keep the result until the request is over; a discarded guard would lower the
// gauge again at once.
Metrics::InFlight Metrics::request_started(RouteLabel route) noexcept {
  return InFlight(http_in_flight_[static_cast<std::size_t>(route)]);
}

// Routes without a signing index are ignored, so a caller need not check the route first.
void Metrics::on_signing_answer(RouteLabel route, bool proof) noexcept {
  if (auto i = signing_index(route)) signing_answers_[*i][proof ? 1 : 0]->Increment();
}

// Maps a method name to its slot. Known names are found by a lock-free scan of the published
// slots; a new name is added under mutex_ after a second scan, since another thread may have added
// it meanwhile.
Metrics::MethodSlot* Metrics::method_slot(std::string_view method) noexcept {
  auto& slots = *methods_;
  std::size_t n = method_count_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i].name == method) return &slots[i];
  }
  std::lock_guard lock(mutex_);
  n = method_count_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i].name == method) return &slots[i];
  }
  // Keeps the last slot for "other". If kMethodSlots were 4, slots 0 to 2 would take names, and at
  // n = 3 the test 3 + 1 >= 4 sends further methods to the shared slot. This bounds the number of
  // series whatever names arrive.
  if (n + 1 >= kMethodSlots) return other_method_;
  auto& slot = slots[n];
  slot.name = std::string(method);
  for (std::size_t o = 0; o < kOutcomeCount; ++o) {
    slot.calls[o] = &node_calls_->Add({{"method", slot.name}, {"outcome", std::string(rpc::to_string(kOutcomes[o]))}});
  }
  slot.duration = &node_call_duration_->Add({{"method", slot.name}}, kDurationBuckets);
  // Must stay the last step: the release store publishes the slot, and a reader that sees n + 1
  // uses its name and pointers without a lock.
  method_count_.store(n + 1, std::memory_order_release);
  return &slot;
}

void Metrics::on_call(std::string_view method, rpc::CallOutcome outcome, std::chrono::nanoseconds duration) noexcept {
  auto* slot = method_slot(method);
  const auto o = static_cast<std::size_t>(outcome);
  // An outcome value beyond the table is counted under its last entry, Cancelled, instead of
  // indexing past the array.
  slot->calls[o < kOutcomeCount ? o : kOutcomeCount - 1]->Increment();
  slot->duration->Observe(seconds(duration));
}

void Metrics::on_signature_attempts(api::IntentExecutionRequestType type, std::uint32_t attempts) noexcept {
  attempts_[type_index(type)]->Observe(attempts);
}

void Metrics::on_max_retries(api::IntentExecutionRequestType type) noexcept {
  max_retries_[type_index(type)]->Increment();
}

// The flow text becomes a label value, and an unknown text creates a series that stays. Callers
// should pass a request type's name or "MerkleRoot", as prepared in the constructor.
void Metrics::on_aggregation_failed(std::string_view flow) noexcept {
  // Rare; the family finds the series by its label.
  aggregation_failures_->Add({{"request_type", std::string(flow)}}).Increment();
}

// The lock is held up to the increment because retain_signers may remove the counter, and with it
// the object the pointer refers to, as soon as the lock is free.
void Metrics::on_node_failure(std::string_view address, korvax::NodeFailure reason) noexcept {
  std::lock_guard lock(signers_mutex_);
  // Not (or no longer) listed: a series made now would outlive the node's departure.
  auto it = signers_.find(address);
  if (it == signers_.end()) return;
  // A reference into the map entry, so a counter created below is remembered for the next failure.
  auto& counter = it->second[static_cast<std::size_t>(reason)];
  // The call series exist from the listing on; the rarer reasons from their first failure.
  if (counter == nullptr) {
    // The method is noexcept, so an exception leaving it would end the process.
    try {
      counter = &signer_failures_->Add({{"node", it->first}, {"reason", std::string(korvax::to_string(reason))}});
    } catch (...) {
      return;  // out of memory: this one count is lost, the request goes on
    }
  }
  counter->Increment();
}

// Makes the per-node series match the given list. From listed nodes A and B, a call with B, C, C
// removes A's series, leaves B's counts untouched and gives C a "call" series at 0; the set folds
// the duplicate.
void Metrics::retain_signers(const std::vector<std::string>& nodes) {
  const std::unordered_set<std::string> keep(nodes.begin(), nodes.end());
  std::lock_guard lock(signers_mutex_);
  for (auto it = signers_.begin(); it != signers_.end();) {
    if (keep.count(it->first) != 0) {
      ++it;
      continue;
    }
    // The series must leave the family before the map entry goes: the entry holds the pointers
    // needed to remove them, and without this they would be exported for good. A null pointer is a
    // reason that has not occurred for this node.
    for (auto* counter : it->second) {
      if (counter != nullptr) signer_failures_->Remove(counter);
    }
    it = signers_.erase(it);
  }
  for (const auto& address : keep) {
    if (signers_.count(address) != 0) continue;
    SignerCounters counters{};
    counters[static_cast<std::size_t>(korvax::NodeFailure::Call)] =
        &signer_failures_->Add({{"node", address}, {"reason", std::string(korvax::to_string(korvax::NodeFailure::Call))}});
    signers_.emplace(address, counters);
  }
}

// The source is called from scrape(), on whichever thread scrapes, so what it captures must stay
// alive until the source is replaced or scraping has ended. The lock keeps a running scrape from
// seeing a half-replaced function.
void Metrics::set_poller_source(std::function<PollerStatus()> source) {
  std::lock_guard lock(mutex_);
  poller_source_ = std::move(source);
}

void Metrics::set_admission_source(std::function<AdmissionStatus()> source) {
  std::lock_guard lock(mutex_);
  admission_source_ = std::move(source);
}

void Metrics::set_transport_source(std::function<TransportStatus()> source) {
  std::lock_guard lock(mutex_);
  transport_source_ = std::move(source);
}

// Copies the outside figures into their series. The caller must hold mutex_, which protects the
// source functions, the series created on first use and the read-then-add in sync_counter. Figures
// whose source is not set keep their values.
void Metrics::update_pulled() const {
  auto& p = *pulled_;
  if (admission_source_) {
    const AdmissionStatus st = admission_source_();
    p.requests_limit->Set(static_cast<double>(st.limit));
    p.requests_in_progress->Set(static_cast<double>(st.in_progress));
    p.requests_waiting->Set(static_cast<double>(st.waiting));
  }
  // Without a source nothing is known: not ready, as /ready would say.
  const PollerStatus st = poller_source_ ? poller_source_() : PollerStatus{};
  p.ready->Set(handlers::unmet_ready_condition(st, std::chrono::steady_clock::now()) ? 0 : 1);
  if (poller_source_) {
    if (st.epoch) {
      // Created at the first known epoch and kept from then on; if a later status has no epoch,
      // the last value stays in the output.
      if (!p.epoch) p.epoch = &p.epoch_family->Add({});
      p.epoch->Set(static_cast<double>(*st.epoch));
    }
    p.signer_nodes->Set(static_cast<double>(st.node_count));
    sync_counter(*p.epoch_failures, static_cast<double>(st.epoch_poll_failures));
    sync_counter(*p.cluster_failures, static_cast<double>(st.cluster_poll_failures));
    if (st.last_epoch_success_wall) {
      if (!p.last_success) p.last_success = &p.last_success_family->Add({});
      p.last_success->Set(std::chrono::duration<double>(st.last_epoch_success_wall->time_since_epoch()).count());
    }
  }

  if (transport_source_) {
    const TransportStatus t = transport_source_();
    p.connections_open->Set(static_cast<double>(t.connections.open));
    p.connections_idle->Set(static_cast<double>(t.connections.idle));
    p.key_cache_entries->Set(static_cast<double>(t.keys.entries));
    sync_counter(*p.key_cache_hits, static_cast<double>(t.keys.hits));
    sync_counter(*p.key_cache_misses, static_cast<double>(t.keys.misses));
  }

  const ProcessStats ps = read_process_stats();
  // Negative figures are skipped, so a series keeps the value of the previous scrape when the
  // system did not supply a new one.
  if (ps.cpu_seconds >= 0) sync_counter(*p.cpu_seconds, ps.cpu_seconds);
  if (ps.resident_bytes >= 0) p.resident_bytes->Set(ps.resident_bytes);
  if (ps.virtual_bytes >= 0) p.virtual_bytes->Set(ps.virtual_bytes);
  if (ps.open_fds >= 0) p.open_fds->Set(ps.open_fds);
  if (ps.max_fds >= 0) p.max_fds->Set(ps.max_fds);
  if (ps.start_time_seconds >= 0) p.start_time->Set(ps.start_time_seconds);
}

// Refreshes the pulled series before collecting, so that the text shows their current values.
// Scrapes run one at a time, and the first use of a new route and status pair or method waits for
// them.
std::string Metrics::scrape() const {
  std::lock_guard lock(mutex_);
  update_pulled();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

namespace {

// utime + stime, vsize, rss and the start time from /proc/self/stat and /proc/stat.
void read_stat(ProcessStats& st) {
  // The kernel reports CPU and start times in clock ticks: at 100 ticks per second, 250 ticks are
  // 2.5 s.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  if (auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    // Searching for the last ')' copes with a command name that contains one itself. Adding 2
    // skips the parenthesis and the space after it, so the first word read is the state.
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // f[0] is field 3 (state): field k is f[k - 3].
    if (f.size() > 21) {
      st.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime, stime
      st.virtual_bytes = std::stod(f[20]);                             // vsize
      // Unlike vsize, rss is a number of pages: 2000 pages of 4096 bytes are 8,192,000 bytes.
      st.resident_bytes = std::stod(f[21]) * page;                     // rss in pages
      std::ifstream proc_stat("/proc/stat");
      for (std::string line; std::getline(proc_stat, line);) {
        if (line.rfind("btime ", 0) == 0) {
          // starttime counts ticks since boot and btime is the boot time in Unix seconds: btime
          // 1700000000 with 5000 ticks at 100 per second gives 1700000050.
          st.start_time_seconds = std::stod(line.substr(6)) + std::stod(f[19]) / ticks;  // starttime
          break;
        }
      }
    }
  }
}

}  // namespace

// Gathers the figures in three independent parts, so a failure in one leaves the others usable. A
// number that does not parse throws in read_stat and is caught here; values stored before it are
// kept.
ProcessStats read_process_stats() {
  ProcessStats st;
  try {
    read_stat(st);
  } catch (const std::exception&) {  // an unreadable /proc leaves the values absent
  }

  if (DIR* dir = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing also holds the one
      // opendir uses: n is 4 and 3 is reported.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    st.open_fds = n - 1;  // the directory's own descriptor
  }
  rlimit limit{};
  // An unlimited soft limit has no meaningful number, so max_fds is left absent.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    st.max_fds = static_cast<double>(limit.rlim_cur);
  return st;
}

}  // namespace service
