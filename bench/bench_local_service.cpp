// cloudprint-bench-local-service: the local service under load, beside a bare cpp-httplib server
// doing the same calls without state (cloudprint-bench-plain-service), in the same run. 50
// clients, each on one kept-alive connection, mix search, fetch and jobs for a few seconds with
// the request inspector on; the figures are requests per second and the 99th percentile of the
// answer time, and the service's share of the bare server's rate.
//   CPBENCH_LOCAL_SERVICE=PATH runs another build of the service (an older one, to compare).
//   CPBENCH_CLIENTS=N runs N clients in place of 50 (the service's worker pool under more load).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Read from the environment once, so the thread count and the per-client vectors in Run agree.
// Unset, non-numeric, zero or negative text gives 50.
int Clients() {
  static const int n = [] {
    const char* given = std::getenv("CPBENCH_CLIENTS");
    const int parsed = given != nullptr ? std::atoi(given) : 0;
    return parsed > 0 ? parsed : 50;
  }();
  return n;
}
constexpr auto kRun = std::chrono::seconds(4);

// Made on the first call and the same for the whole process; the process id in the name keeps two
// runs apart. A work folder that already exists just makes the first mkdir fail, which is ignored.
std::string Folder() {
  static const std::string dir = [] {
    std::string d = std::string(CPBENCH_WORK_DIR) + "/load." + std::to_string(getpid());
    mkdir(CPBENCH_WORK_DIR, 0700);
    mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

// A child process that wrote its port into `ready`; killed at the end.
struct Child {
  pid_t pid = -1;
  // Stays 0 when the child did not report a port in time; Measure checks for that.
  int port = 0;
  Child(std::vector<std::string> args, const std::string& ready) {
    // A file left by an earlier child would be read below as this one's port.
    unlink(ready.c_str());
    pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen((Folder() + "/child.err").c_str(), "a", stderr);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit leaves without running the exit handlers or flushing
      // the stdio buffers copied from the parent.
      _exit(127);
    }
    // Polls for at most 400 x 50 ms = 20 s. A file that is missing or still empty fails the
    // extraction, so port goes back to 0 and the wait goes on.
    for (int i = 0; i < 400 && port == 0; ++i) {
      std::ifstream in(ready);
      if (!(in >> port)) port = 0;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Child() {
    // After a failed fork pid is -1, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    // Gives the child up to 200 x 50 ms = 10 s to end on SIGTERM before it is killed outright.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
};

// libcurl's write callback: returning anything but the full byte count would make it abort the
// transfer.
size_t Keep(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Returns the reply body and sets `status` to the HTTP code, or to -1 when the transfer itself
// failed. libcurl keeps only pointers to `body` and `out`, so both are set anew on each call and
// must live until the transfer ends. An empty body still goes as a POST.
std::string Post(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers, long* status) {
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  *status = curl_easy_perform(curl) == CURLE_OK ? 0 : -1;
  if (*status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  return out;
}

struct Load {
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  // Calls whose status was not 200, failed transfers (-1) included.
  long failures = 0;
};

// Clients() threads, each with its own kept-alive handle, mixing the three calls.
Load Run(int port, const std::string& ca, const std::string& access) {
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/cloudprint/";
  const std::string auth = "Authorization: OAuth " + access;
  // Each thread writes only to its own slot and the slots are merged after the joins, so no lock
  // is needed.
  std::vector<std::vector<double>> times(Clients());
  std::vector<long> failures(Clients(), 0);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < Clients(); ++i) {
    clients.emplace_back([&, i] {
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
      headers = curl_slist_append(headers, "X-CloudPrint-Proxy: bench");
      curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
      // Keeps libcurl from using signals, which are process-wide, in these threads.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
      long status = 0;
      Post(curl, base + "search", "", headers, &status);  // the handshake is not measured
      while (!go) std::this_thread::yield();
      static const char* const kCalls[][2] = {
          {"search", ""}, {"fetch", "printerid=oauth-1"}, {"jobs", "printerid=oauth-1"}};
      // Every client cycles search, fetch, jobs from its own n = 0. The time of a failed call is
      // recorded too, so failures also count in the rate and the percentiles.
      for (int n = 0; !stop; ++n) {
        const auto& call = kCalls[n % 3];
        const auto start = Clock::now();
        Post(curl, base + call[0], call[1], headers, &status);
        times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status != 200) ++failures[i];
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  // Half a second for the clients to connect and reach the spin on `go`; one that is still
  // connecting then simply joins late.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(kRun);
  stop = true;
  for (std::thread& t : clients) t.join();
  // Taken after the joins, so calls that were under way when `stop` was set count with the time
  // they needed, and the divisor is somewhat more than kRun.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  Load load;
  for (int i = 0; i < Clients(); ++i) {
    all.insert(all.end(), times[i].begin(), times[i].end());
    load.failures += failures[i];
  }
  std::sort(all.begin(), all.end());
  load.perSecond = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    load.p50Ms = all[all.size() / 2];
    // With 1000 samples this is index 990, the 991st smallest. The index stays below the size for
    // any non-empty list.
    load.p99Ms = all[all.size() * 99 / 100];
  }
  return load;
}

struct Services {
  std::string ca;
  std::string access;
  // Both children are allocated in Started and deleted at the end of main.
  Child* local = nullptr;
  Child* plain = nullptr;
};

// The local service with an OAuth account and its printer, and the bare server on its
// certificate; started once for both benchmarks.
Services& Started() {
  static Services s = [] {
    Services out;
    const std::string dir = Folder();
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // on disk before the service starts.
    std::ofstream(dir + "/service.conf") << "[oauth-client]\nclient_id = bench\nclient_secret = bench-secret\n"
                                            "[account oauth@example.com]\nrefresh_token = bench-refresh\n"
                                            "[printer oauth-1]\nowner = oauth@example.com\n";
    const char* given = std::getenv("CPBENCH_LOCAL_SERVICE");
    out.local = new Child({given != nullptr ? given : CPBENCH_LOCAL_SERVICE_BIN, "--config", dir + "/service.conf",
                           "--state", dir + "/state", "--port", "0", "--ready-file", dir + "/ready"},
                          dir + "/ready");
    out.ca = dir + "/state/ca.pem";
    // Started second, because its certificate and key come from the local service's state folder.
    out.plain = new Child(
        {CPBENCH_PLAIN_SERVICE_BIN, dir + "/state/server.pem", dir + "/state/server.key", dir + "/ready-plain"},
        dir + "/ready-plain");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO, out.ca.c_str());
    long status = 0;
    // Exchanges the refresh token from the configuration for the access token the clients send. If
    // the service did not start, this fails, `access` stays empty and Measure skips.
    const std::string token = Post(curl, "https://127.0.0.1:" + std::to_string(out.local->port) + "/o/oauth2/token",
                                   "client_id=bench&client_secret=bench-secret&refresh_token=bench-refresh&"
                                   "grant_type=refresh_token",
                                   nullptr, &status);
    curl_easy_cleanup(curl);
    const std::size_t at = token.find("\"access_token\":\"");
    if (at != std::string::npos) {
      // 16 is the length of `"access_token":"`. In a reply where that begins at 1, the token
      // begins at 17 and runs to the next quote. A space after the colon would not match and would
      // leave `access` empty.
      const std::size_t from = at + 16;
      out.access = token.substr(from, token.find('"', from) - from);
    }
    return out;
  }();
  return s;
}

// Filled by Measure and read by main after the benchmarks; a skipped or filtered-out benchmark
// leaves no entry.
std::map<std::string, Load> gLoads;

void Measure(benchmark::State& state, bool local) {
  Services& s = Started();
  const int port = local ? s.local->port : s.plain->port;
  if (port == 0 || s.access.empty()) {
    state.SkipWithError("a server did not start; see the child.err file in the work folder");
    return;
  }
  Load load;
  for (auto _ : state) {
    load = Run(port, s.ca, s.access);
    // Reports the nominal 4 s, leaving out connecting and joining; the counters below rest on the
    // time Run measured itself.
    state.SetIterationTime(std::chrono::duration<double>(kRun).count());
  }
  state.counters["req_per_s"] = load.perSecond;
  state.counters["p50_ms"] = load.p50Ms;
  state.counters["p99_ms"] = load.p99Ms;
  state.counters["failures"] = static_cast<double>(load.failures);
  gLoads[local ? "local" : "plain"] = load;
}

void BM_PlainServer(benchmark::State& state) { Measure(state, false); }
void BM_LocalService(benchmark::State& state) { Measure(state, true); }
// One iteration is a whole load run, so the library must not repeat it to settle its timing.
BENCHMARK(BM_PlainServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // With CURLOPT_NOSIGNAL set, a write to a connection the server has closed could otherwise end
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // Done before any thread exists, so that no client's curl_easy_init has to set up the global
  // state.
  curl_global_init(CURL_GLOBAL_ALL);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The comparison needs both runs; a benchmark filter may have left one out.
  if (gLoads.count("local") != 0 && gLoads.count("plain") != 0) {
    const Load& l = gLoads["local"];
    const Load& p = gLoads["plain"];
    std::printf("\n%d kept-alive clients, inspector on:\n", Clients());
    std::printf("  local service: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %ld failed\n", l.perSecond, l.p50Ms,
                l.p99Ms, l.failures);
    std::printf("  bare server:   %.0f requests/s, p50 %.2f ms, p99 %.2f ms\n", p.perSecond, p.p50Ms, p.p99Ms);
    std::printf("  ratio (service / bare): %.2f of the rate, %.2f times the p99\n", l.perSecond / p.perSecond,
                l.p99Ms / p.p99Ms);
    // Both conditions must hold: 12000 requests/s with a p99 of 11 ms is still "missed".
    std::printf("  goal: at least 10000 requests/s and p99 under 10 ms: %s\n",
                l.perSecond >= 10000 && l.p99Ms < 10 ? "met" : "missed");
  }
  // Deleting runs ~Child, which stops the servers; the static Services holds plain pointers and
  // would not do it at exit.
  delete Started().local;
  delete Started().plain;
  benchmark::Shutdown();
  return 0;
}
