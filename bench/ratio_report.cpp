/*
 * Keeps one figure per benchmark as runs are reported, then turns them into a table of ratios
 * judged against goals. ReportRuns files times and counters under a name that Rows later looks up
 * by exact string, so a renamed benchmark or changed argument must be matched there. A missing
 * result becomes NaN, survives the arithmetic, and reaches PrintSummary as a missed goal.
 */
#include "ratio_report.h"

#include <cmath>
#include <cstdio>

namespace cpbench {

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  // The base class prints the usual console lines; without this call the override would silence
  // them.
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred || run.iterations == 0) continue;
    const bool repeated = run.repetitions > 1;
    // A repeated benchmark reports each repetition and then its aggregates, and only the median
    // passes. An unrepeated one has no aggregate, so its single iteration run is taken.
    if (repeated ? (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")
                 : run.run_type != Run::RT_Iteration) {
      continue;
    }
    // Built from the parts, not the full printed name, so suffixes such as the repetition count
    // stay out: arguments 16777216/80 give "BM_BodyGet/16777216/80".
    std::string name = run.run_name.function_name;
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    Result& result = results_[name];
    // The accumulated time covers all iterations: 2 s over 1000 iterations is stored as 0.002.
    result.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    for (const auto& [counter, value] : run.counters) result.counters[counter] = value.value;
  }
}

namespace {

enum class Want { kAtLeast, kAtMost };

struct Row {
  std::string what;
  double value;  // NaN when a result is missing
  Want want;
  double goal;
  const char* unit;
};

double Seconds(const Results& results, const std::string& name) {
  const auto found = results.find(name);
  return found == results.end() ? NAN : found->second.seconds;
}

double Counter(const Results& results, const std::string& name, const std::string& counter) {
  const auto found = results.find(name);
  if (found == results.end()) return NAN;
  const auto value = found->second.counters.find(counter);
  return value == found->second.counters.end() ? NAN : value->second;
}

// How many times as many calls per second `faster` makes as `slower`.
double RateRatio(const Results& results, const std::string& faster, const std::string& slower) {
  // Rate is the inverse of time, so the slower one's time goes on top: 3 ms over 2 ms gives 1.5.
  return Seconds(results, slower) / Seconds(results, faster);
}

double TimeRatio(const Results& results, const std::string& measured, const std::string& baseline) {
  return Seconds(results, measured) / Seconds(results, baseline);
}

std::vector<Row> Rows(const Results& results) {
  std::vector<Row> rows;
  for (const char* folder : {"disk", "ram"}) {
    const std::string call = std::string("BM_CallLibrary/") + folder;
    // On disk the library must make at least 1.5 times the calls of the file-writing loop; in ram
    // it may fall 5% short.
    const double fileGoal = std::string(folder) == "disk" ? 1.5 : 0.95;
    rows.push_back({"kept-alive call + verdict / file-writing libcurl loop, " + std::string(folder),
                    RateRatio(results, call, std::string("BM_CallRawFiles/") + folder), Want::kAtLeast, fileGoal, "x"});
    rows.push_back({"kept-alive call + verdict / libcurl to memory, " + std::string(folder),
                    RateRatio(results, call, "BM_CallRawMemory"), Want::kAtLeast, 0.5, "x"});
    // Both folders are held against the disk run of the new-handle benchmark.
    rows.push_back({"kept-alive call + verdict / new handle per call, " + std::string(folder),
                    RateRatio(results, call, "BM_CallNewHandle/disk"), Want::kAtLeast, 8, "x"});
  }
  rows.push_back({"64 MiB download time / raw libcurl to a file",
                  TimeRatio(results, "BM_DownloadLibrary", "BM_DownloadRaw"), Want::kAtMost, 1.05, "x"});
  // A difference in KiB, not a ratio: growth of 3000 against 2500 gives 500, within the 1024
  // allowed. NaN on either side makes the row NaN.
  rows.push_back({"64 MiB download peak memory growth - raw libcurl's",
                  Counter(results, "BM_DownloadLibrary", "peak_rss_growth_KiB") -
                      Counter(results, "BM_DownloadRaw", "peak_rss_growth_KiB"),
                  Want::kAtMost, 1024, " KiB"});
  // The second benchmark argument, kept as text because it becomes part of the looked-up name.
  for (const char* shape : {"0", "80"}) {
    const std::string lines = std::string(shape) == "0" ? "one line" : "80-byte lines";
    for (const char* size : {"4096", "262144", "16777216"}) {
      const std::string args = std::string(size) + "/" + shape;
      rows.push_back({"body read / plain read, " + std::string(size) + " bytes, " + lines,
                      TimeRatio(results, "BM_BodyGet/" + args, "BM_PlainRead/" + args), Want::kAtMost, 1.3, "x"});
    }
    // Linear: the cost per byte of the largest body against one 64 times smaller. Caches and
    // fresh pages make large copies dearer per byte anyway (the plain read's own figure);
    // anything quadratic would show as 64x.
    const double plain =
        TimeRatio(results, std::string("BM_PlainRead/16777216/") + shape, std::string("BM_PlainRead/262144/") + shape) /
        64.0;
    char what[160];
    // The row copies this buffer into its own string, so the next pass may reuse it.
    std::snprintf(what, sizeof what, "body read cost per byte, 16 MiB / 256 KiB, %s (plain read %.2fx)", lines.c_str(),
                  plain);
    // 16777216 / 262144 is 64, so a linear read takes 64 times as long and scores 1; taking 128
    // times as long scores 2, the limit.
    rows.push_back(
        {what,
         TimeRatio(results, std::string("BM_BodyGet/16777216/") + shape, std::string("BM_BodyGet/262144/") + shape) /
             64.0,
         Want::kAtMost, 2, "x"});
  }
  return rows;
}

}  // namespace

int PrintSummary(const Results& results) {
  int missed = 0;
  std::printf("\n%-66s %12s %12s  %s\n", "ratio (same run)", "measured", "goal", "");
  for (const Row& row : Rows(results)) {
    // NaN is tested first, so a missing result fails whichever direction the goal has.
    const bool met =
        !std::isnan(row.value) && (row.want == Want::kAtLeast ? row.value >= row.goal : row.value <= row.goal);
    if (!met) ++missed;
    char measured[32];
    char goal[32];
    // The "n/a" format has no conversions, so the value and unit passed after it are ignored.
    std::snprintf(measured, sizeof measured, std::isnan(row.value) ? "n/a" : "%.3f%s", row.value, row.unit);
    std::snprintf(goal, sizeof goal, "%s %.2f%s", row.want == Want::kAtLeast ? ">=" : "<=", row.goal, row.unit);
    std::printf("%-66s %12s %12s  %s\n", row.what.c_str(), measured, goal, met ? "met" : "MISSED");
  }
  return missed;
}

}  // namespace cpbench
