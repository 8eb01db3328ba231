// zorvane-forward as a process of its own, between a zorvane-logd on a private socket directory
// and a real mosquitto broker on a free port, with a subscriber of a persistent session: what
// arrives, in which order, and what happens when the broker or the forwarder goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "child_process.h"
#include "journal.h"
#include "logjson.h"
#include "mqtt_fixture.h"

namespace paths = vyr::testing::paths;

namespace {

using vyr::testing::ChildProcess;
using vyr::testing::mqtt::Broker;
using vyr::testing::mqtt::Message;
using vyr::testing::mqtt::Subscriber;
using Stream = ChildProcess::Stream;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLogd = paths::kLogd;
const std::string kForward = paths::kForward;
const std::string kMonitor = paths::kMonitor;
const std::string kMosquitto = MOSQUITTO_BROKER;
const std::string kSample = paths::kSampleLog;

// How long a forwarder stays away (stopped or killed) while the service generates, before it is
// started again.
constexpr auto kForwarderAbsence = 5s;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// An entry in its one written form, which the forwarder publishes.
std::string Normal(const std::string& line) {
  return vyr::tools::ToJsonLine(vyr::tools::ParseJsonLine(line));
}

// The messages with duplicates (the same seq again) left out, in the order of their seq.
std::vector<Message> BySeq(std::vector<Message> messages) {
  std::map<std::uint64_t, Message> bySeq;
  for (auto& m : messages) {
    if (m.seq) bySeq.emplace(*m.seq, std::move(m));
  }
  std::vector<Message> out;
  for (auto& [seq, m] : bySeq) out.push_back(std::move(m));
  return out;
}

std::set<std::uint64_t> SeqsOf(const std::vector<Message>& messages) {
  std::set<std::uint64_t> seqs;
  for (const auto& m : messages) {
    if (m.seq) seqs.insert(*m.seq);
  }
  return seqs;
}

// The forwarder as a child process, with everything it logged so far.
class Forwarder {
 public:
  // Returns once it runs (and handles SIGUSR1).
  explicit Forwarder(const std::vector<std::string>& args) : process_(With(args)) {
    EXPECT_TRUE(ReadUntil("forwarding to "));
  }

  // Its log lines until one holds `text`.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto lines = process_.ReadUntil(Stream::Err, text, timeout);
    if (!lines) return false;
    log_.insert(log_.end(), lines->begin(), lines->end());
    return true;
  }

  // The seq that the service resumes it at, from its log line saying so.
  std::optional<std::uint64_t> ResumedAt() {
    static const std::string kSays = "resumes this forwarder at seq ";
    if (!ReadUntil(kSays)) return std::nullopt;
    const std::string& line = log_.back();
    return std::stoull(line.substr(line.find(kSays) + kSays.size()));
  }

  // Its counters (SIGUSR1), by name: "received" -> 40, "broker reconnects" -> 1...
  std::map<std::string, std::uint64_t> Counters() {
    process_.Signal(SIGUSR1);
    std::map<std::string, std::uint64_t> counters;
    if (!ReadUntil("counters: ", 10s)) return counters;
    const std::string line = log_.back().substr(log_.back().find("counters: ") + 10);
    static const std::regex item("([a-z ]+) ([0-9]+)");
    std::stringstream parts(line);
    for (std::string part; std::getline(parts, part, ',');) {
      std::smatch match;
      const std::string trimmed = part.substr(part.find_first_not_of(' '));
      if (std::regex_search(trimmed, match, item)) counters[match[1]] = std::stoull(match[2]);
    }
    static const std::regex bytes("\\(([0-9]+) bytes\\)");
    std::smatch match;
    if (std::regex_search(line, match, bytes)) counters["spool bytes"] = std::stoull(match[1]);
    return counters;
  }

  // Asks for the counters until `done` holds for them, up to `timeout`.
  bool WaitCounters(const std::function<bool(std::map<std::string, std::uint64_t>&)>& done,
                    std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto counters = Counters();
      if (done(counters)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool Logged(const std::string& text) const {
    return std::any_of(log_.begin(), log_.end(),
                       [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
  // The last line that holds `text`.
  std::string LastLine(const std::string& text) const {
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (it->find(text) != std::string::npos) return *it;
    }
    return "";
  }

  // SIGTERM, then its exit code; what it logged meanwhile is kept.
  std::optional<int> Stop() {
    process_.Signal(SIGTERM);
    ReadUntil("stopped: ", 10s);
    for (auto line : process_.ReadAll(Stream::Err)) log_.push_back(line);
    return process_.Wait(10s);
  }
  ChildProcess& process() { return process_; }
  const std::vector<std::string>& log() const { return log_; }

 private:
  static std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), kForward);
    return args;
  }
  ChildProcess process_;
  std::vector<std::string> log_;
};

class ForwardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zorvane-forward-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ + "/ipc");
    fs::create_directory(dir_ + "/broker");
    chmod((dir_ + "/ipc").c_str(), 0700);
    setenv("VYR_IPC_DIR", (dir_ + "/ipc").c_str(), 1);

    // The service's default journal: private to the test.
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<ChildProcess> StartLogd(std::vector<std::string> args, bool withInput = false) {
    args.insert(args.begin(), kLogd);
    auto logd = std::make_unique<ChildProcess>(args, withInput);
    EXPECT_TRUE(logd->ReadUntil(Stream::Err, "serving the Zorvane service"));
    return logd;
  }

  std::vector<std::string> ForwarderArgs(const Broker& broker,
                                         std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--broker", broker.url(), "--spool", dir_ + "/spool",
                                     "--controller-id", "press-7", "--reconnect-min-ms", "50",
                                     "--reconnect-max-ms", "300", "--stats-interval", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Makes the subscriber's session on the broker and stops the broker again, so that what
  // the broker gets after its next start is kept for the subscriber.
  std::unique_ptr<Subscriber> SessionThenBrokerDown(Broker& broker) {
    broker.Start();
    auto subscriber = std::make_unique<Subscriber>(broker.port(), "pipeline", "zorvane/#");
    EXPECT_TRUE(subscriber->WaitSubscribed(1));
    EXPECT_EQ(broker.Stop(SIGTERM), 0);
    return subscriber;
  }

  // Feeds standard input of a logd `--replay -` the given lines.
  static void Feed(ChildProcess& logd, const std::vector<std::string>& lines, std::size_t from,
                   std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += lines[i] + "\n";
    logd.Write(text);
  }

  // Waits until the subscriber has every seq from 1 to `last` (duplicates allowed).
  // `missing`: how many of 1 to `last` are known not to come.
  static bool ArrivedUpTo(Subscriber& subscriber, std::uint64_t last, std::uint64_t missing = 0,
                          std::chrono::milliseconds timeout = 30s) {
    return subscriber.WaitFor(
        [&](const std::vector<Message>& m) {
          const auto seqs = SeqsOf(m);
          return seqs.size() + missing >= last && *seqs.rbegin() >= last;
        },
        timeout);
  }

  // A service stopped while it still had entries for a durable forwarder keeps them in its
  // journal for the forwarder's next registration: started again on `journal` (with `more` of
  // its settings) and nothing new to give, it delivers them. Returns it running.
  std::unique_ptr<ChildProcess> ServeTheRest(const std::string& journal,
                                             std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--replay", "/dev/null", "--journal", journal,
                                     "--durable", "zorvane-forward*"};
    args.insert(args.end(), more.begin(), more.end());
    return StartLogd(args);
  }

  std::string dir_;
};

TEST_F(ForwardEndToEnd, TheSampleArrivesInOrderOnTheRightTopicsEqualToTheSource) {
  const auto sample = ReadLines(kSample);
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed());
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  Forwarder forwarder(ForwarderArgs(broker));

  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return m.size() >= sample.size(); }))
      << subscriber.Messages().size() << " of " << sample.size();
  const auto messages = subscriber.Messages();
  ASSERT_EQ(messages.size(), sample.size());  // no duplicate when nothing went wrong
  for (std::size_t i = 0; i < sample.size(); ++i) {
    SCOPED_TRACE(i);
    const auto entry = vyr::tools::ParseJsonLine(sample[i]);
    EXPECT_EQ(messages[i].seq, i + 1);
    EXPECT_EQ(messages[i].payload, Normal(sample[i]));
    EXPECT_EQ(messages[i].topic,
              "zorvane/press-7/" + std::string(vyr::tools::LogTypeNames()[entry.getType()]));
    EXPECT_EQ(messages[i].contentType, "application/json");
  }
  ASSERT_TRUE(forwarder.WaitCounters([&](auto& c) { return c["pending"] == 0; }));
  EXPECT_EQ(forwarder.Stop(), 0);
  const auto last = forwarder.LastLine("stopped: ");
  EXPECT_NE(last.find("received 40, spooled 40, published 40, acknowledged 40"),
            std::string::npos) << last;
  // An entry without one of its optional fields is normal, not a report of the binding: a
  // warning for each would fill the log (and, unread, its pipe).
  EXPECT_FALSE(forwarder.Logged("ZORVANE report")) << forwarder.LastLine("ZORVANE report");
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);

  // A second run goes on with the numbers.
  auto logd2 = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  Forwarder again(ForwarderArgs(broker));
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return m.size() >= 2 * sample.size(); }));
  EXPECT_EQ(subscriber.Messages()[sample.size()].seq, sample.size() + 1);
  EXPECT_EQ(again.Stop(), 0);
  logd2->Signal(SIGTERM);
  EXPECT_EQ(logd2->Wait(), 0);
  EXPECT_EQ(broker.Stop(), 0);
}

// How the broker goes away mid-stream.
struct BrokerOutage {
  const char* name;
  int signal;
  bool frozenFirst;  // stopped with SIGSTOP a while before, so that entries are in flight
};

class BrokerGoesAway : public ForwardEndToEnd,
                       public ::testing::WithParamInterface<BrokerOutage> {};

TEST_P(BrokerGoesAway, WhatItHadNotAcknowledgedIsSentAgainAfterItsRestart) {
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed(1));
  std::this_thread::sleep_for(1500ms);  // the session is saved (autosave every second)
  auto logd = StartLogd({"--generate", "400", "--wait-clients", "1"});
  Forwarder forwarder(ForwarderArgs(broker));
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.size() >= 200; }));

  if (GetParam().frozenFirst) {
    broker.Signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(broker.Stop(GetParam().signal));
  ASSERT_TRUE(forwarder.ReadUntil("entries in flight are sent again"));
  const std::string lost = forwarder.LastLine("entries in flight are sent again");
  // Every seq below this one the broker had acknowledged when it went away.
  const std::uint64_t ackedBelow = std::stoull(lost.substr(lost.rfind("seq ") + 4));
  std::this_thread::sleep_for(300ms);  // entries pile up in the spool meanwhile
  broker.Start();
  ASSERT_TRUE(forwarder.ReadUntil("connected to broker"));
  ASSERT_TRUE(subscriber.WaitSubscribed(2));
  std::this_thread::sleep_for(500ms);

  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  std::map<std::string, std::uint64_t> counters;
  ASSERT_TRUE(forwarder.WaitCounters([&](auto& c) {
    counters = c;
    return c["received"] > 0 && c["pending"] == 0;
  }));
  const std::uint64_t last = counters["next seq"] - 1;
  EXPECT_EQ(counters["received"], last);
  EXPECT_EQ(counters["dropped"], 0u);
  EXPECT_GE(counters["broker reconnects"], 1u);

  // Whatever arrives again after a restart counts once; seq ≥ ackedBelow was not acknowledged
  // before the broker went away, so it must arrive whatever the broker lost.
  ASSERT_TRUE(subscriber.WaitFor(
      [&](const auto& m) {
        const auto seqs = SeqsOf(m);
        return !seqs.empty() && *seqs.rbegin() == last;
      },
      20s));
  std::this_thread::sleep_for(300ms);
  const auto messages = subscriber.Messages();
  const auto seqs = SeqsOf(messages);
  std::vector<std::uint64_t> missingAcknowledged, missingUnacknowledged;
  for (std::uint64_t seq = 1; seq <= last; ++seq) {
    if (seqs.count(seq)) continue;
    (seq < ackedBelow ? missingAcknowledged : missingUnacknowledged).push_back(seq);
  }
  EXPECT_TRUE(missingUnacknowledged.empty())
      << missingUnacknowledged.size() << " not acknowledged and never arrived, from seq "
      << missingUnacknowledged.front();
  if (GetParam().signal == SIGTERM) {
    // A broker that stops cleanly saves what it acknowledged: no gap at all.
    EXPECT_TRUE(missingAcknowledged.empty()) << missingAcknowledged.size() << " lost";
  }
  std::cout << "[ " << GetParam().name << " ] " << last << " entries, "
            << messages.size() - seqs.size() << " duplicates, " << missingAcknowledged.size()
            << " acknowledged by the broker and lost by it\n";
  EXPECT_EQ(forwarder.Stop(), 0);
  EXPECT_EQ(broker.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Outages, BrokerGoesAway,
                         ::testing::Values(BrokerOutage{"SIGTERM", SIGTERM, false},
                                           BrokerOutage{"SIGKILL", SIGKILL, false},
                                           BrokerOutage{"SIGSTOP_then_SIGKILL", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counters of a metrics text in the Prometheus form: sample name to value.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// The options from a configuration file (the command line wins: its --controller-id), and the
// counters after the sample went through: over HTTP as Prometheus scrapes them, and in the
// metrics file written at the end; promtool accepts both.
TEST_F(ForwardEndToEnd, AConfigurationFileAndTheCountersForPrometheus) {
  const auto sample = ReadLines(kSample);
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed());
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  const std::string config = dir_ + "/forward.conf";
  const std::string metrics = dir_ + "/forward.prom";
  std::ofstream(config) << "# a test's settings\nbroker = " << broker.url() << "\nspool = " << dir_
                        << "/spool\ncontroller-id = from-the-file\nstats-interval = 0\n"
                        << "metrics-listen = 127.0.0.1:0\nmetrics-file = " << metrics << "\n";
  Forwarder forwarder({"--config", config, "--controller-id", "press-7"});
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return m.size() >= sample.size(); }));
  EXPECT_EQ(subscriber.Messages().front().topic.rfind("zorvane/press-7/", 0), 0u);
  ASSERT_TRUE(forwarder.WaitCounters([&](auto& c) { return c["pending"] == 0; }));

  const std::string served = forwarder.LastLine("serving the metrics at 127.0.0.1:");
  ASSERT_FALSE(served.empty());
  const std::string port = served.substr(served.rfind(':') + 1);
  ChildProcess scrape({"/bin/bash", "-c",
                       "exec 3<>/dev/tcp/127.0.0.1/" + port +
                           " && printf 'GET /metrics HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' >&3 && "
                           "cat <&3 | tr -d '\\r' | sed '1,/^$/d' | tee " + dir_ +
                           "/scraped.prom"});
  const auto scraped = scrape.ReadAll(Stream::Out);
  EXPECT_EQ(scrape.Wait(), 0);
  std::string scrapedText;
  for (const auto& line : scraped) scrapedText += line + "\n";
  EXPECT_EQ(Samples(scrapedText)["zorvane_forward_entries_acknowledged_total"], "40")
      << scrapedText;

  EXPECT_EQ(forwarder.Stop(), 0);
  std::ifstream in(metrics);
  std::stringstream file;
  file << in.rdbuf();
  const auto samples = Samples(file.str());
  const std::map<std::string, std::string> expected = {
      {"zorvane_forward_entries_received_total", "40"},
      {"zorvane_forward_entries_spooled_total", "40"},
      {"zorvane_forward_entries_acknowledged_total", "40"},
      {"zorvane_forward_entries_dropped_total", "0"},
      {"zorvane_forward_spool_entries", "0"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(samples.count(name) ? samples.at(name) : "<absent>", value) << name;
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is absent (apt-get install prometheus)";
  }
  for (const std::string& path : {metrics, dir_ + "/scraped.prom"}) {
    EXPECT_EQ(std::system(("promtool check metrics < " + path).c_str()), 0) << path;
  }
}

// A datagram socket at a path standing in for systemd's notify socket.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::strncpy(at.sun_path, path.c_str(), sizeof at.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ADD_FAILURE() << "cannot bind " << path << ": " << std::strerror(errno);
    }
  }
  ~NotifyListener() { close(fd_); }
  // The next datagram that starts with `prefix`, passing over the others, or "<none>" when
  // none came within `timeout`.
  std::string Next(const std::string& prefix, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "<none>";
      char buffer[256];
      const auto n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) return "<error>";
      std::string datagram(buffer, static_cast<std::size_t>(n));
      if (datagram.rfind(prefix, 0) == 0) return datagram;
    }
  }

 private:
  const int fd_;
};

// SIGHUP, as `systemctl reload` sends it, reads the configuration file again between
// RELOADING=1 and READY=1: a new log level and stats interval take effect at once, a new topic
// prefix and name are logged as needing a restart, a bad file changes nothing; the forwarder
// goes on (SIGHUP used to stop it) until SIGTERM.
TEST_F(ForwardEndToEnd, SighupReloadsTheSettingsBetweenReloadingAndReady) {
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  const std::string config = dir_ + "/forward.conf";
  const auto write = [&](const std::string& more) {
    std::ofstream(config, std::ios::trunc) << "broker = " << broker.url() << "\nspool = " << dir_
                                           << "/spool\ncontroller-id = press-7\n" << more;
  };
  write("stats-interval = 0\nlog-level = info\n");
  NotifyListener systemd(dir_ + "/notify");
  setenv("NOTIFY_SOCKET", (dir_ + "/notify").c_str(), 1);
  Forwarder forwarder({"--config", config});
  unsetenv("NOTIFY_SOCKET");
  ASSERT_EQ(systemd.Next("READY=1"), "READY=1");
  EXPECT_FALSE(forwarder.Counters().empty());  // an info line, on SIGUSR1

  const auto reload = [&] {
    forwarder.process().Signal(SIGHUP);
    EXPECT_EQ(systemd.Next("RELOADING=1").rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
    EXPECT_EQ(systemd.Next("READY=1"), "READY=1");
  };
  write("stats-interval = 1\nlog-level = warning\ntopic-prefix = site\nname = other\n");
  reload();
  ASSERT_TRUE(forwarder.ReadUntil("reload: --topic-prefix changed; it needs a restart"));
  ASSERT_TRUE(forwarder.ReadUntil("reload: --name changed; it needs a restart"));
  const std::size_t quietFrom = forwarder.log().size();
  // Counter lines every second from now on, but left out below the level: none in two seconds.
  std::this_thread::sleep_for(2200ms);
  write("stats-interval = 1\nlog-level = info\n");
  reload();
  ASSERT_TRUE(forwarder.ReadUntil("reload: --log-level now info"));
  const auto& log = forwarder.log();
  EXPECT_EQ(std::count_if(log.begin() + static_cast<std::ptrdiff_t>(quietFrom), log.end(),
                          [](const std::string& l) { return l.find("counters: ") != l.npos; }),
            0)
      << ::testing::PrintToString(log);
  // Info lines again, and the counters come every second without SIGUSR1.
  EXPECT_TRUE(forwarder.ReadUntil("counters: ", 5s));

  write("stats-interval = 1\nlog-level = loud\n");
  reload();
  EXPECT_TRUE(forwarder.ReadUntil("the settings stay as they were"));
  EXPECT_TRUE(forwarder.ReadUntil("counters: ", 5s));  // still at info
  EXPECT_TRUE(forwarder.process().IsRunning());
  EXPECT_EQ(forwarder.Stop(), 0);
  EXPECT_EQ(systemd.Next("STOPPING=1"), "STOPPING=1");
  EXPECT_EQ(broker.Stop(), 0);
}

TEST_F(ForwardEndToEnd, TheBrokerUnreachableAtStartGetsTheSpooledEntriesOnceItRuns) {
  const auto sample = ReadLines(kSample);
  Broker broker(kMosquitto, dir_ + "/broker");
  auto subscriber = SessionThenBrokerDown(broker);
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  Forwarder forwarder(ForwarderArgs(broker));
  ASSERT_TRUE(forwarder.WaitCounters([&](auto& c) { return c["spooled"] == sample.size(); }));
  EXPECT_TRUE(forwarder.Logged("no broker reachable"));
  EXPECT_TRUE(subscriber->Messages().empty());

  broker.Start();
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& m) { return m.size() >= sample.size(); }));
  const auto messages = BySeq(subscriber->Messages());
  ASSERT_EQ(messages.size(), sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    EXPECT_EQ(messages[i].seq, i + 1);
    EXPECT_EQ(messages[i].payload, Normal(sample[i])) << i;
  }
  EXPECT_EQ(forwarder.Stop(), 0);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ForwardEndToEnd, AForwarderKilledMidStreamLosesNothingWhenRestartedOnItsSpool) {
  const auto sample = ReadLines(kSample);
  const std::size_t half = sample.size() / 2;
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed(1));
  std::this_thread::sleep_for(1500ms);  // the session is saved
  auto logd = StartLogd({"--replay", "-", "--wait-clients", "1"}, true);

  // The first half while the broker is away, so that it waits in the spool when the
  // forwarder is killed.
  auto first = std::make_unique<Forwarder>(ForwarderArgs(broker));
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "registered"));
  Feed(*logd, sample, 0, 3);
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.size() >= 3; }));
  ASSERT_EQ(broker.Stop(SIGTERM), 0);
  Feed(*logd, sample, 3, half);
  ASSERT_TRUE(first->WaitCounters([&](auto& c) { return c["spooled"] == half; }));
  first->process().Signal(SIGKILL);
  EXPECT_EQ(first->process().Wait(), 128 + SIGKILL);
  first.reset();

  broker.Start();
  Forwarder second(ForwarderArgs(broker));
  // The three acknowledged ones come again too when the kill came before the spool recorded
  // their acknowledgement.
  EXPECT_TRUE(second.Logged(" to " + std::to_string(half) + "); ")) << second.log().front();
  ASSERT_TRUE(logd->ReadUntil(Stream::Err, "registered"));
  Feed(*logd, sample, half, sample.size());

  ASSERT_TRUE(ArrivedUpTo(subscriber, sample.size()));
  const auto messages = BySeq(subscriber.Messages());
  ASSERT_EQ(messages.size(), sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    EXPECT_EQ(messages[i].seq, i + 1);
    EXPECT_EQ(messages[i].payload, Normal(sample[i])) << i;
  }
  EXPECT_EQ(second.Stop(), 0);
  logd->CloseInput();
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  EXPECT_EQ(broker.Stop(), 0);
}

TEST_F(ForwardEndToEnd, AFullSpoolDropsTheOldestAndCountsThem) {
  const auto sample = ReadLines(kSample);
  const std::string input = dir_ + "/many.jsonl";
  std::vector<std::string> lines;
  {
    std::ofstream out(input);
    for (int round = 0; round < 10; ++round) {
      for (const auto& line : sample) {
        lines.push_back(line);
        out << line << "\n";
      }
    }
  }
  Broker broker(kMosquitto, dir_ + "/broker");
  auto subscriber = SessionThenBrokerDown(broker);
  auto logd = StartLogd({"--replay", input, "--wait-clients", "1"});
  Forwarder forwarder(ForwarderArgs(broker, {"--spool-max-bytes", "64KiB"}));
  std::map<std::string, std::uint64_t> counters;
  ASSERT_TRUE(forwarder.WaitCounters([&](auto& c) {
    counters = c;
    return c["received"] == lines.size();
  }));
  const std::uint64_t kept = counters["pending"];
  EXPECT_GT(counters["dropped"], 0u);
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(counters["dropped"] + kept, lines.size());
  EXPECT_GT(counters["spool bytes"], 32768u);
  EXPECT_LE(counters["spool bytes"], 65536u);
  EXPECT_TRUE(forwarder.Logged("spool full (65536 bytes): dropped the "));

  broker.Start();
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& m) { return SeqsOf(m).size() >= kept; }));
  const auto messages = BySeq(subscriber->Messages());
  ASSERT_EQ(messages.size(), kept);
  // The newest arrive, in order; the oldest were dropped.
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t source = lines.size() - kept + i;
    EXPECT_EQ(messages[i].seq, source + 1);
    EXPECT_EQ(messages[i].payload, Normal(lines[source])) << i;
  }
  EXPECT_EQ(forwarder.Stop(), 0);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
}

TEST_F(ForwardEndToEnd, WhenABrokerFailsTheNextOneIsTried) {
  const auto sample = ReadLines(kSample);
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed());
  const vyr::testing::mqtt::ReservedPort nobodyListens;
  const std::string dead = "mqtt://127.0.0.1:" + std::to_string(nobodyListens.port());
  auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
  Forwarder forwarder({"--broker", dead, "--broker", broker.url(), "--spool", dir_ + "/spool",
                       "--reconnect-min-ms", "50", "--stats-interval", "0"});
  ASSERT_TRUE(forwarder.ReadUntil("connected to broker " + broker.url()));
  EXPECT_TRUE(forwarder.Logged("broker " + dead + ": cannot connect: Connection refused"));
  ASSERT_TRUE(ArrivedUpTo(subscriber, sample.size()));
  EXPECT_EQ(forwarder.Stop(), 0);
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  EXPECT_EQ(broker.Stop(), 0);
}

TEST_F(ForwardEndToEnd, TheServiceGoingAwayAndComingBackIsRegisteredWithAgain) {
  const auto sample = ReadLines(kSample);
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed());
  Forwarder forwarder(ForwarderArgs(broker));
  ASSERT_TRUE(forwarder.ReadUntil("no Zorvane service is running"));
  for (int run = 1; run <= 2; ++run) {
    auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
    ASSERT_TRUE(forwarder.ReadUntil("registered with the Zorvane service"));
    ASSERT_TRUE(ArrivedUpTo(subscriber, run * sample.size()));
    logd->Signal(SIGTERM);
    EXPECT_EQ(logd->Wait(), 0);
    ASSERT_TRUE(forwarder.ReadUntil("the Zorvane service went away"));
  }
  EXPECT_EQ(forwarder.Counters()["service reconnects"], 1u);
  EXPECT_EQ(forwarder.Stop(), 0);
  EXPECT_EQ(broker.Stop(), 0);
}

}  // namespace

namespace {

// Runs a command to its end; its exit code.
int RunCommand(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  child.ReadAll(Stream::Out);
  child.ReadAll(Stream::Err);
  return child.Wait(30s).value_or(-1);
}

// A test CA, a broker certificate for 127.0.0.1 and a client certificate, made with openssl.
void MakeCertificates(const std::string& dir) {
  const std::string openssl = OPENSSL_PROGRAM;
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes"};
  auto request = [&](const std::string& name, const std::string& subject) {
    std::vector<std::string> args = {openssl, "req"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), {"-keyout", dir + "/" + name + ".key", "-out",
                             dir + "/" + name + ".csr", "-subj", subject});
    ASSERT_EQ(RunCommand(args), 0) << name;
  };
  auto sign = [&](const std::string& name, const std::string& extensions) {
    std::ofstream(dir + "/" + name + ".ext") << extensions << "\n";
    ASSERT_EQ(RunCommand({openssl, "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA",
                   dir + "/ca.pem", "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2",
                   "-out", dir + "/" + name + ".pem", "-extfile", dir + "/" + name + ".ext"}),
              0)
        << name;
  };
  std::vector<std::string> ca = {openssl, "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2",
                       "-subj", "/CN=zorvane test CA"});
  ASSERT_EQ(RunCommand(ca), 0);
  request("server", "/CN=127.0.0.1");
  sign("server", "subjectAltName=IP:127.0.0.1");
  request("client", "/CN=press-7");
  sign("client", "extendedKeyUsage=clientAuth");
}

// The forwarder's arguments with another spool directory.
std::vector<std::string> WithSpool(std::vector<std::string> args, const std::string& spool) {
  const auto it = std::find(args.begin(), args.end(), "--spool");
  if (it != args.end()) *(it + 1) = spool;
  return args;
}

// The seqs of `messages` from 1 to `last` cover every number; the journal ids are all `id`.
void ExpectContiguous(const std::vector<Message>& messages, std::uint64_t last,
                      const std::string& id, std::uint64_t gapFirst = 0,
                      std::uint64_t gapLast = 0) {
  std::set<std::uint64_t> seen;
  for (const auto& m : messages) {
    EXPECT_EQ(m.journal, id) << m.topic;
    ASSERT_TRUE(m.seq);
    seen.insert(*m.seq);
  }
  for (std::uint64_t seq = 1; seq <= last; ++seq) {
    const bool inGap = gapFirst != 0 && seq >= gapFirst && seq <= gapLast;
    EXPECT_EQ(seen.count(seq), inGap ? 0u : 1u) << "seq " << seq;
  }
  EXPECT_EQ(*seen.rbegin(), last);
}

// Waits until the entries of one forwarder (topics under `topics`, gaps left out) hold the
// newest seq that the journal holds now: it has caught up with the service, so that what the
// service still has for it when it is stopped is little enough to reach it while the service
// stops (a fixed wait instead would leave a backlog on a busy machine, which a stop cuts off).
bool CaughtUp(Subscriber& subscriber, const std::string& journal, const std::string& topics) {
  const auto newest = vyr::tools::JournalReader(journal).ReadLast(1);
  if (newest.empty()) return false;
  const std::uint64_t now = newest.front().seq;
  return subscriber.WaitFor(
      [&](const std::vector<Message>& messages) {
        return std::any_of(messages.begin(), messages.end(), [&](const Message& m) {
          return m.topic.rfind(topics, 0) == 0 && m.topic.find("/gap") == std::string::npos &&
                 m.seq && *m.seq >= now;
        });
      },
      90s);  // generous: a sanitizer build on 2 busy CPUs catches up slowly
}

// The duplicates of a forwarder that went away and came back, as the README allows them: a seq
// arrives twice only when the forwarder had it acknowledged shortly before it went away (after
// its spool last recorded the acknowledgements) or had it in its delivery then; so only in
// (lastBefore - window, lastBefore + 1], lastBefore the newest seq that had arrived while it
// was away. Gives how many there were.
std::size_t ExpectDuplicatesOnlyAtTheReturn(const std::vector<Message>& messages,
                                            std::uint64_t lastBefore, std::uint64_t window) {
  std::map<std::uint64_t, int> times;
  for (const auto& m : messages) {
    if (m.seq) ++times[*m.seq];
  }
  std::size_t duplicates = 0;
  for (const auto& [seq, count] : times) {
    if (count == 1) continue;
    duplicates += static_cast<std::size_t>(count - 1);
    EXPECT_EQ(count, 2) << "seq " << seq;
    EXPECT_TRUE(seq + window > lastBefore && seq <= lastBefore + 1)
        << "seq " << seq << " twice; the newest before the return was " << lastBefore;
  }
  return duplicates;
}

// Two durable forwarders of one service, one stopped (SIGTERM) and one killed (SIGKILL) at the
// same moment, away for kForwarderAbsence while the service generates, then started again on
// their spools: each gets every entry of the journal, in one numbering, with duplicates only
// where the README says (none after a stop; after a kill, those acknowledged within the spool's
// fsync interval before it).
TEST_F(ForwardEndToEnd, AForwarderStoppedOrKilledWhileTheServiceGeneratesGetsEveryEntryBack) {
  constexpr int kRate = 200;  // entries a second
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed(1));
  const std::string journal = dir_ + "/journal";
  auto logd = StartLogd({"--generate", std::to_string(kRate), "--journal", journal, "--durable",
                         "zorvane-forward*", "--wait-clients", "2"});
  struct Away {
    const char* how;
    int signal;
    std::uint64_t window;  // of the duplicates
  };
  // A stop records every acknowledgement; a kill loses those of the last fsync interval (200
  // ms: 40 entries), allowed here half a second for a slow machine.
  const Away aways[] = {{"term", SIGTERM, 1}, {"kill", SIGKILL, kRate / 2}};
  const auto argsOf = [&](const Away& a) {
    return std::vector<std::string>{
        "--broker", broker.url(), "--spool", dir_ + "/spool-" + a.how, "--controller-id",
        std::string("press-") + a.how, "--name", std::string("zorvane-forward-") + a.how,
        "--reconnect-min-ms", "50", "--reconnect-max-ms", "300", "--stats-interval", "0"};
  };
  // The messages of one forwarder (its controller id), and the newest seq among them.
  const auto of = [](const std::vector<Message>& all, const Away& a) {
    const std::string topic = std::string("zorvane/press-") + a.how + "/";
    std::vector<Message> mine;
    for (const auto& m : all) {
      if (m.topic.rfind(topic, 0) == 0) mine.push_back(m);
    }
    return mine;
  };
  const auto newest = [](const std::vector<Message>& messages) {
    const auto seqs = SeqsOf(messages);
    return seqs.empty() ? std::uint64_t{0} : *seqs.rbegin();
  };
  std::vector<std::unique_ptr<Forwarder>> forwarders;
  for (const auto& a : aways) forwarders.push_back(std::make_unique<Forwarder>(argsOf(a)));
  // A second of entries first, so that the window of the duplicates is within what arrived.
  const std::size_t before = kRate;
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) {
    return of(m, aways[0]).size() >= before && of(m, aways[1]).size() >= before;
  }));

  for (std::size_t i = 0; i < forwarders.size(); ++i) {
    forwarders[i]->process().Signal(aways[i].signal);
  }
  for (std::size_t i = 0; i < forwarders.size(); ++i) {
    EXPECT_EQ(forwarders[i]->process().Wait(10s),
              aways[i].signal == SIGTERM ? 0 : 128 + SIGKILL) << aways[i].how;
    forwarders[i].reset();
  }
  std::this_thread::sleep_for(kForwarderAbsence);
  std::uint64_t lastBefore[2];
  for (std::size_t i = 0; i < 2; ++i) lastBefore[i] = newest(of(subscriber.Messages(), aways[i]));
  for (std::size_t i = 0; i < 2; ++i) {
    forwarders[i] = std::make_unique<Forwarder>(argsOf(aways[i]));
  }
  for (auto& f : forwarders) ASSERT_TRUE(f->ReadUntil("resumes this forwarder at seq"));
  for (const auto& a : aways) {
    ASSERT_TRUE(CaughtUp(subscriber, journal, std::string("zorvane/press-") + a.how + "/"));
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  logd = ServeTheRest(journal);
  for (const auto& a : aways) {
    ASSERT_TRUE(CaughtUp(subscriber, journal, std::string("zorvane/press-") + a.how + "/"));
  }
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);

  const std::string id = vyr::tools::JournalReader(journal).Id();
  const std::uint64_t last = vyr::tools::JournalReader(journal).ReadLast(1).front().seq;
  // More than the absence alone made: the service generated all along.
  EXPECT_GT(last, static_cast<std::uint64_t>(kRate) * 5);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(aways[i].how);
    ASSERT_TRUE(
        subscriber.WaitFor([&](const auto& m) { return newest(of(m, aways[i])) >= last; }));
    EXPECT_TRUE(forwarders[i]->WaitCounters([](auto& c) { return c["pending"] == 0; }));
    const auto messages = of(subscriber.Messages(), aways[i]);
    ExpectContiguous(messages, last, id);
    const auto duplicates =
        ExpectDuplicatesOnlyAtTheReturn(messages, lastBefore[i], aways[i].window);
    std::cout << "[ " << aways[i].how << " ] " << last << " entries, " << duplicates
              << " duplicates, away from seq " << lastBefore[i] << "\n";
    EXPECT_EQ(forwarders[i]->Stop(), 0);
  }
  EXPECT_EQ(broker.Stop(), 0);
}

TEST_F(ForwardEndToEnd, TheDurableForwarderCarriesTheServicesNumbersAcrossKillsAndANewSpool) {
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed(1));
  std::this_thread::sleep_for(1500ms);  // the session is saved
  const std::string journal = dir_ + "/journal";
  const std::vector<std::string> service = {"--generate", "200", "--journal", journal,
                                            "--durable", "zorvane-forward*",
                                            "--fsync-interval-ms", "50"};
  auto args = service;
  args.insert(args.end(), {"--wait-clients", "1"});
  auto logd = StartLogd(args);
  auto first = std::make_unique<Forwarder>(ForwarderArgs(broker));
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.size() >= 40; }));
  EXPECT_TRUE(subscriber.WaitForStatus("online"));
  const std::string id = vyr::tools::JournalReader(journal).Id();
  const auto birth = nlohmann::json::parse(subscriber.Statuses().back().payload);
  EXPECT_EQ(birth.value("journal", ""), id);
  EXPECT_EQ(birth.at("versions").value("forward", ""), "3.1.0");

  // The forwarder vanishes: the broker's Last Will says so; the service goes on generating.
  first->process().Signal(SIGKILL);
  first->process().Wait();
  first.reset();
  EXPECT_TRUE(subscriber.WaitForStatus("offline"));
  std::this_thread::sleep_for(kForwarderAbsence);
  const auto seqsBefore = SeqsOf(subscriber.Messages());
  const std::uint64_t lastBefore = seqsBefore.empty() ? 0 : *seqsBefore.rbegin();

  // Back on a new spool: it goes on with the service's numbers, none reused. Nothing comes
  // twice but the entry that was in its delivery when it was killed (a new spool sends nothing
  // of the old one). What the killed one had spooled but not yet published went with its
  // spool: the service resumes the new one after what the old one acknowledged, so those
  // entries, if any, are the one hole a receiver sees (a spool deleted, in the README's rule).
  Forwarder second(WithSpool(ForwarderArgs(broker), dir_ + "/spool2"));
  const auto resumed = second.ResumedAt();
  ASSERT_TRUE(resumed);
  ASSERT_GT(*resumed, lastBefore);
  const std::uint64_t holeFirst = *resumed - 1 > lastBefore ? lastBefore + 1 : 0;
  const std::uint64_t holeLast = holeFirst != 0 ? *resumed - 1 : 0;
  EXPECT_TRUE(subscriber.WaitForStatus("online"));
  // A monitor's signalServer: the heartbeat reaches the durable forwarder too, as a notice of
  // the service, which is no entry of its journal and is not published (the check of every
  // message's journal and seq below would see it).
  ChildProcess signaller({kMonitor, "--signal", "--count", "1"});
  EXPECT_EQ(signaller.Wait(), 0);
  std::this_thread::sleep_for(1s);
  ExpectDuplicatesOnlyAtTheReturn(subscriber.Messages(), lastBefore, 1);
  // The service is killed and restarted on its journal: the forwarder registers again.
  logd->Signal(SIGKILL);
  logd->Wait();
  logd = StartLogd(service);
  ASSERT_TRUE(second.ReadUntil("the Zorvane service went away"));
  ASSERT_TRUE(second.ReadUntil("registered with the Zorvane service"));
  ASSERT_TRUE(CaughtUp(subscriber, journal, "zorvane/press-7/"));
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  logd = ServeTheRest(journal);
  ASSERT_TRUE(CaughtUp(subscriber, journal, "zorvane/press-7/"));
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);

  const std::uint64_t last = vyr::tools::JournalReader(journal).ReadLast(1).front().seq;
  ASSERT_GT(last, 600u);
  const std::uint64_t hole = holeFirst != 0 ? holeLast - holeFirst + 1 : 0;
  std::cout << "[ new spool ] " << hole << " entries went with the killed forwarder's spool\n";
  EXPECT_TRUE(ArrivedUpTo(subscriber, last, hole));  // else the seqs missing are told below
  ExpectContiguous(subscriber.Messages(), last, id, holeFirst, holeLast);
  // An orderly stop says offline itself.
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_TRUE(subscriber.WaitForStatus("offline"));
  EXPECT_EQ(broker.Stop(), 0);
}

TEST_F(ForwardEndToEnd, EntriesTheJournalDroppedWhileTheForwarderWasAwayArriveAsOneGap) {
  Broker broker(kMosquitto, dir_ + "/broker");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed(1));
  std::this_thread::sleep_for(1500ms);
  const std::string journal = dir_ + "/journal";
  auto logd = StartLogd({"--generate", "2000", "--wait-clients", "1", "--journal", journal,
                         "--durable", "zorvane-forward*", "--journal-max-bytes", "64KiB"});
  auto first = std::make_unique<Forwarder>(ForwarderArgs(broker));
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) { return m.size() >= 100; }));
  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  std::this_thread::sleep_for(1500ms);  // 3000 entries: far more than 64 KiB holds

  Forwarder second(ForwarderArgs(broker));
  ASSERT_TRUE(subscriber.WaitFor([](const auto& m) {
    return std::any_of(m.begin(), m.end(),
                       [](const Message& x) { return x.topic == "zorvane/press-7/gap"; });
  }));
  ASSERT_TRUE(CaughtUp(subscriber, journal, "zorvane/press-7/"));
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  logd = ServeTheRest(journal, {"--journal-max-bytes", "64KiB"});
  ASSERT_TRUE(CaughtUp(subscriber, journal, "zorvane/press-7/"));
  logd->Signal(SIGTERM);
  EXPECT_EQ(logd->Wait(), 0);
  const std::uint64_t last = vyr::tools::JournalReader(journal).ReadLast(1).front().seq;
  ASSERT_TRUE(subscriber.WaitFor(
      [&](const auto& m) {
        return std::any_of(m.begin(), m.end(), [&](const Message& x) { return x.seq == last; });
      },
      30s));
  std::vector<Message> entries;
  std::vector<nlohmann::json> gaps;
  for (const auto& m : subscriber.Messages()) {
    if (m.topic == "zorvane/press-7/gap") {
      gaps.push_back(nlohmann::json::parse(m.payload));
    } else {
      entries.push_back(m);
    }
  }
  ASSERT_EQ(gaps.size(), 1u);
  const auto gapFirst = gaps[0].at("first").get<std::uint64_t>();
  const auto gapLast = gaps[0].at("last").get<std::uint64_t>();
  EXPECT_EQ(gaps[0].at("missing").get<std::uint64_t>(), gapLast - gapFirst + 1);
  EXPECT_GT(gapLast - gapFirst + 1, 100u);
  const std::string id = vyr::tools::JournalReader(journal).Id();
  EXPECT_EQ(gaps[0].value("journal", ""), id);
  EXPECT_EQ(gaps[0].value("controller", ""), "press-7");
  ExpectContiguous(entries, last, id, gapFirst, gapLast);
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_EQ(broker.Stop(), 0);
}

}  // namespace

TEST_F(ForwardEndToEnd, OverTlsTheBrokerIsCheckedAndTheClientCertificateShown) {
  const auto sample = ReadLines(kSample);
  const std::string certs = dir_ + "/certs";
  fs::create_directory(certs);
  ASSERT_NO_FATAL_FAILURE(MakeCertificates(certs));
  const vyr::testing::mqtt::ReservedPort tlsReserved;
  const int tlsPort = tlsReserved.port();
  Broker broker(kMosquitto, dir_ + "/broker",
                "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + certs +
                    "/ca.pem\ncertfile " + certs + "/server.pem\nkeyfile " + certs +
                    "/server.key\nrequire_certificate true\n");
  broker.Start(tlsPort);
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#");
  ASSERT_TRUE(subscriber.WaitSubscribed());
  const std::string tls = "mqtts://127.0.0.1:" + std::to_string(tlsPort);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool delivers;
    std::vector<std::string> why;  // what the log says when it does not
  };
  const Case cases[] = {
      {"the system's CAs do not know the test CA", {}, false, {"certificate verify failed"}},
      // How the broker's refusal reads depends on when its alert comes in the handshake.
      {"no client certificate", {"--cafile", certs + "/ca.pem"}, false, {}},
      {"CA and client certificate",
       {"--cafile", certs + "/ca.pem", "--cert", certs + "/client.pem", "--key",
        certs + "/client.key"},
       true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/spool");
    std::vector<std::string> args = {"--broker", tls, "--spool", dir_ + "/spool",
                                     "--controller-id", "press-7", "--reconnect-min-ms", "50",
                                     "--reconnect-max-ms", "300", "--stats-interval", "0",
                                     "--name", c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
    Forwarder forwarder(args);
    if (c.delivers) {
      ASSERT_TRUE(forwarder.ReadUntil("connected to broker " + tls));
      ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return m.size() >= sample.size(); }));
      const auto messages = subscriber.Messages();
      for (std::size_t i = 0; i < sample.size(); ++i) {
        EXPECT_EQ(messages[i].payload, Normal(sample[i])) << i;
      }
    } else {
      EXPECT_TRUE(forwarder.ReadUntil("no broker reachable"));
      EXPECT_TRUE(forwarder.WaitCounters([](auto& c) { return c["spooled"] > 0; }));
      EXPECT_FALSE(forwarder.Logged("connected to broker"));
      EXPECT_EQ(forwarder.Counters()["acknowledged"], 0u);
      for (const auto& text : c.why) {
        EXPECT_TRUE(forwarder.Logged(text)) << ::testing::PrintToString(forwarder.log());
      }
    }
    EXPECT_EQ(forwarder.Stop(), 0);
    logd->Signal(SIGTERM);
    EXPECT_EQ(logd->Wait(), 0);
  }
  EXPECT_EQ(subscriber.Messages().size(), sample.size());
  EXPECT_EQ(broker.Stop(), 0);
}

TEST_F(ForwardEndToEnd, CredentialsComeFromAPrivateFileOrTheEnvironment) {
  const auto sample = ReadLines(kSample);
  const std::string passwords = dir_ + "/broker/passwd";
  ASSERT_EQ(RunCommand({MOSQUITTO_PASSWD, "-b", "-c", passwords, "press-7", "s3cret"}), 0);
  RunCommand({MOSQUITTO_PASSWD, "-b", passwords, "pipeline", "p1pe"});
  Broker broker(kMosquitto, dir_ + "/broker",
                "allow_anonymous false\npassword_file " + passwords + "\n");
  broker.Start();
  Subscriber subscriber(broker.port(), "pipeline", "zorvane/#", "pipeline", "p1pe");
  ASSERT_TRUE(subscriber.WaitSubscribed());

  auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  };
  const std::string good = file("good", "username=press-7\npassword=s3cret\n", 0600);
  const std::string wrong = file("wrong", "username=press-7\npassword=guess\n", 0600);
  const std::string open = file("open", "username=press-7\npassword=s3cret\n", 0644);

  {
    SCOPED_TRACE("a file others may read is refused before anything starts");
    ChildProcess refused({kForward, "--broker", broker.url(), "--spool", dir_ + "/spool",
                          "--credentials", open});
    EXPECT_TRUE(refused.ReadUntil(Stream::Err, "chmod 600"));
    EXPECT_EQ(refused.Wait(), 1);
  }
  {
    SCOPED_TRACE("a wrong password");
    Forwarder forwarder(ForwarderArgs(broker, {"--credentials", wrong, "--name", "wrong"}));
    EXPECT_TRUE(forwarder.ReadUntil("refused the connection: Not authorized"));
    EXPECT_EQ(forwarder.Stop(), 0);
    fs::remove_all(dir_ + "/spool");
  }
  std::size_t expected = 0;
  for (const bool fromEnvironment : {false, true}) {
    SCOPED_TRACE(fromEnvironment ? "environment" : "file");
    if (fromEnvironment) {
      setenv("ZORVANE_FORWARD_USERNAME", "press-7", 1);
      setenv("ZORVANE_FORWARD_PASSWORD", "s3cret", 1);
    }
    auto logd = StartLogd({"--replay", kSample, "--wait-clients", "1"});
    Forwarder forwarder(fromEnvironment ? ForwarderArgs(broker, {"--name", "env"})
                                        : ForwarderArgs(broker, {"--credentials", good}));
    expected += sample.size();
    ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return m.size() >= expected; }));
    EXPECT_EQ(forwarder.Stop(), 0);
    logd->Signal(SIGTERM);
    EXPECT_EQ(logd->Wait(), 0);
  }
  unsetenv("ZORVANE_FORWARD_USERNAME");
  unsetenv("ZORVANE_FORWARD_PASSWORD");
  EXPECT_EQ(broker.Stop(), 0);
}
