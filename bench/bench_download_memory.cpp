// A download streams into its file: the process's peak memory does not grow with the size of the
// job. Measured beside raw libcurl writing the same reply to a file, in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cloudprint.h"
#include "support/https_server.h"
#include "support/test_env.h"
#include "support/test_pki.h"

namespace {

// Current resident set size in KiB (the peak is not resettable, so growth is measured on this).
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

cptest::HttpsServer& Server() {
  static cptest::HttpsServer server;
  return server;
}

void Serve(int64_t bytes) {
  // Streamed in 64 KiB pieces, so the server's own memory stays the same whatever the size.
  cptest::Reply reply;
  reply.body.assign(64 << 10, 'p');
  reply.repeatBody = static_cast<size_t>(bytes) / reply.body.size();
  Server().Enqueue(reply);
}

void BM_DownloadThroughLibrary(benchmark::State& state) {
  cptest::TempDir dir;
  const std::string folder = dir.path() + "/";
  long grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Serve(state.range(0));
    const long before = ResidentKiB();
    state.ResumeTiming();
    if (ORVACurlHttps(Server().Url("/job").c_str(), nullptr, folder.c_str(), nullptr) != 0) {
      state.SkipWithError("download failed");
    }
    state.PauseTiming();
    grown = std::max(grown, ResidentKiB() - before);
    ORVACurlCleanTmpFile();
    state.ResumeTiming();
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(grown);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DownloadThroughLibrary)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_DownloadRawLibcurl(benchmark::State& state) {
  cptest::TempDir dir;
  const std::string path = dir.File("raw.pdf");
  const std::string ca = cptest::PkiDir() + "/ca.pem";
  long grown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Serve(state.range(0));
    const long before = ResidentKiB();
    state.ResumeTiming();
    CURL* curl = curl_easy_init();
    FILE* out = std::fopen(path.c_str(), "w+");
    curl_easy_setopt(curl, CURLOPT_URL, Server().Url("/job").c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("download failed");
    std::fclose(out);
    curl_easy_cleanup(curl);
    state.PauseTiming();
    grown = std::max(grown, ResidentKiB() - before);
    state.ResumeTiming();
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(grown);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DownloadRawLibcurl)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
