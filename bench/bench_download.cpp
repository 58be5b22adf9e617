// A print job's download: 64 MiB through the kept-alive handle into the numbered download file,
// beside raw libcurl on a kept-alive handle of its own writing the same reply to a file opened
// "w+" in the same folder. Time, and how far the process's peak resident memory rises above
// where it stood before the transfer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "library_copy.h"
#include "server_process.h"
#include "util/curl_handles.h"
#include "util/libc_handles.h"

namespace cpbench {
namespace {

using cloudprint::CurlEasy;
using File = cloudprint::Owned<FILE>;

constexpr long kJobBytes = 64L << 20;

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Starts a fresh peak: the kernel sets the peak resident size back to the current one.
void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Tracks the largest rise of the peak over the resident size when a transfer began.
struct PeakGrowth {
  long before = 0;
  long largest = 0;
  void Start() {
    ResetPeakResident();
    before = StatusKiB("VmRSS");
  }
  void Stop() { largest = std::max(largest, StatusKiB("VmHWM") - before); }
};

std::string DownloadFolder() { return FolderPath(Folder::kDisk) + "/"; }

void Report(benchmark::State& state, const PeakGrowth& growth) {
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(growth.largest);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kJobBytes);
  state.SetLabel(FolderLabel(Folder::kDisk));
}

void BM_DownloadLibrary(benchmark::State& state) {
  const LibraryCopy& library = Library(Folder::kDisk);
  const std::string url = ServerProcess::Get().Url("/download/" + std::to_string(kJobBytes));
  const std::string folder = DownloadFolder();
  PeakGrowth growth;
  for (auto _ : state) {
    growth.Start();
    const int result = library.keepAlive(url.c_str(), nullptr, folder.c_str(), 1);
    growth.Stop();
    state.PauseTiming();
    library.cleanTmpFile();
    state.ResumeTiming();
    if (result != 0) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  Report(state, growth);
}

void BM_DownloadRaw(benchmark::State& state) {
  const std::string url = ServerProcess::Get().Url("/download/" + std::to_string(kJobBytes));
  const std::string path = DownloadFolder() + "cpbench_raw_" + std::to_string(getpid()) + ".pdf";
  CurlEasy curl(curl_easy_init());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, CaBundle().c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAPATH, CPBENCH_PKI_DIR "/");
  PeakGrowth growth;
  for (auto _ : state) {
    growth.Start();
    File out(std::fopen(path.c_str(), "w+"));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, out.get());
    const bool done = out && curl_easy_perform(curl.get()) == CURLE_OK;
    out.reset();
    growth.Stop();
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("the download failed");
      break;
    }
  }
  Report(state, growth);
}

BENCHMARK(BM_DownloadLibrary)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadRaw)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cpbench
