// zorvane-forward: carries the Zorvane service's log entries to an MQTT broker through an
// on-disk spool, so that none is lost. `zorvane-forward --help` says what it does.
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "commandline.h"
#include "counters.h"
#include "forwardmetrics.h"
#include "log.h"
#include "metricsfile.h"
#include "metricsserver.h"
#include "notify.h"
#include "options.h"
#include "publisher.h"
#include "readiness.h"
#include "reload.h"
#include "reloadsignal.h"
#include "serviceclient.h"
#include "spool.h"
#include "stopsignal.h"
#include "vyr/diagnostics/sink.h"

namespace {

namespace fw = vyr::tools::forward;

constexpr int kExitSpool = 2;
constexpr auto kDrainOnStop = std::chrono::seconds(2);

// SIGUSR1 writes a byte here; the main loop logs the counters when it is readable.
int statsFds[2] = {-1, -1};

void OnStatsSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = write(statsFds[1], &byte, 1);
}

void InstallStatsSignal() {
  if (pipe2(statsFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnStatsSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
}

// Reads the command line and the configuration file again and applies what can change while
// the forwarder runs (into `applied`, the log level, the publisher's bound); logs what needs a
// restart. A file that cannot be read or a bad value changes nothing.
void Reload(int argc, char** argv, const fw::Options& started, fw::Options& applied,
            fw::Publisher& publisher) {
  fw::Options fresh;
  try {
    fresh = fw::ReadOptionsAgain(argc, argv);
  } catch (const std::exception& e) {
    fw::Error(std::string("reload: ") + e.what() + "; the settings stay as they were");
    return;
  }
  fw::ReloadPlan plan = fw::PlanReload(started, applied, fresh);
  // The level first, so that the lines of the reload are written as it says.
  fw::SetLogLevel(plan.applied.logLevel);
  if (plan.applied.maxInflight != applied.maxInflight) {
    publisher.SetMaxInflight(plan.applied.maxInflight);
  }
  applied = std::move(plan.applied);
  for (const auto& [level, text] : plan.lines) fw::Log(level, text);
}

}  // namespace

int main(int argc, char** argv) {
  InstallStatsSignal();
  fw::Options options;
  if (const auto code = fw::ParseOptions(argc, argv, options)) return *code;
  fw::SetLogLevel(options.logLevel);

  vyr::tools::UseIpcDir(options.ipcDir);
  // Under systemd (Type=notify): READY=1 once registering and publishing run, STOPPING=1.
  vyr::tools::Readiness readiness(-1);
  fw::ReportSink sink;
  vyr::diagnostics::ScopedSink useSink(sink);
  vyr::tools::StopSignal stop;
  vyr::tools::StopSignal::InstallHandlers(stop);
  // SIGHUP reloads the settings instead of stopping (it replaces StopSignal's handler).
  vyr::tools::ReloadSignal reload;
  vyr::tools::ReloadSignal::Install(reload);

  std::shared_ptr<fw::Spool> spool;
  try {
    spool = fw::Spool::Open(options.spool, [](const std::string& text) { fw::Info(text); });
  } catch (const fw::SpoolError& e) {
    fw::Error(e.what());
    return kExitSpool;
  }

  mosquitto_lib_init();
  fw::Counters counters;
  std::string brokers;
  for (const auto& b : options.brokers) brokers += (brokers.empty() ? "" : ", ") + b.text;
  fw::Info("forwarding to " + brokers + " as " + fw::TopicOf(options, "<type>") +
           " (client id " + options.clientId + ")");
  const auto renderMetrics = [&counters, spool](vyr::tools::MetricsFormat format) {
    return fw::MetricsOf(counters, spool->Stats()).Render(format);
  };
  std::unique_ptr<vyr::tools::MetricsServer> metricsServer;
  if (!options.metricsListen.empty()) {
    std::string error;
    metricsServer = vyr::tools::MetricsServer::Start(options.metricsListen, renderMetrics, error);
    if (!metricsServer) {
      fw::Error("--metrics-listen: " + error);
      mosquitto_lib_cleanup();
      return 1;
    }
    fw::Info("serving the metrics at " + metricsServer->Where());
  }
  // What the forwarder runs with; a reload changes some of it (reload.h). The threads were
  // given `options`, which stays as it started.
  fw::Options applied = options;
  const auto writeMetricsFile = [&] {
    if (applied.metricsFile.empty()) return;
    const std::string error = vyr::tools::WriteFileAtomically(
        applied.metricsFile, renderMetrics(vyr::tools::MetricsFormat::Prometheus));
    if (!error.empty()) fw::Warn("--metrics-file: " + error);
  };
  constexpr auto kMetricsFileInterval = std::chrono::seconds(5);
  auto publisher = std::make_unique<fw::Publisher>(options, *spool, counters);
  auto client = std::make_shared<fw::SpoolingClient>(spool, counters, options.controllerId,
                                                     [p = publisher.get()] { p->Wake(); });
  publisher->SetJournalSource([client] { return client->JournalId(); });
  publisher->Start();
  fw::ServiceLink link(options.name, client, counters, options.reconnectMin,
                       options.reconnectMax);
  std::thread linkThread([&] { link.Run(stop); });
  if (const std::string error = readiness.Ready(); !error.empty()) {
    fw::Warn("cannot tell systemd that the forwarder is ready: " + error);
  }

  // A notify socket that fails is logged once, not at every reload, until it works again.
  std::string notifyFailure;
  const auto tell = [&notifyFailure](const std::string& state) {
    const std::string error = vyr::tools::Notify(state);
    if (!error.empty() && notifyFailure.empty()) fw::Warn(error);
    notifyFailure = error;
  };

  using Clock = std::chrono::steady_clock;
  auto nextSync = Clock::now() + applied.fsyncInterval;
  auto nextStats = Clock::now() + applied.statsInterval;
  auto nextMetricsFile = Clock::now();
  while (!stop.IsRaised()) {
    auto wake = std::min(nextSync, nextMetricsFile);
    if (applied.statsInterval.count() > 0) wake = std::min(wake, nextStats);
    const auto wait = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count());
    pollfd fds[3] = {{stop.Fd(), POLLIN, 0}, {statsFds[0], POLLIN, 0}, {reload.Fd(), POLLIN, 0}};
    poll(fds, 3, static_cast<int>(wait));
    if (stop.IsRaised()) break;
    if ((fds[2].revents & POLLIN) && reload.Take()) {
      // systemd (Type=notify-reload too) wants the time of the request with RELOADING=1.
      tell("RELOADING=1\n" + vyr::tools::MonotonicUsecLine());
      fw::Info("reloading the settings");
      const auto before = applied;
      Reload(argc, argv, options, applied, *publisher);
      const auto at = Clock::now();
      if (applied.fsyncInterval != before.fsyncInterval) {
        nextSync = std::min(nextSync, at + applied.fsyncInterval);
      }
      if (applied.statsInterval != before.statsInterval) nextStats = at + applied.statsInterval;
      tell("READY=1");
    }
    const auto now = Clock::now();
    if (now >= nextSync) {
      spool->Sync();
      nextSync = now + applied.fsyncInterval;
    }
    if (now >= nextMetricsFile) {
      writeMetricsFile();
      nextMetricsFile = now + kMetricsFileInterval;
    }
    bool stats = false;
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      while (read(statsFds[0], buffer, sizeof buffer) > 0) {
      }
      stats = true;
    }
    if (applied.statsInterval.count() > 0 && now >= nextStats) {
      stats = true;
      nextStats = now + applied.statsInterval;
    }
    if (stats) fw::Info("counters: " + counters.Format(spool->Stats()));
  }

  fw::Info("stopping");
  readiness.Stopping();
  linkThread.join();
  client->Stop();
  publisher->Stop(kDrainOnStop);
  publisher.reset();
  spool->Close();
  metricsServer.reset();
  writeMetricsFile();
  std::string summary = "stopped: " + counters.Format(spool->Stats());
  if (client->RefusedAfterStop() > 0) {
    summary += "; " + std::to_string(client->RefusedAfterStop()) +
               " entries delivered while stopping were not kept";
  }
  fw::Info(summary);
  mosquitto_lib_cleanup();
  return 0;
}
