// Runs the benchmarks, then prints the ratios between them with their goals.
#include <benchmark/benchmark.h>

#include "ratio_report.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  cpbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  cpbench::PrintSummary(reporter.results());
  benchmark::Shutdown();
  return 0;
}
