// Reading a body of n bytes costs O(n), and so does appending n bytes in many small pieces.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudprint.h"
#include "device_platform.h"
#include "support/test_env.h"

namespace {

void BM_BodyGet(benchmark::State& state) {
  cptest::TempDir dir;
  const std::string path = dir.File("body");
  const std::string line(79, 'x');
  std::string body;
  while (body.size() < static_cast<size_t>(state.range(0))) body += line + "\n";
  for (auto _ : state) {
    state.PauseTiming();
    cptest::WriteFile(path, body);
    std::snprintf(gszCurlBody, sizeof gszCurlBody, "%s", path.c_str());
    state.ResumeTiming();
    char* text = nullptr;
    if (ORVACurlHttpBodyGet(&text) != 0) state.SkipWithError("read failed");
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BodyGet)->RangeMultiplier(4)->Range(1 << 12, 1 << 24)->Complexity(benchmark::oN);

void BM_StrCatPieces(benchmark::State& state) {
  const char piece[] = "0123456789abcdef";
  for (auto _ : state) {
    char* text = nullptr;
    int size = 0;
    for (int64_t i = 0; i < state.range(0); ++i) OLIBCStrCat(&text, &size, piece);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 16);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StrCatPieces)->RangeMultiplier(4)->Range(1 << 8, 1 << 20)->Complexity(benchmark::oN);

}  // namespace
