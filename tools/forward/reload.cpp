/*
 * Compares three sets of options and returns those to go on with, plus the log lines that tell
 * what changed. The result starts as a copy of what is in effect. Settings fixed at start are
 * checked first and can only add a warning; the adjustable ones are then written into the copy.
 * Nothing takes effect here: that, and writing the lines, is left to the caller.
 */
#include "reload.h"

#include <algorithm>

namespace vyr::tools::forward {
namespace {

// Order counts: brokers a, b against b, a is a change, and so is a list of another length.
bool SameBrokers(const Options& a, const Options& b) {
  const auto same = [](const BrokerAddress& x, const BrokerAddress& y) { return x.text == y.text; };
  return std::equal(a.brokers.begin(), a.brokers.end(), b.brokers.begin(), b.brokers.end(), same);
}

// Two absent credentials are equal. The has_value check comes first so that neither optional is
// read while empty.
bool SameCredentials(const Options& a, const Options& b) {
  if (a.credentials.has_value() != b.credentials.has_value()) return false;
  return !a.credentials || (a.credentials->username == b.credentials->username &&
                            a.credentials->password == b.credentials->password);
}

}  // namespace

ReloadPlan PlanReload(const Options& started, const Options& applied, const Options& fresh) {
  ReloadPlan plan{applied, {}};
  const auto restart = [&](const char* what, bool changed) {
    if (!changed) return;
    plan.lines.emplace_back(Level::Warning, std::string("reload: ") + what +
                                                " changed; it needs a restart to take effect");
  };
  // Compared with started, not applied, so the warning comes again at each reload for as long as
  // the difference lasts.
  restart("--broker", !SameBrokers(fresh, started));
  restart("--topic-prefix", fresh.topicPrefix != started.topicPrefix);
  restart("--controller-id", fresh.controllerId != started.controllerId);
  restart("--client-id", fresh.clientId != started.clientId);
  restart("--name", fresh.name != started.name);
  restart("--ipc-dir", fresh.ipcDir != started.ipcDir);
  restart("the TLS files (--cafile, --cert, --key)",
          fresh.cafile != started.cafile || fresh.cert != started.cert || fresh.key != started.key);
  // Which is never said: the credentials are a secret.
  restart("the credentials (--credentials or ZORVANE_FORWARD_USERNAME/_PASSWORD)",
          !SameCredentials(fresh, started));
  restart("--allow-plain-credentials",
          fresh.allowPlainCredentials != started.allowPlainCredentials);
  restart("--spool", fresh.spool.dir != started.spool.dir);
  restart("--spool-max-bytes", fresh.spool.maxBytes != started.spool.maxBytes);
  restart("--fsync", fresh.spool.fsync != started.spool.fsync);
  restart("--reconnect-min-ms", fresh.reconnectMin != started.reconnectMin);
  restart("--reconnect-max-ms", fresh.reconnectMax != started.reconnectMax);
  restart("--keepalive", fresh.keepalive != started.keepalive);
  restart("--metrics-listen", fresh.metricsListen != started.metricsListen);

  // A reference into the plan, so the assignments below change what is returned. If the caller
  // passes in the last plan's options, a bound raised from 20 to 50 is told once, and a second
  // reload with 50 adds no line.
  Options& now = plan.applied;
  const auto taken = [&](const std::string& text) {
    plan.lines.emplace_back(Level::Info, "reload: " + text);
  };
  if (fresh.logLevel != now.logLevel) {
    now.logLevel = fresh.logLevel;
    taken(std::string("--log-level now ") + NameOf(now.logLevel));
  }
  if (fresh.statsInterval != now.statsInterval) {
    now.statsInterval = fresh.statsInterval;
    taken(now.statsInterval.count() == 0
              ? std::string("--stats-interval now 0: counters only on SIGUSR1")
              : "--stats-interval now " + std::to_string(now.statsInterval.count()) + " s");
  }
  if (fresh.fsyncInterval != now.fsyncInterval) {
    now.fsyncInterval = fresh.fsyncInterval;
    taken("--fsync-interval-ms now " + std::to_string(now.fsyncInterval.count()));
  }
  if (fresh.metricsFile != now.metricsFile) {
    now.metricsFile = fresh.metricsFile;
    taken(now.metricsFile.empty() ? std::string("--metrics-file now none")
                                  : "--metrics-file now " + now.metricsFile);
  }
  if (fresh.maxInflight != now.maxInflight) {
    now.maxInflight = fresh.maxInflight;
    taken("--max-inflight now " + std::to_string(now.maxInflight));
  }
  // Warnings count as lines too, so a reload that changes only --spool does not end up here.
  if (plan.lines.empty()) plan.lines.emplace_back(Level::Info, "reload: nothing changed");
  return plan;
}

}  // namespace vyr::tools::forward
