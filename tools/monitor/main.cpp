// zorvane-monitor: a client of the Zorvane service that prints the log entries the service
// delivers to it. The usage text below says what it does.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "entryprinter.h"
#include "stopsignal.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

// The proxy that stands for the service tells which connection it uses.
#if __has_include("vyr/iface/zorvane/zorvaneproxy.h")
#include "vyr/iface/zorvane/zorvaneproxy.h"
#define VYR_TOOLS_HAVE_PROXY_HEADER 1
#endif

namespace {

namespace zv = vyr::iface::zorvane;
namespace tools = vyr::tools;

constexpr int kExitUsage = 1;
constexpr int kExitNoService = 2;
constexpr int kExitServiceGone = 3;

constexpr const char* kUsage = R"(usage: zorvane-monitor [options]

Connects to the Zorvane service, registers as a monitor client and prints every log entry the
service delivers, one per line, until Ctrl-C (exit code 0).

Options:
  --name NAME   the name the client registers under (default zorvane-monitor-PID)
  --json        print each entry as one line of JSON, the form zorvane-logd --replay reads,
                instead of the record's text form
  --count N     exit (code 0) after N entries
  --signal      call signalServer once registered (zorvane-logd answers with a heartbeat)
  --errors      do not register: print the controller errors the service has queued
                (getNextControllerError until it answers false), then exit; with --signal,
                signalServer is called first
  --verbose     also show the runtime's reports when no service could be reached
  --help        this text

In the text form, control characters of an entry are escaped (\n, \x1b, ...), so that an entry
stays one line and cannot drive the terminal. JSON texts are UTF-8; bytes that are not are
written as U+FFFD.

Exit codes: 0 done; 1 wrong arguments; 2 no service is running; 3 the service went away.
A service of another version is shown as a warning, and the monitor goes on.
The runtime's socket directory is taken from the environment (VYR_IPC_DIR).
)";

void Say(const std::string& text) {
  std::fprintf(stderr, "zorvane-monitor: %s\n", text.c_str());
  std::fflush(stderr);
}

[[noreturn]] void UsageError(const std::string& text) {
  Say(text + "\n(see zorvane-monitor --help)");
  std::exit(kExitUsage);
}

// Shows the reports of the libraries in the monitor's own words: a version difference as a
// warning at once; any other report is kept while connecting, and shown at once afterwards.
class MonitorSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override {
    if (record.kind != vyr::diagnostics::Kind::Report) return;
    const auto text = vyr::diagnostics::EscapeForLine(record.text);
    std::lock_guard lock(mutex_);
    if (record.text.find("version differs") != std::string::npos) {
      Say("warning: " + text);
    } else if (connecting_) {
      held_.push_back(text);
    } else {
      Say(record.component + " report: " + text);
    }
  }

  // Ends the connecting phase; gives the reports held during it.
  std::vector<std::string> Connected() {
    std::lock_guard lock(mutex_);
    connecting_ = false;
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  bool connecting_ = true;         // guarded by mutex_
  std::vector<std::string> held_;  // guarded by mutex_
};

struct Options {
  std::string name;
  bool json = false;
  bool errors = false;
  bool signal = false;
  bool verbose = false;
  std::optional<std::uint64_t> count;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  options.name = "zorvane-monitor-" + std::to_string(static_cast<long long>(getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--name") {
      options.name = value();
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--errors") {
      options.errors = true;
    } else if (arg == "--signal") {
      options.signal = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--count") {
      const auto text = value();
      options.count = tools::ParseCount(text);
      if (!options.count || *options.count == 0) {
        UsageError("--count: \"" + text + "\" is not a count above 0");
      }
    } else {
      UsageError("unknown argument \"" + arg + "\"");
    }
  }
  return options;
}

std::shared_ptr<vyr::proglibs::ipc2::ConnectionHandler> HandlerOf(
    [[maybe_unused]] const std::shared_ptr<zv::IZorvane>& service) {
#ifdef VYR_TOOLS_HAVE_PROXY_HEADER
  if (const auto proxy = std::dynamic_pointer_cast<zv::ZorvaneProxy>(service)) {
    return proxy->GetConnectionHandler();
  }
#endif
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  MonitorSink sink;
  vyr::diagnostics::ScopedSink useSink(sink);
  // Shared with the callbacks, which the runtime may still run while the program ends.
  const auto stop = std::make_shared<tools::StopSignal>();
  tools::StopSignal::InstallHandlers(*stop);

  std::shared_ptr<zv::IZorvane> service;
  try {
    service = zv::IZorvane::Connect();
  } catch (const std::exception& e) {
    Say(std::string("connecting failed: ") + e.what());
  }
  const auto held = sink.Connected();
  if (!service) {
    const char* dir = std::getenv("VYR_IPC_DIR");
    Say(std::string("no Zorvane service is running (socket directory ") +
        (dir && *dir ? dir : "the runtime's default") + ")");
    if (options.verbose) {
      for (const auto& report : held) Say("  " + report);
    }
    return kExitNoService;
  }
  for (const auto& report : held) Say("report: " + report);

  const auto handler = HandlerOf(service);
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  if (handler) {
    handler->OnDisconnected([gone, stop] {
      gone->store(true);
      stop->Raise();
    });
  }
  const tools::EntryPrinter::Format format =
      options.json ? tools::EntryPrinter::Format::Json : tools::EntryPrinter::Format::Text;

  if (options.errors) {
    if (options.signal) service->signalServer();
    tools::EntryPrinter printer(stdout, format, std::nullopt, nullptr);
    zv::LogMessage message;
    while (!gone->load() && service->getNextControllerError(message)) printer.Print(message);
    if (gone->load()) {
      Say("the service went away");
      return kExitServiceGone;
    }
    Say(std::to_string(printer.Printed()) + " queued errors");
    return 0;
  }

  const auto client = std::make_shared<tools::EntryPrinter>(stdout, format, options.count,
                                                            [stop] { stop->Raise(); });
  service->registerMonitorClient(client, options.name);
  if (options.signal) service->signalServer();
  while (!stop->WaitFor(std::chrono::hours(1))) {
  }
  client->Stop();
  if (client->Done()) return 0;
  if (gone->load()) {
    Say("the service went away after " + std::to_string(client->Printed()) + " entries");
    return kExitServiceGone;
  }
  return 0;
}
