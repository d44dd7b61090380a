// What an operator sees when starting and stopping the service: configuration from the
// environment and ".env", the log lines, bind failures and exit statuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "service_fixture.hpp"

namespace service_test {
namespace {

using namespace std::chrono_literals;

// The level is padded to five characters, so WARN and INFO carry a leading blank, and the time has
// exactly six decimals. Colour codes around the level or target would break the match, so the
// tests that use this pattern run with NO_COLOR set to 1 by base_env.
const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [a-z_:]+: .*$)");

// Splits at newlines and adds no empty element for a final one: "a\n\nb\n" gives "a", "" and "b".
// A last line without a newline is kept, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto e = text.find('\n', pos);
    if (e == std::string::npos) e = text.size();
    out.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

// The message alone, without time, level and target, so that it serves both for searching the
// output and for an exact comparison.
std::string announcement(std::uint16_t port) {
  return "Starting signature service on http://0.0.0.0:" + std::to_string(port);
}

// Occupies a loopback-wide port with a listening socket.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0, which lets the kernel choose a free port; getsockname
    // below reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Nothing accepts on the socket, so until this close the port stays taken and clients get no
  // reply.
  ~Listener() { ::close(fd); }
};

TEST(Startup, AnnouncesBeforeServingWithTheExactLineFormat) {
  auto s = start_service({{"LOG_LEVEL", "info"}});
  // The Swagger UI line is the later of the two compared below, so once it has appeared the
  // announcement can be read too.
  ASSERT_TRUE(s.process->wait_for_output("Swagger UI", 5s));
  auto out = lines(s.process->stdout_text());
  std::vector<std::string> server_lines;
  for (const auto& l : out) {
    EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    if (l.find(" INFO signature_service::server: ") != std::string::npos) server_lines.push_back(l);
  }
  ASSERT_GE(server_lines.size(), 2u);
  // Cuts after the first ": ", which is the one behind the target: the colons in the time and in
  // "signature_service::server" are not followed by a blank.
  auto text_of = [](const std::string& l) { return l.substr(l.find(": ") + 2); };
  EXPECT_EQ(text_of(server_lines[0]), announcement(s.port));
  EXPECT_EQ(text_of(server_lines[1]),
            "Swagger UI available at http://localhost:" + std::to_string(s.port) + "/swagger-ui/");
}

TEST(Startup, WithoutALogFilterOnlyErrorsAreWritten) {
  Env env{{"NO_COLOR", ""}};  // empty: colours stay on
  auto s = start_service(env);
  ASSERT_TRUE(harness::http_request(s.port, "GET", "/health"));
  // The node's port is closed, so no epoch is known and this request makes the handler log an
  // ERROR line. The checks below need that line: without it there would be no output in which to
  // look for colours, level and target.
  ASSERT_TRUE(harness::http_request(s.port, "GET", "/merkle-root-update-signature"));
  ASSERT_TRUE(s.process->wait_for_output("Current epoch not available from polling service", 5s));
  auto out = s.process->stdout_text();
  EXPECT_EQ(out.find("INFO"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b["), std::string::npos) << "colours expected: " << out;
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("signature_service::handlers::merkle_root:"), std::string::npos);
}

TEST(Startup, NoColorTurnsColoursOff) {
  auto s = start_service({{"LOG_LEVEL", "info"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(s.process->wait_for_output("Swagger UI", 5s));
  EXPECT_EQ(s.process->stdout_text().find('\x1b'), std::string::npos);
}

TEST(Startup, TargetDirectivesFilterByModule) {
  // The bare "error" applies to every target and the second entry raises the server target alone
  // to info. The request below adds an ERROR line from another target, so both kinds of admitted
  // line occur.
  auto s = start_service({{"LOG_LEVEL", "error,signature_service::server=info"}});
  ASSERT_TRUE(s.process->wait_for_output("Swagger UI", 5s));
  ASSERT_TRUE(harness::http_request(s.port, "GET", "/merkle-root-update-signature"));
  ASSERT_TRUE(s.process->wait_for_output("polling service", 5s));
  // Stopped before the output is read, so that lines written during shutdown are checked against
  // the filter as well.
  s.process->signal(SIGTERM);
  ASSERT_TRUE(s.process->wait(10s));
  for (const auto& l : lines(s.process->stdout_text())) {
    bool server = l.find(" signature_service::server: ") != std::string::npos;
    bool error = l.find(" ERROR ") != std::string::npos;
    EXPECT_TRUE(server || error) << l;
  }
}

TEST(Startup, PlusSignedPortIsAccepted) {
  // With port 41234 the service gets "+41234". start_service waits on the chosen port itself, so a
  // service that refused the sign and fell back to 8080 would fail there already.
  auto s = start_service({{"PORT", "+{port}"}});
  auto r = harness::http_request(s.port, "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Startup, EmptyNodeUrlStillServesHealth) {
  auto s = start_service({{"KORVAX_RPC_URL", ""}});
  auto r = harness::http_request(s.port, "GET", "/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Startup, DotenvFillsGapsButNeverOverridesTheEnvironment) {
  harness::TempDir root;
  const auto file_port = harness::free_port();
  root.write(".env", "PORT=" + std::to_string(file_port) + "\nLOG_LEVEL=info\nNO_COLOR=1\n");
  // Written only so that a/b exists as the working directory; the service must look two levels up
  // to find the .env file.
  root.write("a/b/keep", "");
  std::unique_ptr<harness::Process> p;
  const auto env_port = harness::start_on_free_port([&](std::uint16_t port) {
    // The two ports must differ, or the last check could not tell which setting won. Returning
    // false asks for another port.
    if (port == file_port) return false;
    // PORT is set both here and in the file, so the environment has to win; LOG_LEVEL and NO_COLOR
    // are left out, so only the file can supply them.
    Env env{{"PORT", std::to_string(port)}, {"KORVAX_RPC_URL", "http://127.0.0.1:9"}};
    p = std::make_unique<harness::Process>(SIGNATURE_SERVICE_BIN, std::vector<std::string>{}, env,
                                           root.path() / "a" / "b");
    return harness::wait_for_port(port, 20s, [&] { return p->running(); });
  });
  ASSERT_NE(env_port, 0) << p->stdout_text();
  // LOG_LEVEL and NO_COLOR came from the file in a parent directory.
  EXPECT_TRUE(p->wait_for_output(announcement(env_port), 5s)) << p->stdout_text();
  EXPECT_EQ(p->stdout_text().find('\x1b'), std::string::npos);
  EXPECT_FALSE(harness::http_request(file_port, "GET", "/health", 1s));
}

// A setting the service cannot use is reported on standard error at start, whatever the log
// filter (here never one that admits the config target's WARN lines), and nothing else about
// the start changes.
TEST(Startup, IgnoredSettingsAreReportedOnStandardErrorAndChangeNothingElse) {
  using Check = std::function<void(harness::Process&, std::uint16_t port)>;
  // Looks only at the announcement and makes no request: 8080 is a fixed port that something else
  // on the machine may hold, and the line is written before the bind, so it appears either way.
  const Check announces_8080 = [](harness::Process& p, std::uint16_t) {
    EXPECT_TRUE(p.wait_for_output(announcement(8080), 10s)) << p.stdout_text();
  };
  const Check serves_health_unready = [](harness::Process& p, std::uint16_t port) {
    // A failed ASSERT leaves only this lambda, which keeps the dereferences below from running
    // without a server; the caller goes on to its own checks.
    ASSERT_TRUE(harness::wait_for_port(port, 20s, [&] { return p.running(); })) << p.stderr_text();
    EXPECT_EQ(harness::http_request(port, "GET", "/health")->status, 200);
    // Readiness needs data from the node, which these rows make unreachable, while health does not
    // depend on it.
    EXPECT_EQ(harness::http_request(port, "GET", "/ready")->status, 503);
  };
  struct Row {
    const char* name;
    Env env;                 // over base_env(port); "{port}" stands for the port
    std::string dotenv;      // written to the working directory when not empty
    // Padded as in kLine, so " WARN" has a leading blank and "ERROR" has none.
    std::string level;       // as the line shows it
    std::string text;        // "{dir}" stands for the working directory
    // Also serves as the wait: when it returns, the service has got far enough for its report to
    // be on standard error.
    Check unchanged;
  };
  // Lets the announcement through to standard output but keeps the config target's WARN lines out
  // of it, which the last check of each row relies on.
  const std::string server_info = "signature_service::server=info";
  // The node URL rows put the quoted value and the reason between these two pieces, as in "\"\":
  // not an absolute URL" for an empty setting.
  const std::string url_error = "KORVAX_RPC_URL can never work: invalid URL ";
  const std::string url_after = "; every call to the node will fail until it is corrected";
  const Row rows[] = {
      // The port grammar is the unit table's (PortParsing); here one value of each kind.
      {"port too large", {{"PORT", "65536"}, {"LOG_LEVEL", server_info}}, "", " WARN",
       "PORT \"65536\" is not a port number from 0 to 65535; using 8080", announces_8080},
      {"port negative", {{"PORT", "-1"}, {"LOG_LEVEL", server_info}}, "", " WARN",
       "PORT \"-1\" is not a port number from 0 to 65535; using 8080", announces_8080},
      {"port with a blank", {{"PORT", " 80"}, {"LOG_LEVEL", server_info}}, "", " WARN",
       "PORT \" 80\" is not a port number from 0 to 65535; using 8080", announces_8080},
      {"port empty", {{"PORT", ""}, {"LOG_LEVEL", server_info}}, "", " WARN",
       "PORT \"\" is not a port number from 0 to 65535; using 8080", announces_8080},
      {"port with a tail", {{"PORT", "8081x"}, {"LOG_LEVEL", server_info}}, "", " WARN",
       "PORT \"8081x\" is not a port number from 0 to 65535; using 8080", announces_8080},
      {"log filter entry", {{"LOG_LEVEL", "verbose," + server_info}}, "", " WARN",
       "LOG_LEVEL entry \"verbose\" is neither a level (off, error, warn, info, debug, trace) nor target=level; "
       "skipped",
       [](harness::Process& p, std::uint16_t port) {
         // The valid entry still applies.
         EXPECT_TRUE(p.wait_for_output(announcement(port), 10s)) << p.stdout_text();
       }},
      {".env line", {{"PORT", "<unset>"}}, "PORT={port}\nNO_COLOR=1\nGREETING=\"unterminated\nLOG_LEVEL=info\n", " WARN",
       "{dir}/.env:3: this line does not parse, so it and the lines after it were not loaded: GREETING, LOG_LEVEL",
       [](harness::Process& p, std::uint16_t port) {
         // The port came from line 1; LOG_LEVEL on line 4 was not applied (no INFO lines).
         ASSERT_TRUE(harness::wait_for_port(port, 20s, [&] { return p.running(); })) << p.stderr_text();
         EXPECT_EQ(harness::http_request(port, "GET", "/health")->status, 200);
         EXPECT_EQ(p.stdout_text().find("INFO"), std::string::npos) << p.stdout_text();
       }},
      {"node URL scheme", {{"KORVAX_RPC_URL", "ftp://node.invalid"}}, "", "ERROR",
       url_error + "\"ftp://node.invalid\": scheme is neither http nor https" + url_after, serves_health_unready},
      {"node URL without scheme", {{"KORVAX_RPC_URL", "127.0.0.1:8545"}}, "", "ERROR",
       url_error + "\"127.0.0.1:8545\": not an absolute URL" + url_after, serves_health_unready},
      {"node URL empty", {{"KORVAX_RPC_URL", ""}}, "", "ERROR", url_error + "\"\": not an absolute URL" + url_after,
       serves_health_unready},
      {"access log value", {{"ACCESS_LOG", "yes"}, {"LOG_LEVEL", server_info}}, "", " WARN",
       "ACCESS_LOG \"yes\" is neither \"1\" nor \"0\"; the access log stays off",
       [](harness::Process& p, std::uint16_t port) {
         ASSERT_TRUE(harness::wait_for_port(port, 20s, [&] { return p.running(); })) << p.stderr_text();
         EXPECT_EQ(harness::http_request(port, "GET", "/health")->status, 200);
         ASSERT_TRUE(p.wait_for_output(announcement(port), 5s));
         EXPECT_EQ(p.stdout_text().find("signature_service::access"), std::string::npos) << p.stdout_text();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    harness::TempDir cwd;
    const auto port = harness::free_port();
    // Replaces every "{port}", unlike start_service, which replaces the first one in a value. The
    // search restarts from the front each time and ends because the digits put in never contain
    // the placeholder.
    const auto with_port = [&](std::string v) {
      for (auto at = v.find("{port}"); at != std::string::npos; at = v.find("{port}"))
        v.replace(at, 6, std::to_string(port));
      return v;
    };
    Env env = base_env(port);
    for (const auto& [k, v] : row.env) env[k] = with_port(v);
    // An empty value is a case of its own ("port empty"), so removing a variable that base_env
    // sets needs this marker. The .env row uses it for PORT, which must then come from the file.
    std::erase_if(env, [](const auto& kv) { return kv.second == "<unset>"; });
    if (!row.dotenv.empty()) cwd.write(".env", with_port(row.dotenv));
    // Started directly and not through start_service, because the rows with a bad PORT never open
    // the chosen port and waiting for it would fail.
    harness::Process p(SIGNATURE_SERVICE_BIN, {}, env, cwd.path());
    row.unchanged(p, port);

    std::string text = row.text;
    if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, cwd.path().string());
    const auto err = lines(p.stderr_text());
    // The whole line has to fit: kLine checks its front, and ends_with pins level, target and
    // complete message. Exactly one match is wanted, so a report that is missing or repeated
    // fails.
    const auto said = std::count_if(err.begin(), err.end(), [&](const std::string& l) {
      return std::regex_match(l, kLine) && l.ends_with(row.level + " signature_service::config: " + text);
    });
    EXPECT_EQ(said, 1) << p.stderr_text();
    // The filter decides the log's copy: only ERROR passes the filters of these rows.
    EXPECT_EQ(p.stdout_text().find(text) != std::string::npos, row.level == "ERROR") << p.stdout_text();
  }
}

TEST(Startup, BindFailureExitsWithStatusOneAfterTheAnnouncement) {
  Listener taken;
  harness::TempDir cwd;
  Env env = base_env(taken.port);
  env["LOG_LEVEL"] = "info";
  harness::Process p(SIGNATURE_SERVICE_BIN, {}, env, cwd.path());
  // Waits for the exit and not for the port, since the listener already accepts connections there
  // and would pass for the service.
  auto status = p.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  auto err = p.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  // Together with the newline count below, this asks for exactly one line with some reason after
  // "Error: "; the bare prefix and newline are 8 characters, so at least 9 are needed.
  EXPECT_GT(err.size(), std::string("Error: \n").size());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto out = p.stdout_text();
  EXPECT_NE(out.find(announcement(taken.port)), std::string::npos) << out;
  EXPECT_NE(out.find("Swagger UI available at"), std::string::npos) << out;
}

TEST(Shutdown, EverySignalEndsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    auto s = start_service();
    s.process->signal(sig);
    // Longer than the 30 s drain limit, so that a slow but orderly shutdown still counts.
    auto status = s.process->wait(35s);
    ASSERT_TRUE(status) << "signal " << sig;
    // The default action of these three signals kills the process, so a normal exit with status 0
    // shows that the service handled the signal itself.
    EXPECT_TRUE(status->exited) << "signal " << sig;
    EXPECT_EQ(status->code, 0) << "signal " << sig;
  }
}

TEST(Shutdown, ASignalDuringStartUpEndsTheProcessAtOnce) {
  // The node accepts connections (the kernel completes them) and never answers, so the
  // initial fetches would wait for their 30 s time-outs.
  Listener silent_node;
  for (int sig : {SIGTERM, SIGINT}) {
    harness::TempDir cwd;
    const auto port = harness::free_port();
    Env env = base_env(port);
    env["KORVAX_RPC_URL"] = "http://127.0.0.1:" + std::to_string(silent_node.port);
    harness::Process p(SIGNATURE_SERVICE_BIN, {}, env, cwd.path());
    // Gives the process time to reach its initial fetches; the check that it still runs shows that
    // it is waiting there and has not failed early.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(p.running());
    p.signal(sig);
    // Far below the 30 s time-outs, so ending in time means that the signal cut the fetches short.
    // How the process ended is left open here: neither exit status nor signal is checked.
    auto status = p.wait(5s);
    ASSERT_TRUE(status) << "signal " << sig << " was held back";
    EXPECT_FALSE(harness::wait_for_port(port, 100ms)) << "the port must never have opened";
  }
}

TEST(Shutdown, SigtermClosesIdleConnectionsInsteadOfWaitingForThem) {
  auto s = start_service();
  harness::Connection idle(s.port);
  // HTTP/1.1 keeps the connection open after a reply unless told otherwise, and reading the reply
  // makes sure that no request is in progress when the signal comes.
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_reply());  // now idle in keep-alive
  s.process->signal(SIGTERM);
  // The client never closes its side, so the close seen here must come from the service.
  EXPECT_TRUE(idle.wait_closed(10s));
  auto status = s.process->wait(10s);  // far below the 30 s drain limit
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_FALSE(harness::wait_for_port(s.port, 200ms));
}

}  // namespace
}  // namespace service_test
