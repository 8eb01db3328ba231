// Interleaved: a call measured against its baseline in alternating batches of the same run, so
// that the drift of a shared machine (other builds starting and stopping, frequency changes)
// falls on both alike. Each pair of batches gives one ratio, call / baseline, of their median
// times per call (a median, so that a batch in which the process was preempted once does not
// count that as the call's cost); the result is the median of those ratios with its spread,
// which means something even when the absolute times of two runs differ by half.
//
//   Interleaved pairs;
//   for (int i = 0; i < plan.batches; ++i)
//     if (!pairs.RunPair(plan, [&] { return raw.Call(1); }, [&] { return Subject(); })) ...;
//   const Summary s = pairs.Summarise();
//
// The order within a pair alternates (baseline first, then the call first), so that neither
// always runs right after the other. Each batch starts with a few untimed calls: the switch
// from one side to the other leaves the side that waited cold (its peer asleep, an idle
// connection handed back to the poller), which is what interleaving adds, not what the call
// costs in a steady stream.
//
// Optionally it also counts what each side's calls made its processes wait (voluntary context
// switches): a count that explains a ratio and does not depend on the machine's speed.
//
// Threading: one thread uses an Interleaved and runs both sides' calls.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vyr::bench {

// How much to measure; set from the command line with TakeBatchFlags.
struct BatchPlan {
  int batches = 300;  // pairs of batches, one ratio each
  int calls = 50;     // timed calls per batch
  int warmup = 3;     // untimed calls at the start of each batch
};

// Reads --batches=N, --calls=N and --warmup=N from the command line and removes them, so that
// what is left can go to benchmark::Initialize. A value that is not a positive number (zero
// for --warmup) ends the program with a message.
inline BatchPlan TakeBatchFlags(int& argc, char** argv) {
  BatchPlan plan;
  struct Flag {
    const char* prefix;
    int* value;
    int least;
  };
  const Flag flags[] = {{"--batches=", &plan.batches, 1},
                        {"--calls=", &plan.calls, 1},
                        {"--warmup=", &plan.warmup, 0}};
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    bool taken = false;
    for (const Flag& flag : flags) {
      const std::size_t n = std::strlen(flag.prefix);
      if (std::strncmp(argv[i], flag.prefix, n) != 0) continue;
      char* end = nullptr;
      const long value = std::strtol(argv[i] + n, &end, 10);
      if (end == argv[i] + n || *end != '\0' || value < flag.least || value > 1'000'000) {
        std::fprintf(stderr, "%s: expected a number of at least %d\n", argv[i], flag.least);
        std::exit(2);
      }
      *flag.value = static_cast<int>(value);
      taken = true;
    }
    if (!taken) argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  return plan;
}

// The outcome of a run: times per call in microseconds (medians of the batches' medians),
// ratios call / baseline.
struct Summary {
  int pairs = 0;
  double baselineUs = 0;  // median over the batches
  double callUs = 0;      // median over the batches
  double median = 0;      // median of the per-pair ratios
  double lowQuartile = 0;
  double highQuartile = 0;
  double lowest = 0;
  double highest = 0;
  // Context switches per call of the processes of each side, all their threads, as counted by
  // the functions given to CountSwitches; below 0 when not counted.
  double baselineSwitches = -1;
  double callSwitches = -1;
};

class Interleaved {
 public:
  // Counts, around each batch, the context switches of the processes that each side involves
  // (its caller and its server). Each function gives a running total.
  void CountSwitches(std::function<long()> baseline, std::function<long()> call) {
    baselineCounter_ = std::move(baseline);
    callCounter_ = std::move(call);
  }

  // One batch of each side, timed. False (and nothing kept) when a call of either side failed.
  template <class Baseline, class Call>
  bool RunPair(const BatchPlan& plan, Baseline&& baseline, Call&& call) {
    double baselineUs = 0;
    double callUs = 0;
    const bool baselineFirst = baselineUs_.size() % 2 == 0;
    if (baselineFirst) {
      if (!Batch(plan, baseline, baselineCounter_, baselineSwitches_, baselineUs) ||
          !Batch(plan, call, callCounter_, callSwitches_, callUs)) {
        return false;
      }
    } else {
      if (!Batch(plan, call, callCounter_, callSwitches_, callUs) ||
          !Batch(plan, baseline, baselineCounter_, baselineSwitches_, baselineUs)) {
        return false;
      }
    }
    baselineUs_.push_back(baselineUs);
    callUs_.push_back(callUs);
    ratios_.push_back(callUs / baselineUs);
    return true;
  }

  Summary Summarise() const {
    Summary s;
    s.pairs = static_cast<int>(ratios_.size());
    if (ratios_.empty()) return s;
    std::vector<double> r = ratios_;
    std::sort(r.begin(), r.end());
    s.baselineUs = Quantile(baselineUs_, 0.5);
    s.callUs = Quantile(callUs_, 0.5);
    s.median = Quantile(r, 0.5);
    s.lowQuartile = Quantile(r, 0.25);
    s.highQuartile = Quantile(r, 0.75);
    s.lowest = r.front();
    s.highest = r.back();
    const double calls = static_cast<double>(ratios_.size()) * callsPerBatch_;
    if (baselineCounter_ && callCounter_ && calls > 0) {
      s.baselineSwitches = static_cast<double>(baselineSwitches_) / calls;
      s.callSwitches = static_cast<double>(callSwitches_) / calls;
    }
    return s;
  }

  // The median time per call of the last batch of the call side, in seconds: what a
  // benchmark run with UseManualTime() reports as its time.
  double LastCallSeconds() const { return callUs_.empty() ? 0 : callUs_.back() / 1e6; }

 private:
  // Runs one batch of `side`: its median call time in `usPerCall`, and its context switches
  // (warm-up calls included) added to `switches` when `counter` is set.
  template <class Side>
  bool Batch(const BatchPlan& plan, Side& side, const std::function<long()>& counter,
             long& switches, double& usPerCall) {
    const long before = counter ? counter() : 0;
    for (int i = 0; i < plan.warmup; ++i) {
      if (!side()) return false;
    }
    samples_.clear();
    for (int i = 0; i < plan.calls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!side()) return false;
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - start;
      samples_.push_back(took.count());
    }
    usPerCall = Quantile(samples_, 0.5);
    if (counter) switches += counter() - before;
    callsPerBatch_ = plan.warmup + plan.calls;
    return true;
  }

  // Linear interpolation between the closest ranks.
  static double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, v.size() - 1);
    return v[below] + (v[above] - v[below]) * (at - static_cast<double>(below));
  }

  std::vector<double> baselineUs_;
  std::vector<double> callUs_;
  std::vector<double> ratios_;
  std::vector<double> samples_;  // the calls of the batch being run
  std::function<long()> baselineCounter_;
  std::function<long()> callCounter_;
  long baselineSwitches_ = 0;
  long callSwitches_ = 0;
  int callsPerBatch_ = 0;  // calls per batch, warm-up included
};

// Runs `plan.batches` pairs as the iterations of a benchmark registered with
// ->Iterations(plan.batches)->UseManualTime(): the time column shows the call's time per call,
// the counters the baseline's and the ratios. Gives the summary (no pairs when a call failed).
template <class Baseline, class Call>
Summary RunInterleaved(benchmark::State& state, const BatchPlan& plan, Baseline&& baseline,
                       Call&& call, Interleaved pairs = Interleaved()) {
  for (auto _ : state) {
    if (!pairs.RunPair(plan, baseline, call)) {
      state.SkipWithError("a call failed");
      return Summary{};
    }
    state.SetIterationTime(pairs.LastCallSeconds());
  }
  const Summary s = pairs.Summarise();
  state.counters["baseline_us"] = s.baselineUs;
  state.counters["ratio"] = s.median;
  state.counters["ratio_q1"] = s.lowQuartile;
  state.counters["ratio_q3"] = s.highQuartile;
  if (s.callSwitches >= 0) state.counters["switches_per_call"] = s.callSwitches;
  return s;
}

// One line of a benchmark's final summary, e.g.
//   signalServer / raw ping-pong: 1.27 (middle half 1.21 to 1.33, all 1.02 to 1.71;
//   300 pairs of 50 calls; 17.9 vs 14.1 us per call; 2.0 vs 2.0 waits per call)
//   goal at most 1.3: met
inline std::string Describe(const std::string& what, const Summary& s, const BatchPlan& plan,
                            double goal) {
  char line[512];
  if (s.pairs == 0) {
    std::snprintf(line, sizeof line, "  %s: no result (a call failed)\n", what.c_str());
    return line;
  }
  const int n =
      std::snprintf(line, sizeof line,
                    "  %s: %.2f (middle half %.2f to %.2f, all %.2f to %.2f; %d pairs of %d calls; "
                    "%.1f vs %.1f us per call",
                    what.c_str(), s.median, s.lowQuartile, s.highQuartile, s.lowest, s.highest,
                    s.pairs, plan.calls, s.callUs, s.baselineUs);
  std::string text(line, std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof line - 1));
  if (s.callSwitches >= 0) {
    std::snprintf(line, sizeof line, "; %.1f vs %.1f waits per call", s.callSwitches,
                  s.baselineSwitches);
    text += line;
  }
  text += ")";
  if (goal > 0) {
    std::snprintf(line, sizeof line, " goal at most %.2g: %s", goal,
                  s.median <= goal ? "met" : "not met");
    text += line;
  }
  return text + "\n";
}

}  // namespace vyr::bench
