// The figures that matter are ratios between benchmarks of one run. The reporter keeps every
// result as it is reported (the median where a benchmark is repeated), and the summary prints
// each ratio beside its goal.
#ifndef CPBENCH_RATIO_REPORT_H
#define CPBENCH_RATIO_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace cpbench {

struct Result {
  double seconds = 0;  // real time per iteration
  std::map<std::string, double> counters;
};

// Results by name: the benchmark's name and arguments without the repetition suffix
// ("BM_CallLibrary/disk", "BM_BodyGet/65536").
using Results = std::map<std::string, Result>;

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  const Results& results() const { return results_; }

 private:
  Results results_;
};

// Prints the table of ratios and goals; returns the number of goals missed (missing results
// count as missed).
int PrintSummary(const Results& results);

}  // namespace cpbench

#endif
