// The local service against floods from clients without credentials: bodies that expand, heads
// that never end, connections by the hundred that say nothing or say it a byte at a time, and
// delayed calls whose clients gave up. What it spends on them stays small, and a legitimate
// client (or the console) is still answered at once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

long long FileBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

long long Ms(steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<milliseconds>(d).count());
}

// `bytes` zeros, gzip-compressed: some 60 KB for 60 MiB.
std::string GzipOfZeros(std::size_t bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::size_t done = 0; done < bytes; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = done + zeros.size() >= bytes ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

struct Produced {
  std::size_t left;
  std::string chunk;
  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    Produced& p = *static_cast<Produced*>(self);
    const std::size_t n = std::min({size * count, p.left, p.chunk.size()});
    std::memcpy(buffer, p.chunk.data(), n);
    p.left -= n;
    return n;
  }
};

// Requests without credentials that used to be kept or expanded whole: each is refused on its
// head, and the service's memory and its database stay as they were.
TEST(LocalServiceFloods, BodiesAndHeadsWithoutCredentialsAreRefusedBeforeTheyCost) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  const std::string db = service.State() + "/state.db";
  const std::string bomb = GzipOfZeros(std::size_t{60} << 20);
  ASSERT_LT(bomb.size(), 100u * 1024);
  std::vector<std::string> manyHeaders;
  for (int i = 0; i < 2000; ++i) manyHeaders.push_back("X-Flood-" + std::to_string(i) + ": " + std::string(1000, 'h'));
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    const std::string* body;  // sent as it is
    std::size_t produced;     // else this many bytes, produced as curl asks, in chunks
    const char* producedChunk;
    long status;
  };
  const std::string longPath = "/cloudprint/search?q=" + std::string(200 * 1024, 'q');
  const Case kCases[] = {
      {"gzip bomb", "/cloudprint/search", {"Content-Encoding: gzip", "Expect:"}, &bomb, 0, "", 415},
      {"gzip bomb to the login", "/accounts/ClientLogin", {"Content-Encoding: gzip", "Expect:"}, &bomb, 0, "", 415},
      {"gzip bomb to the console", "/console/api/scenarios", {"Content-Encoding: gzip", "Expect:"}, &bomb, 0, "", 415},
      {"2000 headers of 1000 bytes", "/cloudprint/search", manyHeaders, nullptr, 0, "", 431},
      {"a request line of 200 KiB", longPath, {}, nullptr, 0, "", 414},
      {"chunked multipart with no parts",
       "/accounts/ClientLogin",
       {"Content-Type: multipart/form-data; boundary=x", "Transfer-Encoding: chunked", "Expect:"},
       nullptr,
       std::size_t{64} << 20,
       "--x\r\nContent-Disposition: form-data; name=\"a\"",
       411},
      {"an impossible length",
       "/accounts/ClientLogin",
       {"Content-Length: 18446744073709551615", "Expect:"},
       nullptr,
       0,
       "",
       400},
  };
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const long before = StatusKiB(service.pid(), "VmRSS");
    const long long dbBefore = FileBytes(db);
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const std::string& h : c.headers) headers = curl_slist_append(headers, h.c_str());
    Produced produced{c.produced, std::string(c.producedChunk) + std::string(4096, 'z')};
    curl_easy_setopt(curl, CURLOPT_URL, service.Url(c.path).c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, service.CaFile().c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
    if (c.body != nullptr) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, c.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body->size()));
    } else if (c.produced > 0) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, Produced::Read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &produced);
    } else if (c.path.rfind("/accounts", 0) == 0) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A client that sends on after its answer may see the connection end instead.
    EXPECT_TRUE(status == c.status || (status == 0 && code != CURLE_OK)) << status << " " << curl_easy_strerror(code);
    if (c.produced > 0) {
      EXPECT_GT(produced.left, c.produced / 2) << "the service read on";
    }
    const long peak = StatusKiB(service.pid(), "VmHWM");
    EXPECT_LT(peak - before, 16 * 1024) << "KiB more at most than before";
    // The inspector's rows are in once it is read.
    Client console(service.CaFile());
    EXPECT_EQ(console.Get(service.Url("/console/api/requests"), ConsoleCookie(ConsoleToken(service))).status, 200);
    EXPECT_LT(FileBytes(db) - dbBefore, 256 * 1024) << "bytes more in state.db";
    std::printf("%s: answered %ld; resident memory at most %ld KiB (%ld before)\n", c.name, status, peak, before);
  }
  Client client(service.CaFile());
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", OAuthHeaders(AccessToken(client, service))).status, 200);
}

// A TLS session on `fd` whose reads give up after `timeoutSeconds`; the handshake is the caller's.
SSL* TlsSession(SSL_CTX* ctx, int fd, long timeoutSeconds) {
  timeval tv{timeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  return ssl;
}

// Hostile connections of four kinds at once, more of each than the service has workers: some
// never start TLS, some finish the handshake and say nothing, some send a head a byte a second,
// some send a whole head and then its body a byte a second.
// A legitimate client is answered as if they were not there, and the silent ones are dropped
// within seconds.
TEST(LocalServiceFloods, HostileConnectionsShutNoOneOut) {
  // Writes to connections the service dropped fail; they must not end the test.
  signal(SIGPIPE, SIG_IGN);
  const char* given = std::getenv("LSVC_FLOOD_CONNECTIONS");  // to measure with more by hand
  const int perKind = given != nullptr ? std::atoi(given) : 300;
  Service service;
  // Idle kept-alive connections stay open as long as at the front ends of real services.
  ASSERT_TRUE(service.Start({"--idle-timeout", "60"})) << service.Stderr();
  Client client(service.CaFile());
  const std::vector<std::string> auth = OAuthHeaders(AccessToken(client, service));
  Client alone(service.CaFile());
  const auto aloneStart = steady_clock::now();
  ASSERT_EQ(alone.Post(service.Url("/cloudprint/search"), "", auth).status, 200);
  const auto aloneTook = steady_clock::now() - aloneStart;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  struct Hostile {
    int fd;
    SSL* ssl;
  };
  std::vector<Hostile> silent, quiet, drips, bodies;
  const auto opened = steady_clock::now();
  for (int i = 0; i < perKind; ++i) {
    const int fd = ConnectLoopback(service.port());
    ASSERT_GE(fd, 0);
    silent.push_back({fd, nullptr});
  }
  for (std::vector<Hostile>* kind : {&quiet, &drips, &bodies}) {
    for (int i = 0; i < perKind; ++i) {
      const int fd = ConnectLoopback(service.port());
      ASSERT_GE(fd, 0);
      // A handshake that waits for a worker is given 5 seconds.
      SSL* ssl = TlsSession(ctx, fd, 5);
      kind->push_back({fd, ssl});
      ASSERT_EQ(SSL_connect(ssl), 1) << "handshake " << kind->size() << " found no worker";
    }
  }
  const std::string bodyHead =
      "POST /cloudprint/search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 1000\r\n\r\n";
  for (const Hostile& h : bodies) SSL_write(h.ssl, bodyHead.data(), static_cast<int>(bodyHead.size()));
  const auto allOpen = steady_clock::now();
  std::atomic<bool> dripping{true};
  std::thread dripper([&] {
    const std::string head = "GET /cloudprint/search HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t at = 0; dripping; ++at) {
      for (const Hostile& h : drips) SSL_write(h.ssl, head.data() + at % head.size(), 1);
      for (const Hostile& h : bodies) SSL_write(h.ssl, "q", 1);
      for (int i = 0; i < 10 && dripping; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });

  Client fresh(service.CaFile());
  const auto start = steady_clock::now();
  const Response reply = fresh.Post(service.Url("/cloudprint/search"), "", auth);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(reply.status, 200) << curl_easy_strerror(reply.code);
  const auto keptStart = steady_clock::now();
  EXPECT_EQ(client.Post(service.Url("/cloudprint/search"), "", auth).status, 200);
  const auto keptTook = steady_clock::now() - keptStart;
  std::printf(
      "with %d hostile connections of each of 4 kinds (opened in %lld ms): a new client answered in %lld ms, a "
      "kept-alive one in %lld ms (%lld ms with no one else there)\n",
      perKind, Ms(allOpen - opened), Ms(took), Ms(keptTook), Ms(aloneTook));
  // The goal is 100 ms; a loaded build machine is given more, a held worker takes 5 s or more.
  EXPECT_LT(took, aloneTook + seconds(1));
  EXPECT_LT(keptTook, seconds(1));

  // Each kind is dropped once it has not sent a whole head, or the start of its body, within
  // seconds of its start.
  std::size_t open = 0;
  const auto deadline = allOpen + seconds(7);
  for (const std::vector<Hostile>* kind : {&silent, &quiet, &drips, &bodies}) {
    for (const Hostile& h : *kind) {
      char byte;
      bool closed = false;
      while (!closed && steady_clock::now() < deadline) {
        timeval tv{0, 200 * 1000};
        setsockopt(h.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const ssize_t n = recv(h.fd, &byte, 1, MSG_PEEK);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || (n > 0 && h.ssl == nullptr);
        if (n > 0 && h.ssl != nullptr) closed = SSL_read(h.ssl, &byte, 1) <= 0;
      }
      if (!closed) ++open;
    }
  }
  dripping = false;
  dripper.join();
  EXPECT_EQ(open, 0u) << "connections still open 7 s after the last of them started";
  for (std::vector<Hostile>* kind : {&silent, &quiet, &drips, &bodies}) {
    for (const Hostile& h : *kind) {
      if (h.ssl != nullptr) SSL_free(h.ssl);
      close(h.fd);
    }
  }
  SSL_CTX_free(ctx);
}

// A delay of an hour armed on search, and 300 clients that give up after a second: their waits
// end with them, and the console still answers and disarms it.
TEST(LocalServiceFloods, DelayedCallsOfDepartedClientsLockNoOneOut) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::vector<std::string> auth = OAuthHeaders(AccessToken(client, service));
  const std::vector<std::string> cookie = ConsoleCookie(ConsoleToken(service));
  const Response armed =
      client.Post(service.Url("/console/api/scenarios"), "kind=delay&call=search&seconds=3600&count=1000", cookie);
  ASSERT_EQ(armed.status, 200) << armed.body;
  std::vector<std::thread> impatient;
  for (int i = 0; i < 300; ++i) {
    impatient.emplace_back([&] {
      CURL* curl = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, auth[0].c_str());
      curl_easy_setopt(curl, CURLOPT_URL, service.Url("/cloudprint/search").c_str());
      curl_easy_setopt(curl, CURLOPT_CAINFO, service.CaFile().c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
      curl_easy_setopt(
          curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
      curl_easy_perform(curl);
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    });
  }
  for (std::thread& t : impatient) t.join();
  // Those that waited end their waits as their clients leave, each with a line in the log.
  const auto count = [&service] {
    const std::string log = service.Stderr();
    std::size_t n = 0;
    for (std::size_t at = log.find("client left"); at != std::string::npos; at = log.find("client left", at + 1)) ++n;
    return n;
  };
  const auto waitEnd = steady_clock::now() + seconds(10);
  while (count() < 10 && steady_clock::now() < waitEnd) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GE(count(), 10u) << "the delayed calls still wait for their departed clients";
  Client console(service.CaFile());
  const auto start = steady_clock::now();
  const Response state = console.Get(service.Url("/console/api/state"), cookie);
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(state.status, 200) << curl_easy_strerror(state.code);
  std::printf("after 300 delayed calls whose clients left, the console answered in %lld ms\n", Ms(took));
  EXPECT_LT(took, seconds(3));
  EXPECT_EQ(console.Delete(service.Url("/console/api/scenarios/1"), cookie).status, 200);
  // A bogus token spends no firing of what is armed.
  EXPECT_EQ(console.Post(service.Url("/console/api/scenarios"), "kind=expire-tokens&call=fetch", cookie).status, 200);
  EXPECT_EQ(console.Post(service.Url("/cloudprint/fetch"), "printerid=oauth-1", OAuthHeaders("bogus")).status, 403);
  EXPECT_EQ(console.Post(service.Url("/cloudprint/fetch"), "printerid=oauth-1", auth).status, 403)
      << "the firing was spent on the bogus token";
}

}  // namespace

namespace {

// A POST without Content-Length (nor chunks) has an empty body: it is answered at once, not once
// the client closes or the read times out, and the connection serves the next request.
TEST(LocalServiceFloods, APostWithoutALengthIsAnEmptyBody) {
  Service service;
  ASSERT_TRUE(service.Start()) << service.Stderr();
  Client client(service.CaFile());
  const std::string access = AccessToken(client, service);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  const int fd = ConnectLoopback(service.port());
  ASSERT_GE(fd, 0);
  SSL* ssl = TlsSession(ctx, fd, 2);
  ASSERT_EQ(SSL_connect(ssl), 1);
  for (const char* path : {"/cloudprint/search", "/cloudprint/fetch?printerid=oauth-1"}) {
    const std::string request =
        std::string("POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: OAuth " + access + "\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
    // The whole answer: its head, then as many bytes as its Content-Length says.
    std::string answer;
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    while (end == std::string::npos || answer.size() < end + 4 + length) {
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      ASSERT_GT(n, 0) << path << ": no whole answer within 2 s: " << answer;
      answer.append(buffer, static_cast<std::size_t>(n));
      end = answer.find("\r\n\r\n");
      const std::size_t at = answer.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(answer.substr(at + 16));
    }
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << path << "\n" << answer;
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

}  // namespace
