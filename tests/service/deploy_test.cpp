// The files an operator starts the service with: the systemd unit, its settings file and
// scripts/run.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/usr/local/bin"}) {
    const auto p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

struct Verified {
  int code = -1;
  std::string output;  // standard output and error
};

// `systemd-analyze verify` of `unit` written as <dir>/signature-service.service, with the
// service binary as ExecStart (the installed path does not exist here).
Verified verify(const std::string& analyze, std::string unit) {
  unit = std::regex_replace(unit, std::regex("(^|\n)ExecStart=[^\n]*"), std::string("$1ExecStart=") + SIGNATURE_SERVICE_BIN);
  harness::TempDir dir;
  dir.write("signature-service.service", unit);
  harness::Process p(analyze, {"verify", (dir.path() / "signature-service.service").string()},
                     {{"SYSTEMD_LOG_COLOR", "0"}}, dir.path());
  auto status = p.wait(60s);
  if (!status) return {};
  return {status->exited ? status->code : -1, p.stdout_text() + p.stderr_text()};
}

// Seconds of a systemd time span such as "45", "45s", "1min 30s".
double span_seconds(const std::string& text) {
  static const std::map<std::string, double> units = {{"", 1}, {"s", 1}, {"sec", 1}, {"min", 60}, {"m", 60}, {"h", 3600}};
  double total = 0;
  std::regex part(R"((\d+)\s*([a-z]*))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), part); it != std::sregex_iterator(); ++it) {
    total += std::stod((*it)[1]) * units.at((*it)[2]);
  }
  return total;
}

TEST(SystemdUnit, VerifiesCleanlyAndHasTheOperatingSettings) {
  const auto unit = read_file(fs::path(PROJECT_SOURCE) / "deploy" / "signature-service.service");
  ASSERT_FALSE(unit.empty());

  // The settings systemd cannot judge: a drain of 30 s must fit the stop time-out, and a
  // thousand signers need thousands of descriptors.
  std::map<std::string, std::string> service;
  std::string section;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) section = line;
    else if (section == "[Service]" && line.find('=') != std::string::npos && !line.starts_with("#"))
      service[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(service["Type"], "notify");
  EXPECT_EQ(service["ExecStart"], "/usr/bin/signature-service");
  EXPECT_EQ(service["EnvironmentFile"], "-/etc/default/signature-service");
  EXPECT_EQ(service["Restart"], "on-failure");
  // The system user the package's postinst creates.
  EXPECT_EQ(service["User"], "signature-service");
  EXPECT_EQ(service["Group"], "signature-service");
  for (const char* flag : {"NoNewPrivileges", "PrivateTmp"}) EXPECT_EQ(service[flag], "yes") << flag;
  EXPECT_EQ(service["ProtectSystem"], "strict");
  EXPECT_GT(span_seconds(service["TimeoutStopSec"]), 30.0) << service["TimeoutStopSec"];
  ASSERT_FALSE(service["LimitNOFILE"].empty());
  EXPECT_GE(std::stol(service["LimitNOFILE"]), 8192);

  const auto analyze = find_program("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is missing (Debian package systemd): the unit was not verified";
  const auto good = verify(*analyze, unit);
  EXPECT_EQ(good.code, 0) << good.output;
  EXPECT_EQ(good.output, "") << "warnings about the unit";
  // The check sees faults here: a misspelt setting is reported.
  const auto bad = verify(*analyze, std::regex_replace(unit, std::regex("\nType=notify"), "\nType=notfy"));
  EXPECT_NE(bad.output, "") << "systemd-analyze reported nothing about a broken unit";
}

// systemd's exposure score of `unit` (0 = fully sandboxed, 10 = not at all); -1 if none was printed.
double exposure(const std::string& analyze, const std::string& unit) {
  harness::TempDir dir;
  dir.write("signature-service.service", unit);
  harness::Process p(analyze, {"security", "--offline=true", "--no-pager", (dir.path() / "signature-service.service").string()},
                     {{"SYSTEMD_LOG_COLOR", "0"}, {"SYSTEMD_COLORS", "0"}}, dir.path());
  if (!p.wait(60s)) return -1;
  std::smatch m;
  const auto out = p.stdout_text();
  if (!std::regex_search(out, m, std::regex(R"(Overall exposure level for [^:]*: (\d+\.\d+))"))) return -1;
  return std::stod(m[1]);
}

TEST(SystemdUnit, StaysSandboxed) {
  const auto unit = read_file(fs::path(PROJECT_SOURCE) / "deploy" / "signature-service.service");
  ASSERT_FALSE(unit.empty());
  const auto analyze = find_program("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is missing (Debian package systemd): the sandbox was not scored";
  const double score = exposure(*analyze, unit);
  ASSERT_GE(score, 0) << "no exposure level printed";
  EXPECT_LE(score, 2.0);
  // The score has teeth: without the system call filter and the capability bounds it rises.
  const auto loose = std::regex_replace(unit, std::regex("\n(SystemCallFilter|CapabilityBoundingSet)=[^\n]*"), "");
  EXPECT_GT(exposure(*analyze, loose), score + 1.0);
}

// Names of the environment variables that `signature-service --help` lists.
std::set<std::string> help_variables() {
  harness::Process p(SIGNATURE_SERVICE_BIN, {"--help"}, {}, fs::temp_directory_path());
  if (!p.wait(30s)) return {};
  const auto help = p.stdout_text();
  const auto from = help.find("\nEnvironment:\n");
  const auto to = help.find("\nOptions:");
  std::set<std::string> names;
  if (from == std::string::npos || to == std::string::npos) return names;
  const auto section = help.substr(from, to - from);
  std::regex name(R"(\n  ([A-Z][A-Z0-9_]+) )");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), name); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(SettingsFile, ListsEverySettingOfTheBinaryCommentedOut) {
  // /etc/default/signature-service of the package: every setting the binary reads, each as a
  // commented-out NAME=default line, so that the installed file changes nothing by itself.
  const auto text = read_file(fs::path(PROJECT_SOURCE) / "deploy" / "default" / "signature-service");
  ASSERT_FALSE(text.empty());
  std::set<std::string> listed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(line.empty() || line.starts_with("#")) << "a setting in force: " << line;
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(#([A-Z][A-Z0-9_]*)=.*)"))) {
      EXPECT_TRUE(listed.insert(m[1]).second) << m[1];
    }
  }
  const auto known = help_variables();
  ASSERT_FALSE(known.empty()) << "no variables found in --help";
  EXPECT_EQ(listed, known);
}

TEST(FirstRun, ScriptsRunStartsTheNetworkAndTheServiceEveryTime) {
  // scripts/run in a directory of its own (no .env of the checkout), with the binaries of
  // this build. Opening the devnet's output file is delayed in every process: a script that
  // reads the file before the background job has created it fails every time, not one run
  // in 35.
  harness::TempDir root;
  fs::create_directories(root.path() / "scripts");
  const auto script = root.path() / "scripts" / "run";
  fs::copy_file(fs::path(PROJECT_SOURCE) / "scripts" / "run", script);
  fs::permissions(script, fs::perms::owner_all);

  std::unique_ptr<harness::Process> p;
  std::string failure;
  bool raced = false;
  auto stop = [&] {
    if (!p) return;
    ::kill(-p->pid(), SIGTERM);  // the script's process group: the script and both servers
    p->wait(30s);
    ::kill(-p->pid(), SIGKILL);  // whatever did not stop
  };
  struct StopAtEnd {
    std::function<void()> f;
    ~StopAtEnd() { f(); }
  } stop_at_end{stop};
  const auto port = harness::start_on_free_port([&](std::uint16_t port) {
    Env env{{"PORT", std::to_string(port)},
            {"SIGSVC_PREBUILT_DIR", BUILD_DIR},
            {"DEVNET_ARGS", "--signers 2 --port 0"},
            {"LOG_LEVEL", "info"},
            {"NO_COLOR", "1"},
            {"LD_PRELOAD", DELAY_OPEN_SHIM},
            {"DELAY_OPEN_SUFFIX", "/devnet.out"},
            {"DELAY_OPEN_MS", "300"}};
    // setsid: a process group of its own, so that nothing it started outlives the test.
    p = std::make_unique<harness::Process>("/usr/bin/setsid", std::vector<std::string>{"bash", script.string()},
                                           env, root.path());
    auto alive = [&] {
      raced = p->stderr_text().find("devnet.out") != std::string::npos;  // read before it existed
      return !raced && p->running();
    };
    const bool up = harness::wait_for_port(port, 60s, alive);
    if (up || raced) return true;  // another port helps only when the service could not bind
    failure = "stdout: " + p->stdout_text() + "\nstderr: " + p->stderr_text();
    stop();
    return false;
  });
  ASSERT_FALSE(raced) << p->stderr_text();
  ASSERT_NE(port, 0) << failure;

  const auto out = p->stdout_text();
  EXPECT_NE(out.find("Simulated network ready: KORVAX_RPC_URL=http://127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("Starting the service on port " + std::to_string(port) + ". In a second terminal, try:"),
            std::string::npos)
      << out;
  EXPECT_EQ(p->stderr_text().find("can't read"), std::string::npos) << p->stderr_text();
  // A healthy start: the epoch and the node list were read from the network.
  EXPECT_TRUE(p->wait_for_output("Initial epoch set to: ", 5s)) << out;
  EXPECT_TRUE(p->wait_for_output("Initial cluster nodes info set with: 2 items", 5s)) << out;
  auto ready = harness::http_request(port, "GET", "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  auto signed_reply = harness::http_request(
      port, "GET", "/intent-signature?request_pda=HftZ8p5CfDAnT6UYwdsps6TJv3w5oyJ5b5QNMr1z39Z1&request_type=Swap", 60s);
  ASSERT_TRUE(signed_reply);
  EXPECT_EQ(signed_reply->status, 200) << signed_reply->body;

  stop();
  auto status = p->wait(0ms);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 143);  // the script's answer to SIGTERM, after stopping both servers
  EXPECT_FALSE(harness::wait_for_port(port, 200ms));
}

}  // namespace
}  // namespace service_test
