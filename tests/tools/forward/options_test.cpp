// The forwarder's settings: broker addresses and credentials, which must never be taken from a
// file that others may read.
#include "options.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reload.h"
#include "temp_dir.h"

namespace {

using vyr::tools::forward::OptionError;
using vyr::tools::forward::ParseBrokerAddress;
using vyr::tools::forward::ReadCredentialsFile;

// The rows are independent, and SCOPED_TRACE puts a row's URL into its failure message, so one bad
// form does not hide the ones after it. A new form needs only a new row.
TEST(BrokerAddress, GoodAndBadForms) {
  // With ok false the loop moves on after checking for the exception, so tls, host and port are
  // just fillers in those rows.
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://broker.site:1884", true, false, "broker.site", 1884},
      {"mqtt://10.0.0.5", true, false, "10.0.0.5", 1883},
      {"mqtts://broker.site", true, true, "broker.site", 8883},
      {"mqtts://[::1]:8884/", true, true, "::1", 8884},
      {"http://broker.site", false, false, "", 0},
      {"mqtt://", false, false, "", 0},
      {"mqtt://host:", false, false, "", 0},
      {"mqtt://host:0", false, false, "", 0},
      {"mqtt://host:70000", false, false, "", 0},
      {"mqtt://host:18x", false, false, "", 0},
      {"mqtt://user:pw@host:1883", false, false, "", 0},  // credentials never in the URL
      {"mqtt://[::1", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A refused address yields no object to compare, so the row ends here.
    if (!c.ok) {
      EXPECT_THROW(ParseBrokerAddress(c.url), OptionError);
      continue;
    }
    const auto address = ParseBrokerAddress(c.url);
    EXPECT_EQ(address.tls, c.tls);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
}

// Two things can make a file unacceptable, its permission bits and its text. The rows with a bad
// mode carry good text and the rows with bad text carry mode 0600, so a refusal can be traced to
// one cause.
TEST(Credentials, AFileOfTheOwnerAloneIsReadAndAnyOtherRefused) {
  vyr::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    mode_t mode;
    const char* error;  // nullptr: accepted
  };
  // Both accepted rows must give the password "s3cr=t": the line is split at its first equals sign
  // and the later one belongs to the value. The "crlf" row also demands that the carriage return
  // is dropped, since "press-7\r" would not equal "press-7". Mode 0640 shows that read permission
  // for the group alone is enough to be refused.
  const Case cases[] = {
      {"good", "# site broker\nusername=press-7\npassword=s3cr=t\n", 0600, nullptr},
      {"crlf", "username=press-7\r\npassword=s3cr=t\r\n", 0400, nullptr},
      {"world-readable", "username=press-7\npassword=s3cr=t\n", 0644, "chmod 600"},
      {"group-readable", "username=press-7\npassword=s3cr=t\n", 0640, "chmod 600"},
      {"no user", "password=x\n", 0600, "no username"},
      {"unknown key", "username=a\npasswd=x\n", 0600, "unknown key \"passwd\""},
      {"twice", "username=a\nusername=b\n", 0600, "given twice"},
      {"no equals", "username a\n", 0600, "expected KEY=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name is also the file name, so names must stay unique: a second row called "crlf"
    // would have to write to a file already set to 0400.
    const std::string path = dir.path() + "/" + c.name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is changed and it is read.
    std::ofstream(path) << c.text;
    // The mode is set after writing because 0400 would stop an ordinary user from opening the file
    // for output. Unlike a mode given at creation, chmod is not reduced by the umask, so 0644
    // really is 0644.
    chmod(path.c_str(), c.mode);
    if (!c.error) {
      const auto credentials = ReadCredentialsFile(path);
      EXPECT_EQ(credentials.username, "press-7");
      EXPECT_EQ(credentials.password, "s3cr=t");
      continue;
    }
    // EXPECT_THROW would check only the type; catching by hand lets the message be checked too.
    // ADD_FAILURE is reached only if the call returns normally.
    try {
      ReadCredentialsFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const OptionError& e) {
      // Only a fragment has to occur in the message, so its wording can change around it. The full
      // text is printed on failure.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ReadCredentialsFile(dir.path() + "/missing"), OptionError);
  EXPECT_THROW(ReadCredentialsFile(dir.path()), OptionError);  // not a regular file
}

// The result is an exit code when the program should end and nullopt when parsing succeeded and it
// should go on.
TEST(Options, CredentialsInTheClearToAnotherMachineAreRefused) {
  vyr::testing::TempDir dir;
  const std::string path = dir.path() + "/credentials";
  std::ofstream(path) << "username=u\npassword=p\n";
  // Without this the file would get its mode from the umask, and the rows that expect nullopt
  // could fail over its permissions instead of testing the transport rule.
  chmod(path.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
  };
  const Case cases[] = {
      {{"--broker", "mqtt://10.0.0.5", "--credentials", path}, 1},
      {{"--broker", "mqtts://10.0.0.5", "--credentials", path}, std::nullopt},
      {{"--broker", "mqtt://127.0.0.1:1883", "--credentials", path}, std::nullopt},
      {{"--broker", "mqtt://10.0.0.5", "--credentials", path, "--allow-plain-credentials"},
       std::nullopt},
      {{"--broker", "mqtt://10.0.0.5", "--password", "p"}, 1},  // no such option
      {{"--broker", "mqtt://10.0.0.5", "--spool-max-bytes", "1000"}, 1},
      {{"--broker", "mqtt://10.0.0.5", "--cert", "c.pem"}, 1},  // without --key
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"zorvane-forward", "--spool", dir.path() + "/spool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // The pointers refer to the strings inside args, so args must be complete before this loop and
    // must not grow or go away until ParseOptions returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // Declared inside the loop so that no setting from one row reaches the next.
    vyr::tools::forward::Options options;
    EXPECT_EQ(vyr::tools::forward::ParseOptions(static_cast<int>(argv.size()), argv.data(), options),
              c.exit);
  }
}

using vyr::tools::forward::Level;
using vyr::tools::forward::Options;
using vyr::tools::forward::PlanReload;

// The settings as a reload reads them: each change is either taken at once (and logged as
// such) or logged as needing a restart and left as the forwarder started.
TEST(Reload, EachSettingIsTakenAtOnceOrLoggedAsNeedingARestart) {
  // Settings not assigned here keep the defaults of Options, and several rows rely on them: topic
  // prefix "zorvane", keepalive 30, reconnectMax 10000 ms and a spool bound of 256 MiB. Changing
  // such a default means changing its row.
  Options started;
  started.brokers = {ParseBrokerAddress("mqtt://10.0.0.5")};
  started.controllerId = "press-7";
  started.clientId = "zorvane-forward-press-7";
  started.spool.dir = "/var/lib/zorvane-forward/spool";
  started.credentials = vyr::tools::forward::Credentials{"press-7", "s3cret"};
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    Level level;
    std::string line;
    // Holds for what the forwarder runs with after the reload.
    std::function<bool(const Options&)> applied;
  };
  const auto restart = [](const char* option) {
    return std::string("reload: ") + option + " changed; it needs a restart to take effect";
  };
  const std::string sameBroker = "mqtt://10.0.0.5";
  // Info rows expect the new value in the applied options, Warning rows the old one: the
  // "keepalive" row asks for 60 and must still find 30. Both kinds are needed, as a log line alone
  // would not show which value is in use.
  const Case cases[] = {
      {"nothing", [](Options&) {}, Level::Info, "reload: nothing changed",
       [](const Options& o) { return o.logLevel == Level::Info; }},
      {"log level", [](Options& o) { o.logLevel = Level::Warning; }, Level::Info,
       "reload: --log-level now warning",
       [](const Options& o) { return o.logLevel == Level::Warning; }},
      {"stats interval", [](Options& o) { o.statsInterval = std::chrono::seconds(5); },
       Level::Info, "reload: --stats-interval now 5 s",
       [](const Options& o) { return o.statsInterval == std::chrono::seconds(5); }},
      {"stats off", [](Options& o) { o.statsInterval = std::chrono::seconds(0); }, Level::Info,
       "reload: --stats-interval now 0: counters only on SIGUSR1",
       [](const Options& o) { return o.statsInterval.count() == 0; }},
      {"fsync interval", [](Options& o) { o.fsyncInterval = std::chrono::milliseconds(50); },
       Level::Info, "reload: --fsync-interval-ms now 50",
       [](const Options& o) { return o.fsyncInterval.count() == 50; }},
      {"metrics file", [](Options& o) { o.metricsFile = "/tmp/f.prom"; }, Level::Info,
       "reload: --metrics-file now /tmp/f.prom",
       [](const Options& o) { return o.metricsFile == "/tmp/f.prom"; }},
      {"max inflight", [](Options& o) { o.maxInflight = 10; }, Level::Info,
       "reload: --max-inflight now 10", [](const Options& o) { return o.maxInflight == 10; }},
      {"broker", [](Options& o) { o.brokers = {ParseBrokerAddress("mqtt://10.0.0.6")}; },
       Level::Warning, restart("--broker"),
       [](const Options& o) { return o.brokers.front().host == "10.0.0.5"; }},
      {"a broker more",
       [](Options& o) { o.brokers.push_back(ParseBrokerAddress("mqtt://10.0.0.6")); },
       Level::Warning, restart("--broker"),
       [](const Options& o) { return o.brokers.size() == 1; }},
      {"topic prefix", [](Options& o) { o.topicPrefix = "site"; }, Level::Warning,
       restart("--topic-prefix"),
       [](const Options& o) { return o.topicPrefix == "zorvane"; }},
      {"controller id", [](Options& o) { o.controllerId = "press-8"; }, Level::Warning,
       restart("--controller-id"),
       [](const Options& o) { return o.controllerId == "press-7"; }},
      {"client id", [](Options& o) { o.clientId = "x"; }, Level::Warning,
       restart("--client-id"), [](const Options& o) { return o.clientId != "x"; }},
      {"name", [](Options& o) { o.name = "other"; }, Level::Warning, restart("--name"),
       [](const Options& o) { return o.name == "zorvane-forward"; }},
      {"ipc dir", [](Options& o) { o.ipcDir = "/run/x"; }, Level::Warning,
       restart("--ipc-dir"), [](const Options& o) { return o.ipcDir.empty(); }},
      {"cafile", [](Options& o) { o.cafile = "/etc/ca.pem"; }, Level::Warning,
       restart("the TLS files (--cafile, --cert, --key)"),
       [](const Options& o) { return !o.cafile; }},
      {"password",
       [](Options& o) { o.credentials = vyr::tools::forward::Credentials{"press-7", "n3w"}; },
       Level::Warning,
       restart("the credentials (--credentials or ZORVANE_FORWARD_USERNAME/_PASSWORD)"),
       [](const Options& o) { return o.credentials->password == "s3cret"; }},
      {"no credentials", [](Options& o) { o.credentials.reset(); }, Level::Warning,
       restart("the credentials (--credentials or ZORVANE_FORWARD_USERNAME/_PASSWORD)"),
       [](const Options& o) { return o.credentials.has_value(); }},
      {"spool", [](Options& o) { o.spool.dir = "/tmp/spool"; }, Level::Warning,
       restart("--spool"),
       [](const Options& o) { return o.spool.dir == "/var/lib/zorvane-forward/spool"; }},
      {"spool bound", [](Options& o) { o.spool.maxBytes = 1 << 20; }, Level::Warning,
       restart("--spool-max-bytes"),
       [](const Options& o) { return o.spool.maxBytes == 256ull << 20; }},
      {"fsync policy", [](Options& o) { o.spool.fsync = vyr::tools::FsyncPolicy::Always; },
       Level::Warning, restart("--fsync"),
       [](const Options& o) { return o.spool.fsync == vyr::tools::FsyncPolicy::Interval; }},
      {"back-off", [](Options& o) { o.reconnectMax = std::chrono::milliseconds(500); },
       Level::Warning, restart("--reconnect-max-ms"),
       [](const Options& o) { return o.reconnectMax.count() == 10000; }},
      {"keepalive", [](Options& o) { o.keepalive = 60; }, Level::Warning,
       restart("--keepalive"), [](const Options& o) { return o.keepalive == 30; }},
      {"metrics endpoint", [](Options& o) { o.metricsListen = "127.0.0.1:9465"; },
       Level::Warning, restart("--metrics-listen"),
       [](const Options& o) { return o.metricsListen.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options fresh = started;
    fresh.brokers = {ParseBrokerAddress(sameBroker)};  // equal, though another object
    // Runs after the broker list was rebuilt, since the two broker rows replace or extend that
    // list and would otherwise be undone.
    c.change(fresh);
    // Started is passed twice because at a first reload the running settings are still those of
    // the start.
    const auto plan = PlanReload(started, started, fresh);
    // An ASSERT, as the checks below read lines[0].
    ASSERT_EQ(plan.lines.size(), 1u) << plan.lines.back().second;
    EXPECT_EQ(plan.lines[0].first, c.level);
    EXPECT_EQ(plan.lines[0].second, c.line);
    EXPECT_TRUE(c.applied(plan.applied));
    // The secret is never in the log.
    EXPECT_EQ(plan.lines[0].second.find("s3cret"), std::string::npos);
    EXPECT_EQ(plan.lines[0].second.find("n3w"), std::string::npos);
  }
}

// Taken at once: compared with what runs now. Needing a restart: compared with what it started
// with, so said again at every reload until the restart.
TEST(Reload, ASecondReloadComparesWithWhatRunsAndWithWhatStarted) {
  Options started;
  Options fresh = started;
  fresh.logLevel = Level::Error;
  fresh.topicPrefix = "site";
  const auto first = PlanReload(started, started, fresh);
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_EQ(first.applied.logLevel, Level::Error);
  // The running settings now have level Error, equal to the fresh ones, so that line disappears.
  // The prefix "site" still differs from the starting one and is reported again.
  const auto second = PlanReload(started, first.applied, fresh);
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0].second,
            "reload: --topic-prefix changed; it needs a restart to take effect");
  fresh.topicPrefix = "zorvane";  // back as it started
  // The level is still Error here, unlike at the start, yet nothing is reported: it is compared
  // with second.applied.
  EXPECT_EQ(PlanReload(started, second.applied, fresh).lines[0].second, "reload: nothing changed");
}

// At a reload the same command line and the file are read again; a bad file is an error to
// log, never a printed message or an exit.
TEST(Reload, TheFileIsReadAgainAndABadOneRefused) {
  vyr::testing::TempDir dir;
  const std::string config = dir.path() + "/forward.conf";
  // The interval is 7 here and 9 in the file, so the result shows which source wins. The same
  // arguments serve all the reads below; only the file changes.
  std::vector<std::string> args = {"zorvane-forward", "--config", config, "--stats-interval",
                                   "7"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  const int argc = static_cast<int>(argv.size());
  std::ofstream(config) << "broker = mqtt://127.0.0.1\nspool = " << dir.path()
                        << "/spool\nlog-level = warning\nstats-interval = 9\n";
  const Options read = vyr::tools::forward::ReadOptionsAgain(argc, argv.data());
  EXPECT_EQ(read.logLevel, Level::Warning);
  EXPECT_EQ(read.statsInterval, std::chrono::seconds(7));  // the command line wins
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // Apart from its one mistake a row's text is complete, so the expected fragment points at that
  // mistake. A missing broker is reported by its option name, --broker, even though the file
  // spells it without dashes.
  const Case cases[] = {
      {"unknown name", "broker = mqtt://127.0.0.1\nspool = /s\nbrokers = x\n", "brokers"},
      {"bad level", "broker = mqtt://127.0.0.1\nspool = /s\nlog-level = loud\n", "loud"},
      {"bad broker", "broker = http://127.0.0.1\nspool = /s\n", "unknown scheme"},
      {"no broker", "spool = /s\n", "--broker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path must stay the same, as it is fixed in argv; truncating removes the previous row's
    // text.
    std::ofstream(config, std::ios::trunc) << c.text;
    try {
      vyr::tools::forward::ReadOptionsAgain(argc, argv.data());
      ADD_FAILURE() << "accepted";
    } catch (const OptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A file named by --config that has vanished must be an error, not a silent return to the
  // defaults.
  std::filesystem::remove(config);
  EXPECT_THROW(vyr::tools::forward::ReadOptionsAgain(argc, argv.data()), OptionError);
}

}  // namespace
