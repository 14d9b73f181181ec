#pragma once
// Benchmarks here report ratios against a reference measured in the same run, which hold on a noisy
// machine where absolute times do not. This reporter prints as usual and keeps each benchmark's real
// time per iteration so that main can print the ratios afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace tavek::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration && !medians_.contains(r.benchmark_name()))
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      // With repetitions the median stands for the benchmark: one slow or lucky repetition on a
      // busy machine then moves no ratio.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians_.insert(r.run_name.str());
        times_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Benchmark names carry their options ("BM_StoreLoad/min_time:3.000"); 0 when it did not run.
  double time_of(const std::string& name) const {
    for (const auto& [key, value] : times_)
      if (key == name || key.rfind(name + "/", 0) == 0) return value;
    return 0;
  }

  // A time measured outside the benchmark runs (seconds or any unit, as long as a ratio compares
  // like with like), under a name print_ratio can name.
  void record(const std::string& name, double time) { times_[name] = time; }

  void print_ratio(const std::string& label, const std::string& a, const std::string& b) const {
    const double x = time_of(a);
    const double y = time_of(b);
    if (x > 0 && y > 0) std::printf("%s: %s / %s = %.2f\n", label.c_str(), a.c_str(), b.c_str(), x / y);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// Flags a benchmark runs with unless its command line says otherwise (given after these, the
// command line's own win).
using DefaultFlags = std::vector<std::string>;

// For ratios whose two sides are measured at different moments: turns of every benchmark taken in a
// shuffled order, each benchmark judged on the median of its turns, so that a busy spell of the
// machine falls on both sides instead of on one window. More and shorter turns ride out more of them.
inline DefaultFlags shuffled_turns(int turns) {
  return {"--benchmark_repetitions=" + std::to_string(turns), "--benchmark_enable_random_interleaving=true"};
}

// Runs the registered benchmarks; false when the command line was not understood.
inline bool run_benchmarks(int argc, char** argv, RatioReporter& reporter,
                           const DefaultFlags& defaults = {}) {
  std::vector<std::string> flags = defaults;
  std::vector<char*> args{argv[0]};
  for (std::string& flag : flags) args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// The same for code that writes on standard output while it runs (the handler's access log): that
// goes to /dev/null while the benchmarks run, and the reporter writes to the console it had.
inline bool run_benchmarks_quietly(int argc, char** argv, RatioReporter& reporter,
                                   const DefaultFlags& defaults = {}) {
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  __gnu_cxx::stdio_filebuf<char> console_buf(console, std::ios::out);
  std::ostream report(&console_buf);
  reporter.SetOutputStream(&report);
  const bool ran = run_benchmarks(argc, argv, reporter, defaults);
  report.flush();
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);
  ::close(devnull);
  reporter.SetOutputStream(&std::cout);
  return ran;
}

}  // namespace tavek::bench
