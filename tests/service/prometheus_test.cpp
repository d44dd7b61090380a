// The metrics scraped by a real Prometheus server (Debian's prometheus package) and read back
// through its query API, with the alert rules of deploy/prometheus evaluated on them.
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrometheus = "/usr/bin/prometheus";

std::string url_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct Prometheus {
  harness::TempDir dir;
  std::unique_ptr<harness::Process> process;
  std::uint16_t port = 0;

  // Scrapes 127.0.0.1:target every second and evaluates the deployed alert rules as often.
  explicit Prometheus(std::uint16_t target) {
    const auto rules = std::filesystem::path(PROJECT_SOURCE) / "deploy" / "prometheus" / "alerts.yml";
    dir.write("prometheus.yml", "global:\n"
                                "  scrape_interval: 1s\n"
                                "  scrape_timeout: 1s\n"
                                "  evaluation_interval: 1s\n"
                                "rule_files:\n"
                                "  - '" + rules.string() + "'\n"
                                "scrape_configs:\n"
                                "  - job_name: signature-service\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:" +
                                    std::to_string(target) + "']\n");
    std::string last_output;
    port = harness::start_on_free_port([&](std::uint16_t p) {
      process = std::make_unique<harness::Process>(
          kPrometheus,
          std::vector<std::string>{"--config.file=" + (dir.path() / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(p), "--log.level=warn"},
          std::map<std::string, std::string>{}, dir.path());
      if (harness::wait_for_port(p, 60s, [&] { return process->running(); })) return true;
      last_output = process->stderr_text();
      process.reset();
      return false;
    });
    EXPECT_NE(port, 0) << last_output;
  }

  // The instant vector of `query`: {labels, value} per series; nullopt if the API failed.
  std::optional<boost::json::array> query(const std::string& q) const {
    auto r = harness::http_request(port, "GET", "/api/v1/query?query=" + url_encode(q));
    if (!r || r->status != 200) return std::nullopt;
    auto v = boost::json::parse(r->body).as_object();
    if (v.at("status") != "success") return std::nullopt;
    return v.at("data").at("result").as_array();
  }

  // The value of a query that gives one series; nullopt if it gives none (yet).
  std::optional<double> scalar(const std::string& q) const {
    auto result = query(q);
    if (!result || result->size() != 1) return std::nullopt;
    return std::stod(std::string(result->at(0).at("value").as_array().at(1).as_string()));
  }

  // The loaded rules of every group (GET /api/v1/rules); nullopt if the API failed.
  std::optional<boost::json::array> rules() const {
    // Asked in HTTP/1.0: a reply this long comes chunked to HTTP/1.1, which the harness does
    // not decode; here it runs to the end of the connection.
    harness::Connection c(port);
    if (!c.connected() || !c.send("GET /api/v1/rules HTTP/1.0\r\nhost: 127.0.0.1\r\n\r\n")) return std::nullopt;
    auto r = c.read_reply(10s);
    if (!r || r->status != 200) return std::nullopt;
    auto v = boost::json::parse(r->body).as_object();
    if (v.at("status") != "success") return std::nullopt;
    boost::json::array out;
    for (const auto& group : v.at("data").at("groups").as_array()) {
      for (const auto& rule : group.at("rules").as_array()) out.push_back(rule);
    }
    return out;
  }

  // Polls until `q` gives `want`, at most `timeout`; returns the last value seen.
  std::optional<double> await(const std::string& q, double want, std::chrono::seconds timeout) const {
    std::optional<double> v;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      v = scalar(q);
      if (v == want) break;
      std::this_thread::sleep_for(250ms);
    }
    return v;
  }
};

TEST(Prometheus, ScrapesTheServiceAndAnswersQueriesOnItsMetrics) {
  if (::access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is missing: Debian's prometheus package could not be installed "
                 << "(scripts/deps installs it)";
  }
  auto s = start_service();
  ASSERT_NE(s.port, 0);
  Prometheus prometheus(s.port);
  ASSERT_NE(prometheus.port, 0);

  EXPECT_EQ(prometheus.await(R"(up{job="signature-service"})", 1, 60s), 1.0);

  // Two batches, each seen by a scrape, so that a rate over them is defined.
  const std::string health_200 = R"(signature_service_http_requests_total{job="signature-service",route="/health",status="200"})";
  for (int batch = 1; batch <= 2; ++batch) {
    for (int i = 0; i < 5; ++i) {
      auto r = harness::http_request(s.port, "GET", "/health");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
    }
    EXPECT_EQ(prometheus.await(health_200, 5.0 * batch, 30s), 5.0 * batch);
  }

  const auto p99 = prometheus.scalar(
      R"(histogram_quantile(0.99, sum by (le) (rate(signature_service_http_request_duration_seconds_bucket{route="/health"}[1m]))))");
  ASSERT_TRUE(p99);
  EXPECT_TRUE(std::isfinite(*p99)) << *p99;
  EXPECT_GT(*p99, 0.0);
  EXPECT_LE(*p99, 60.0);

  // The process metrics are there under their standard names.
  auto fds = prometheus.scalar(R"(process_open_fds{job="signature-service"})");
  ASSERT_TRUE(fds);
  EXPECT_GT(*fds, 3.0);

  // Its node is a closed port: never ready. Each scrape is in flight while it is answered.
  EXPECT_EQ(prometheus.await(R"(signature_service_ready{job="signature-service"})", 0, 30s), 0.0);
  EXPECT_EQ(prometheus.scalar(R"(signature_service_http_requests_in_flight{job="signature-service",route="/metrics"})"),
            1.0);
  EXPECT_EQ(prometheus.scalar(
                R"(signature_service_signature_answers_total{job="signature-service",route="/intent-signature",proof="missing"})"),
            0.0);
}

// deploy/prometheus/alerts.yml loads, and every rule evaluates without error on the live
// service's series; those that can be judged here are in the state the service is in.
TEST(Prometheus, EvaluatesTheDeployedAlertRulesOnTheService) {
  if (::access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is missing: Debian's prometheus package could not be installed "
                 << "(scripts/deps installs it)";
  }
  auto s = start_service();
  ASSERT_NE(s.port, 0);
  Prometheus prometheus(s.port);
  ASSERT_NE(prometheus.port, 0);
  ASSERT_EQ(prometheus.await(R"(signature_service_ready{job="signature-service"})", 0, 60s), 0.0);

  // Every rule evaluated (a health other than "unknown"), the not-ready one after the ready
  // series appeared (its state no longer "inactive").
  std::optional<boost::json::array> rules;
  auto all_evaluated = [&] {
    rules = prometheus.rules();
    if (!rules || rules->empty()) return false;
    for (const auto& rule : *rules) {
      if (rule.at("health") == "unknown") return false;
      if (rule.at("name") == "SignatureServiceNotReady" && rule.at("state") == "inactive") return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!all_evaluated() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(rules);

  std::set<std::string> names;
  std::map<std::string, std::string> states;
  for (const auto& rule : *rules) {
    const std::string name(rule.at("name").as_string());
    names.insert(name);
    states[name] = std::string(rule.at("state").as_string());
    EXPECT_EQ(rule.at("health"), "ok") << name << ": " << boost::json::serialize(rule);
  }
  const std::set<std::string> expected = {"SignatureServiceDown",         "SignatureServiceNotReady",
                                          "SignatureServiceSignerFailing", "SignatureServiceAnswersWithoutProof",
                                          "SignatureServiceSigningSlow",   "SignatureServiceRestarting"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(states["SignatureServiceDown"], "inactive");  // scraped
  // Not ready from the start: pending for its first minute, then firing.
  EXPECT_TRUE(states["SignatureServiceNotReady"] == "pending" || states["SignatureServiceNotReady"] == "firing")
      << states["SignatureServiceNotReady"];
  EXPECT_EQ(states["SignatureServiceRestarting"], "inactive");
}

}  // namespace
}  // namespace service_test
