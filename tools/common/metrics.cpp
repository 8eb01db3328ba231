// Metrics: rendering the families in the two text formats.
#include "metrics.h"

#include <cmath>
#include <cstdio>

namespace vyr::tools {

namespace {

// A whole value as digits (counters reach 2^64 - 1 exactly), any other in its shortest form.
std::string ValueText(double value) {
  // Below 9.0e15 a double holds whole numbers exactly (the limit is 2^53, about 9.007e15) and the
  // cast to long long cannot overflow. isfinite comes first because casting an infinity or NaN is
  // undefined. So 3.0 gives "3", while 2.5 goes on to snprintf.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  // Seventeen significant digits are enough to read the same double back: 0.1 prints as
  // 0.10000000000000001.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// HELP text escapes '\\' and line ends in both formats.
std::string EscapeHelp(const std::string& text) {
  std::string out;
  // One pass over the input, so the backslashes added here are not escaped again.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

const char* ContentTypeOf(MetricsFormat format) {
  return format == MetricsFormat::OpenMetrics
             ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
             : "text/plain; version=0.0.4; charset=utf-8";
}

MetricsText& MetricsText::Counter(const std::string& name, const std::string& help,
                                  std::uint64_t value) {
  // The count stays an integer up to Render; as a double it would be rounded above 2^53.
  families_.push_back({name, help, true, value, 0.0});
  return *this;
}

MetricsText& MetricsText::Gauge(const std::string& name, const std::string& help, double value) {
  families_.push_back({name, help, false, 0, value});
  return *this;
}

std::string MetricsText::Render(MetricsFormat format) const {
  const bool open = format == MetricsFormat::OpenMetrics;
  std::string text;
  for (const Family& f : families_) {
    const std::string sample = f.counter ? f.name + "_total" : f.name;
    // For a counter "x", OpenMetrics gets family "x" with sample "x_total", Prometheus gets
    // "x_total" for both.
    const std::string family = f.counter && !open ? sample : f.name;
    text += "# HELP " + family + " " + EscapeHelp(f.help) + "\n";
    text += "# TYPE " + family + (f.counter ? " counter\n" : " gauge\n");
    text += sample + " " + (f.counter ? std::to_string(f.count) : ValueText(f.value)) + "\n";
  }
  if (open) text += "# EOF\n";
  return text;
}

}  // namespace vyr::tools
