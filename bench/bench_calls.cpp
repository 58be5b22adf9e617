// What a connector does all day: a service call on the kept-alive handle and its verdict
// (ORVAGoogleCloudRequest, then ORVAGoolgeCloudJsonSuccess). Beside it, raw libcurl doing the same
// exchange: to memory (the limit of this path), into a header file and a body file opened with
// fopen(name, "w+") and the body read back (the loop an integrator writes by hand), and the same
// on a new handle per call. The response files go to a disk folder and to a RAM-backed folder,
// each measured beside the hand-written loop on the same folder.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "library_copy.h"
#include "server_process.h"
#include "util/curl_handles.h"
#include "util/libc_handles.h"

namespace cpbench {
namespace {

using cloudprint::CurlEasy;
using CurlSlist = cloudprint::Owned<curl_slist>;
using File = cloudprint::Owned<FILE>;

constexpr char kPath[] = "/cloudprint/control";
constexpr char kForm[] = "printerid=bench-printer-0001&jobid=bench-job-0001&status=DONE";
constexpr char kReply[] = "{\"success\":true,\"message\":\"OK\"}";
const ParamPair kParams[] = {
    {"printerid", "bench-printer-0001"}, {"jobid", "bench-job-0001"}, {"status", "DONE"}, {nullptr, nullptr}};
const ParamPair kHeaders[] = {
    {"X-CloudPrint-Proxy", "cloudprint-bench"}, {"Authorization", "OAuth bench-token"}, {nullptr, nullptr}};

CurlSlist HeaderLines() {
  curl_slist* list = nullptr;
  for (const ParamPair* pair = kHeaders; pair->name != nullptr; ++pair) {
    list = curl_slist_append(list, (std::string(pair->name) + ": " + pair->value).c_str());
  }
  return CurlSlist(list);
}

// The exchange the library makes: the same URL, form, header lines and trust settings.
void SetUpCall(CURL* curl, const std::string& url, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kForm);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CAINFO, CaBundle().c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, CPBENCH_PKI_DIR "/");
}

size_t AppendTo(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

std::string ReadBack(const std::string& path) {
  std::string text;
  File file(std::fopen(path.c_str(), "r"));
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
  return text;
}

// One hand-written call into files: both opened "w+", the transfer, both closed, the body read.
bool CallIntoFiles(CURL* curl, const std::string& headerPath, const std::string& bodyPath) {
  File header(std::fopen(headerPath.c_str(), "w+"));
  File body(std::fopen(bodyPath.c_str(), "w+"));
  if (!header || !body) return false;
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, header.get());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body.get());
  const bool done = curl_easy_perform(curl) == CURLE_OK;
  header.reset();
  body.reset();
  return done && ReadBack(bodyPath) == kReply;
}

std::string RawFile(Folder folder, const char* kind) {
  return FolderPath(folder) + "/cpbench_raw_" + kind + "_" + std::to_string(getpid());
}

void BM_CallLibrary(benchmark::State& state, Folder folder) {
  const LibraryCopy& library = Library(folder);
  const std::string url = ServerProcess::Get().Url(kPath);
  for (auto _ : state) {
    if (library.request(url.c_str(), kParams, kHeaders) != 0 || library.jsonSuccess() != 1) {
      state.SkipWithError("the call or its verdict failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(FolderLabel(folder));
}

// The hand-written loop into files, on one reused handle or on a new handle per call.
enum class Handle { kReused, kNewPerCall };

void RunCallsIntoFiles(benchmark::State& state, Folder folder, Handle handle) {
  const std::string url = ServerProcess::Get().Url(kPath);
  const std::string headerPath = RawFile(folder, "header");
  const std::string bodyPath = RawFile(folder, "body");
  CurlSlist headers = HeaderLines();
  CurlEasy curl;
  const auto newHandle = [&] {
    curl.reset(curl_easy_init());
    SetUpCall(curl.get(), url, headers.get());
  };
  if (handle == Handle::kReused) newHandle();
  for (auto _ : state) {
    if (handle == Handle::kNewPerCall) newHandle();
    if (!CallIntoFiles(curl.get(), headerPath, bodyPath)) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  unlink(headerPath.c_str());
  unlink(bodyPath.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(FolderLabel(folder));
}

void BM_CallRawFiles(benchmark::State& state, Folder folder) { RunCallsIntoFiles(state, folder, Handle::kReused); }

void BM_CallRawMemory(benchmark::State& state) {
  const std::string url = ServerProcess::Get().Url(kPath);
  CurlSlist headers = HeaderLines();
  CurlEasy curl(curl_easy_init());
  SetUpCall(curl.get(), url, headers.get());
  std::string head;
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, AppendTo);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &head);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    head.clear();
    body.clear();
    if (curl_easy_perform(curl.get()) != CURLE_OK || body != kReply) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CallNewHandle(benchmark::State& state, Folder folder) { RunCallsIntoFiles(state, folder, Handle::kNewPerCall); }

// Repeated, so the ratios are taken between medians: the build machine is shared.
constexpr int kRepetitions = 5;

BENCHMARK_CAPTURE(BM_CallLibrary, disk, Folder::kDisk)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_CallRawFiles, disk, Folder::kDisk)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_CallLibrary, ram, Folder::kRam)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_CallRawFiles, ram, Folder::kRam)->Repetitions(kRepetitions);
BENCHMARK(BM_CallRawMemory)->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_CallNewHandle, disk, Folder::kDisk)->Repetitions(kRepetitions);

}  // namespace
}  // namespace cpbench
