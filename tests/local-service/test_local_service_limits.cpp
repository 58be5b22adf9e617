// The local service as an attacker or a careless client meets it: uploads without credentials,
// connections that never speak, a stop during a slow upload. It holds up: what it spends on a
// caller it does not know stays small, and no idle client holds up anyone else.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/local_service_fixture.h"
#include "support/loopback_socket.h"
#include "support/proc_status.h"

namespace {

using namespace cptest;  // NOLINT: the suite's fixture
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// One upload of `bytes` zeros, produced as curl asks for them (the test holds none of them).
struct Upload {
  std::string path;
  bool waitsForContinue;  // sends "Expect: 100-continue", as curl does for a large body
  std::size_t bytes;
  std::size_t offered = 0;
  long status = 0;
  CURLcode code = CURLE_OK;

  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    Upload& upload = *static_cast<Upload*>(self);
    const std::size_t n = std::min(size * count, upload.bytes - upload.offered);
    std::memset(buffer, 0, n);
    upload.offered += n;
    return n;
  }
  static size_t Ignore(char*, size_t size, size_t count, void*) { return size * count; }
};

TEST(LocalServiceLimits, UploadsWithoutCredentialsCostOnlyTheirHeaders) {
  // The local service is a tool of the build machine; under user-mode emulation the 30 sending
  // threads stall before they send (seen with qemu-ppc), which would measure the emulator.
  if (std::string(CPTEST_EMULATOR).size() > 0) GTEST_SKIP() << "the service's memory is measured on the build machine";
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const long before = StatusKiB(service.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  // 30 uploads of 60 MB at once, to each place that takes a body: without credentials, with a
  // wrong console token, and too large for a login. Half of them do not wait to be let in.
  constexpr std::size_t kBytes = 60u * 1000 * 1000;
  const char* const kPaths[] = {"/cloudprint/submit", "/console/api/jobs", "/accounts/ClientLogin"};
  std::vector<Upload> uploads;
  for (int i = 0; i < 30; ++i) uploads.push_back(Upload{kPaths[i % 3], i % 2 == 0, kBytes});
  // Each sender's own process-wide state must be set up before the threads share it.
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  const std::string wrongCookie = "Cookie: cloudprint_console=" + std::string(64, 'a');
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (Upload& upload : uploads) {
    senders.emplace_back([&service, &upload, &wrongCookie] {
      CURL* curl = curl_easy_init();
      curl_slist* headers = nullptr;
      if (!upload.waitsForContinue) headers = curl_slist_append(headers, "Expect:");
      if (upload.path == "/console/api/jobs") headers = curl_slist_append(headers, wrongCookie.c_str());
      curl_easy_setopt(curl, CURLOPT_URL, service.Url(upload.path).c_str());
      curl_easy_setopt(curl, CURLOPT_CAINFO, service.CaFile().c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.bytes));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, Upload::Read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Upload::Ignore);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
      upload.code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &upload.status);
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  long peak = 0;
  std::thread watcher([&] {
    while (!done) {
      peak = std::max(peak, StatusKiB(service.pid(), "VmRSS"));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  for (std::thread& sender : senders) sender.join();
  done = true;
  watcher.join();
  peak = std::max(peak, StatusKiB(service.pid(), "VmHWM"));

  for (const Upload& upload : uploads) {
    const std::string what = upload.path + (upload.waitsForContinue ? " (waits)" : " (does not wait)");
    EXPECT_LT(upload.offered, kBytes / 2) << what << ": the service read on";
    // A client that waits is answered before it sends; one that does not may find the
    // connection ended before it reads the answer.
    if (upload.waitsForContinue) {
      EXPECT_EQ(upload.status, upload.path == std::string(kPaths[2]) ? 413 : 403) << what;
    } else {
      EXPECT_TRUE(upload.status == 403 || upload.status == 413 || upload.code != CURLE_OK) << what;
    }
  }
  // The service's own memory grew by less than one upload's size.
  EXPECT_LT(peak - before, 32 * 1024) << "KiB more than before the uploads: " << peak - before;
  std::printf("resident memory: %ld KiB before, %ld KiB at most during 30 uploads of 60 MB\n", before, peak);

  Client client(service.CaFile());
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(AccessToken(client, service))).status, 200);
}

// Whether the server ended the connection (end of file or reset) before `deadline`.
bool ClosedBy(int fd, steady_clock::time_point deadline) {
  char buffer[4096];
  while (steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

// The slowest of `count` requests, each from a fresh client with a TLS handshake of its own.
steady_clock::duration SlowestOf(int count, const Service& service) {
  steady_clock::duration slowest{};
  for (int i = 0; i < count; ++i) {
    Client client(service.CaFile());
    const auto start = steady_clock::now();
    const Response reply = client.Get(service.Url("/cloudprint/search"));
    slowest = std::max(slowest, steady_clock::now() - start);
    EXPECT_EQ(reply.status, 403) << curl_easy_strerror(reply.code);
  }
  return slowest;
}

long long Ms(steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<milliseconds>(d).count());
}

TEST(LocalServiceLimits, IdleConnectionsNeitherHoldTheWorkersNorStay) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  // What a request takes here with no one else connected (much more under valgrind).
  const steady_clock::duration alone = SlowestOf(3, service);
  // More than a worker per processor: half never start TLS, half send a ClientHello's first bytes
  // and no more.
  const unsigned idle = std::max(14u, std::thread::hardware_concurrency() + 2);
  std::vector<int> sockets;
  const auto opened = steady_clock::now();
  for (unsigned i = 0; i < idle; ++i) {
    sockets.push_back(ConnectLoopback(service.port(), i % 2 == 0 ? "" : std::string("\x16\x03\x01\x02\x00", 5)));
    ASSERT_GE(sockets.back(), 0);
  }
  std::this_thread::sleep_for(milliseconds(300));

  // Fresh clients are answered as fast as with no one else there: a held worker would make the
  // first of them wait out the idle ones' 5 seconds.
  const steady_clock::duration slowest = SlowestOf(5, service);
  EXPECT_LT(slowest, alone + seconds(2)) << "a request waited for the idle connections";
  std::printf("with %u idle connections open, the slowest of 5 requests took %lld ms (%lld ms alone)\n", idle,
              Ms(slowest), Ms(alone));

  // Each idle connection is dropped once it has said nothing for a few seconds.
  for (const int fd : sockets) {
    EXPECT_TRUE(ClosedBy(fd, opened + seconds(8))) << "an idle connection was kept";
    close(fd);
  }
}

TEST(LocalServiceLimits, StopsWithinSecondsDuringASlowUpload) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  std::string access;
  {
    Client client(service.CaFile());
    access = AccessToken(client, service);
  }
  // A submit that sends a kilobyte a second, of a body it announces as a megabyte.
  struct Slow {
    std::atomic<bool> going{true};
    std::atomic<std::size_t> sent{0};
    static size_t Read(char* buffer, size_t size, size_t count, void* self) {
      Slow& slow = *static_cast<Slow*>(self);
      if (!slow.going) return CURL_READFUNC_ABORT;
      std::this_thread::sleep_for(milliseconds(100));
      const std::size_t n = std::min<std::size_t>(size * count, 100);
      std::memset(buffer, 'A', n);
      slow.sent += n;
      return n;
    }
  } slow;
  long answered = 0;
  std::thread uploader([&] {
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: OAuth " + access).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, service.Url("/cloudprint/submit").c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(1 << 20));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, Slow::Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &slow);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Upload::Ignore);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answered);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  while (slow.sent < 1000) std::this_thread::sleep_for(milliseconds(10));

  const auto start = steady_clock::now();
  const int status = service.Stop(SIGTERM, seconds(20));
  const auto took = steady_clock::now() - start;
  slow.going = false;
  uploader.join();
  EXPECT_EQ(status, 0) << service.Stderr();
  EXPECT_LT(took, seconds(6)) << "the stop waited for the upload";
  EXPECT_NE(answered, 200) << "the upload was not finished, so no job was added";
  EXPECT_NE(service.Stderr().find("stopped"), std::string::npos) << service.Stderr();
  std::printf("stopped %lld ms after SIGTERM during a slow upload\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
}

}  // namespace
