// The diagnostics library: formatting of traces and reports, the trace level setting and the
// sink that records them.
#include "vyr/diagnostics/diagnostics.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "vyr/diagnostics/repeatlimitedsink.h"
#include "vyr/diagnostics/sink.h"

struct qor_message {
  vyr::diagnostics::Record record;
};

namespace vyr::diagnostics {
namespace {

std::string FormatV(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list probe;
  va_copy(probe, args);
  const int length = std::vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string UtcNowText() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{now - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return buffer;
}

const char* BaseName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path.c_str() : path.c_str() + slash + 1;
}

// One line of the default output: time, component, kind, place, function and message.
std::string LineOf(const Record& r) {
  std::string line = UtcNowText();
  line += ' ';
  line += EscapeForLine(r.component);
  if (r.kind == Kind::Trace) {
    line += " trace ";
  } else {
    line += " error " + std::to_string(r.severity) + "/" + std::to_string(r.code) + " ";
  }
  line += BaseName(r.file);
  line += ':' + std::to_string(r.line) + ' ';
  line += EscapeForLine(r.function);
  if (!r.text.empty()) line += ": " + EscapeForLine(r.text);
  line += '\n';
  return line;
}

void WriteLine(const Record& r) {
  const std::string line = LineOf(r);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class StderrLines final : public Sink {
 public:
  void Write(const Record& r) override { WriteLine(r); }
};

// The installed sink, or null for the default. `sink_mutex` guards `current_sink` and
// serialises every Write. Both are trivially destructible, so they stay usable while the
// program ends, by threads still running then.
std::mutex sink_mutex;
Sink* current_sink = nullptr;
std::atomic<bool> default_ended{false};  // the default sink is gone: the program is ending

// The default sink: standard error, with floods limited. Made at its first use, so that the
// interval setting may be set by the program before that.
struct DefaultOutput {
  StderrLines lines;
  RepeatLimitedSink limited{lines};
};

// Ends the default sink at exit, when the limit passes on the counts still open. The exit may
// come while another thread is inside a Write: on Windows the other threads are stopped first,
// wherever they are, so sink_mutex may be held by one that never lets it go. Exit never waits
// for it: when the mutex is taken, the output is left as it is (never freed, so that a thread
// still writing keeps a sound sink) and its open counts are not passed on. A report made after
// this, by a thread still running while the program ends, is written unlimited.
struct DefaultOutputAtExit {
  DefaultOutput* output = nullptr;  // guarded by sink_mutex
  ~DefaultOutputAtExit() {
    default_ended.store(true);
    if (!sink_mutex.try_lock()) return;
    std::lock_guard lock(sink_mutex, std::adopt_lock);
    delete output;
    output = nullptr;
  }
};
// At namespace scope and constant-initialised, not a function-local static: the first use of
// one takes the C++ runtime's process-wide lock for static initialisation, which a thread
// stopped at exit may hold.
DefaultOutputAtExit default_output;

// With sink_mutex held.
void WriteLocked(const Record& r) {
  if (current_sink != nullptr) {
    current_sink->Write(r);
  } else if (default_ended.load()) {
    WriteLine(r);
  } else {
    if (default_output.output == nullptr) default_output.output = new DefaultOutput;
    default_output.output->limited.Write(r);
  }
}

// -1 until the environment was read; then the level in force.
std::atomic<int> trace_level{-1};

int ReadTraceLevel() {
  const char* value = std::getenv("VYR_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  const long level = std::strtol(value, &end, 10);
  if (*end != '\0' || level < 0) return 0;
  return level > 1000 ? 1000 : static_cast<int>(level);
}

// A new handle holding the formatted message; the caller passes it on to Deliver.
qor_message* MakeMessage(Kind kind, int severity, int code, const char* format, va_list args) {
  auto message = std::make_unique<qor_message>();
  message->record.kind = kind;
  message->record.severity = severity;
  message->record.code = code;
  message->record.format = format ? format : "";
  message->record.text = FormatV(format, args);
  return message.release();
}

void Deliver(qor_message* message, const char* file, int line, const char* function,
             const char* component) {
  std::unique_ptr<qor_message> owned(message);
  if (!owned) return;
  Record& r = owned->record;
  r.file = file ? file : "";
  r.line = line;
  r.function = function ? function : "";
  r.component = component ? component : "";
  std::lock_guard lock(sink_mutex);
  WriteLocked(r);
}

}  // namespace

Sink::~Sink() = default;

ScopedSink::ScopedSink(Sink& sink) {
  std::lock_guard lock(sink_mutex);
  previous_ = current_sink;
  current_sink = &sink;
}

ScopedSink::~ScopedSink() {
  std::lock_guard lock(sink_mutex);
  current_sink = previous_;
}

void SetTraceLevel(int level) { trace_level.store(level < 0 ? 0 : level); }

std::string EscapeForLine(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace vyr::diagnostics

using vyr::diagnostics::Kind;

extern "C" {

int trace_enabled(int level) {
  int current = vyr::diagnostics::trace_level.load();
  if (current < 0) {
    int expected = -1;
    vyr::diagnostics::trace_level.compare_exchange_strong(expected,
                                                          vyr::diagnostics::ReadTraceLevel());
    current = vyr::diagnostics::trace_level.load();
  }
  return level >= 1 && level <= current ? 1 : 0;
}

qor_handle qor_trc_msg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  qor_handle message = vyr::diagnostics::MakeMessage(Kind::Trace, 0, 0, format, args);
  va_end(args);
  return message;
}

void qor_trc_log(const char* file, int line, const char* function, const char* component,
                 qor_handle message) {
  vyr::diagnostics::Deliver(message, file, line, function, component);
}

qor_handle qor_sds_fatal(int severity, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  qor_handle report = vyr::diagnostics::MakeMessage(Kind::Report, severity, code, format, args);
  va_end(args);
  return report;
}

void qor_sds_log(const char* file, int line, const char* function, const char* component,
                 qor_handle report) {
  vyr::diagnostics::Deliver(report, file, line, function, component);
}

}  // extern "C"
