// The metrics: the two text formats (checked with promtool and, for OpenMetrics, Debian's
// prometheus_client parser, where installed), the atomic file, and the HTTP endpoint's answers
// and bounds.
#include "metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "metricsfile.h"
#include "metricsserver.h"
#include "temp_dir.h"

namespace {

using vyr::tools::MetricsFormat;
using vyr::tools::MetricsServer;
using vyr::tools::MetricsText;

// Three metrics that reach the awkward parts of the text formats: a help text that needs escaping,
// the largest 64-bit counter and a gauge that is a fraction. The first test pins the whole
// Prometheus text, so a change here changes the expected strings below.
MetricsText Sample() {
  MetricsText m;
  // UINT64_MAX is 18446744073709551615, which a double cannot hold (it would round to ...616), so
  // the expected text also shows that counters are written as integers.
  m.Counter("zorvane_test_entries", "Entries, with a \\ and a\nline end.", UINT64_MAX)
      .Gauge("zorvane_test_clients", "Clients now.", 3)
      .Gauge("zorvane_test_ratio", "A fraction.", 0.25);
  return m;
}

// The exit code of `command` run by the shell.
int Shell(const std::string& command) {
  // std::system gives a wait status, not an exit code: on Linux a command that exits with 1 gives
  // 256. A command ended by a signal has no exit code and becomes -1 here.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The redirection is appended to the text of `check`, so it silences the last command in it; a
// missing program counts as absent because the shell then exits with 127.
bool Have(const std::string& check) { return Shell(check + " >/dev/null 2>&1") == 0; }

// Returns the path so that a call can be appended straight to a shell command. The path is not
// quoted there, so `name` must hold no blanks or shell characters.
std::string WriteTemp(const vyr::testing::TempDir& dir, const std::string& name,
                      const std::string& text) {
  const std::string path = dir.path() + "/" + name;
  // The stream is a temporary: it is flushed and closed at the end of this statement, before a
  // command opens the file.
  std::ofstream(path) << text;
  return path;
}

TEST(Metrics, BothFormatsAsTheirCheckersReadThem) {
  const std::string prometheus = Sample().Render(MetricsFormat::Prometheus);
  EXPECT_EQ(prometheus,
            "# HELP zorvane_test_entries_total Entries, with a \\\\ and a\\nline end.\n"
            "# TYPE zorvane_test_entries_total counter\n"
            "zorvane_test_entries_total 18446744073709551615\n"
            "# HELP zorvane_test_clients Clients now.\n"
            "# TYPE zorvane_test_clients gauge\n"
            "zorvane_test_clients 3\n"
            "# HELP zorvane_test_ratio A fraction.\n"
            "# TYPE zorvane_test_ratio gauge\n"
            "zorvane_test_ratio 0.25\n");
  const std::string open = Sample().Render(MetricsFormat::OpenMetrics);
  // Here the TYPE line names the family without "_total" and the sample carries it, while the
  // Prometheus text above has "_total" on both.
  EXPECT_NE(open.find("# TYPE zorvane_test_entries counter\n"
                      "zorvane_test_entries_total 18446744073709551615\n"),
            std::string::npos);
  // "# EOF\n" is six characters, and it must be the last thing in the text.
  EXPECT_EQ(open.substr(open.size() - 6), "# EOF\n");

  vyr::testing::TempDir dir;
  if (Have("/usr/bin/python3 -c 'import prometheus_client'")) {
    const std::string parse =
        "/usr/bin/python3 -c 'import sys; from prometheus_client.openmetrics.parser import "
        "text_string_to_metric_families as p; list(p(open(sys.argv[1]).read()))' ";
    EXPECT_EQ(Shell(parse + WriteTemp(dir, "o.txt", open)), 0);
    // The same parser must refuse the Prometheus text, which has no "# EOF"; this shows that the
    // success above means something. Its traceback is expected and dropped.
    EXPECT_NE(Shell(parse + WriteTemp(dir, "bad.txt", prometheus) + " 2>/dev/null"), 0);
  } else {
    std::cout << "[  NOTE    ] OpenMetrics form not parsed: python3-prometheus-client is absent\n";
  }
  // GTEST_SKIP returns from the test, so this check comes last, after those that do not need
  // promtool.
  if (!Have("command -v promtool")) GTEST_SKIP() << "promtool is absent (apt-get install prometheus)";
  EXPECT_EQ(Shell("promtool check metrics < " + WriteTemp(dir, "p.txt", prometheus)), 0);
}

TEST(Metrics, TheFileIsReplacedWhole) {
  vyr::testing::TempDir dir;
  const std::string path = dir.path() + "/logd.prom";
  // An empty string means success; a failure returns the words for it, as the missing directory
  // below shows.
  EXPECT_EQ(vyr::tools::WriteFileAtomically(path, "one\n"), "");
  EXPECT_EQ(vyr::tools::WriteFileAtomically(path, "two\n"), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "two\n");
  EXPECT_FALSE(std::ifstream(path + ".tmp").good());  // no temporary left
  EXPECT_NE(vyr::tools::WriteFileAtomically(dir.path() + "/no/such/dir/x.prom", "x"), "");
}

// A client of the endpoint: connects to 127.0.0.1:port or a Unix socket path.
int Connect(const std::string& where) {
  // A leading slash selects a Unix socket; everything else is read as HOST:PORT, of which only the
  // port is used.
  if (where[0] == '/') {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first, because the copy below adds no terminator: it fills at most all but the last
    // byte of sun_path, which stays zero.
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    where.copy(at.sun_path, sizeof at.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ADD_FAILURE() << where;
    return fd;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ADD_FAILURE() << where;
  return fd;
}

// What the server answers on `fd` until it closes, or "<open>" after `timeoutMs`.
std::string ReadAnswer(int fd, int timeoutMs = 10000) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout bounds each wait, not the whole answer. A peer that closes also wakes poll, and
    // recv then returns 0.
    if (poll(&p, 1, timeoutMs) != 1) return text + "<open>";
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string Ask(const std::string& where, const std::string& request) {
  const int fd = Connect(where);
  // MSG_NOSIGNAL because the server may close before it has taken an oversized request; a SIGPIPE
  // would end the test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = ReadAnswer(fd);
  close(fd);
  return answer;
}

TEST(MetricsServer, AnswersEachRequestAsHttpDoes) {
  vyr::testing::TempDir dir;
  // Port 0 lets the kernel choose a free port, so requests go to server->Where(), which tells the
  // real address, and not to `listen`.
  for (const std::string& listen : {std::string("127.0.0.1:0"), dir.path() + "/metrics"}) {
    SCOPED_TRACE(listen);
    std::string error;
    const auto server = MetricsServer::Start(
        listen, [](MetricsFormat f) { return Sample().Render(f); }, error);
    ASSERT_NE(server, nullptr) << error;
    struct Case {
      std::string request;
      std::string status;
      std::string has;
    } const cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         "text/plain; version=0.0.4"},
        {"GET /metrics HTTP/1.1\r\nAccept: application/openmetrics-text; version=1.0.0\r\n\r\n",
         "HTTP/1.1 200 OK", "# EOF\n"},
        {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: "},
        {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(MetricsServer::kMaxRequestBytes, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
    };
    // An empty `has` is found in any answer, so those cases check the status alone. The last
    // request has 26 bytes before its kMaxRequestBytes filler and no blank line, so the server
    // must answer 431 without waiting for the end of the headers.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request.substr(0, 40));
      const std::string answer = Ask(server->Where(), c.request);
      // rfind with position 0 is a prefix test, and the added line end makes the status line match
      // whole.
      EXPECT_EQ(answer.rfind(c.status + "\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find(c.has), std::string::npos) << answer;
    }
    // HEAD gets the headers, Content-Length among them, but no metric may follow.
    EXPECT_EQ(Ask(server->Where(), "HEAD / HTTP/1.0\r\n\r\n").find("zorvane_test"),
              std::string::npos);
  }
}

TEST(MetricsServer, RefusesAddressesOtherHostsReach) {
  struct Case {
    const char* listen;
    const char* error;
  } const cases[] = {
      {"0.0.0.0:9464", "is not a loopback address"},
      {"192.168.1.1:9464", "is not a loopback address"},
      {"[::]:9464", "is not the loopback address"},
      {"example.org:9464", "is not an IPv4 address"},
      {"127.0.0.1:99999", "the port is not a number"},
      {"9464", "neither HOST:PORT nor the absolute path"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(MetricsServer::Start(c.listen, [](MetricsFormat) { return ""; }, error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.listen << ": " << error;
  }
}

// Silent peers hold at most kMaxConnections places, each for kTimeout: a scrape behind them
// waits, and is answered once their time is up.
TEST(MetricsServer, SilentPeersAreBoundedInNumberAndTime) {
  std::string error;
  const auto server = MetricsServer::Start(
      "127.0.0.1:0", [](MetricsFormat f) { return Sample().Render(f); }, error);
  ASSERT_NE(server, nullptr) << error;
  std::vector<int> silent;
  for (std::size_t i = 0; i < MetricsServer::kMaxConnections; ++i) {
    silent.push_back(Connect(server->Where()));
  }
  // This connect succeeds although every place is taken, because the kernel completes it in the
  // listen backlog before the server accepts it.
  const int scrape = Connect(server->Where());
  const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  send(scrape, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadAnswer(scrape, 1000), "<open>");  // behind the silent ones
  const auto before = std::chrono::steady_clock::now();
  // The wait is longer than the 12 seconds allowed below, so an answer that comes late is still
  // read and fails on its time.
  const std::string answer = ReadAnswer(scrape, 15000);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(12));
  for (const int fd : silent) {
    // An empty text means closed with nothing sent; a connection still open would give "<open>".
    EXPECT_EQ(ReadAnswer(fd, 1000), "");  // closed by the server, without an answer
    close(fd);
  }
  close(scrape);
}

}  // namespace
