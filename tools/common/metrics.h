// Metrics: a program's counters and gauges as text that Prometheus reads, in either of its two
// text formats:
//   - OpenMetrics 1.0 (what a Prometheus server asks for with its Accept header): a counter's
//     family is named without "_total" and its sample with it; the text ends with "# EOF".
//   - the Prometheus text format 0.0.4 (what node_exporter's textfile collector and
//     `promtool check metrics` read, and what a scraper gets when it asks for nothing else):
//     a counter's family and sample are both named with "_total".
// Every family has a HELP line; names are given without "_total" and must be valid metric
// names (the program's own constants).
//
// Threading: a value type; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vyr::tools {

enum class MetricsFormat { OpenMetrics, Prometheus };

// The Content-Type of each format over HTTP.
const char* ContentTypeOf(MetricsFormat format);

class MetricsText {
 public:
  // A count that only grows while the program runs (sample `name`_total).
  MetricsText& Counter(const std::string& name, const std::string& help, std::uint64_t value);
  // A value that goes up and down.
  MetricsText& Gauge(const std::string& name, const std::string& help, double value);

  std::string Render(MetricsFormat format) const;

 private:
  struct Family {
    std::string name;
    std::string help;
    bool counter;
    std::uint64_t count;  // a counter's value, exactly
    double value;         // a gauge's
  };
  std::vector<Family> families_;
};

}  // namespace vyr::tools
