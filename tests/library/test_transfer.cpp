// One transfer into files: what goes on the wire, which files it leaves, what it returns.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/test_env.h"

using cptest::HttpsServer;
using cptest::Reply;
using cptest::WithoutLineNumbers;

namespace {

// Drives ORVACurlHttps and ORVACurlHttp against local servers and compares three things: the
// requests the server recorded, the files on disk, and the return value with the log. The expected
// file names are built here from the same formats and process id as the library's, and checked
// against gszCurlHeader and gszCurlBody. These buffers and the download counter gnCount are shared
// by the whole process, so tests read the counter at run time and the fixture removes leftover
// files around each test.
std::string Pid() { return std::to_string(getpid()); }
// The library's response file names for this process, from the build's settings.
std::string HeaderFile() {
  // The process id goes through the format as unsigned, hence the cast at the call.
  char path[256];
  std::snprintf(path, sizeof path, CPTEST_HEADER_FILE_FORMAT, static_cast<unsigned>(getpid()));
  return path;
}
std::string BodyFile() {
  char path[256];
  std::snprintf(path, sizeof path, CPTEST_BODY_FILE_FORMAT, static_cast<unsigned>(getpid()));
  return path;
}

// Fixture that starts each test without response files. Some tests put a link or a FIFO at these
// names, and creating one fails if the name is taken.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cptest::ClearLog();
    unlink(HeaderFile().c_str());
    unlink(BodyFile().c_str());
  }
  void TearDown() override {
    // The library's cleanup comes first, then the fixed names are removed as well, because a test
    // may have overwritten the buffers: one leaves "untouched" in gszCurlHeader.
    ORVACurlCleanTmpFile();
    unlink(HeaderFile().c_str());
    unlink(BodyFile().c_str());
  }
  // Our own request header lines: those the table put there, not libcurl's.
  static std::vector<std::string> CustomLines(const cptest::Request& request) {
    std::vector<std::string> lines;
    for (const auto& line : request.headerLines) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test.
      if (line.rfind("X-", 0) == 0 || line.rfind("Authorization", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  HttpsServer server;
};

TEST_F(TransferTest, QueryPartBecomesTheFormBodyAndTheRestTheUrl) {
  struct Case {
    const char* suffix;
    const char* method;
    const char* target;
    const char* body;
    const char* contentLength;  // nullptr: no such header
  };
  // In "/two?a=1?b=2" the first "?" ends the URL and the remaining "a=1?b=2", second "?" included,
  // is the 7-byte body.
  const Case cases[] = {
      {"/plain", "GET", "/plain", "", nullptr},  // no "?": no body, a GET
      {"/empty?", "POST", "/empty", "", "0"},    // ends in "?": an empty POST
      {"/form?a=1&b=2", "POST", "/form", "a=1&b=2", "7"},
      {"/two?a=1?b=2", "POST", "/two", "a=1?b=2", "7"},  // split at the first "?" only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    ASSERT_EQ(0, ORVACurlHttps(server.Url(c.suffix).c_str(), nullptr, nullptr, nullptr));
    // The server keeps the requests of earlier cases too, so the newest one is at the back.
    const auto request = server.Requests().back();
    EXPECT_EQ(std::string(c.method) + " " + c.target + " HTTP/1.1", request.requestLine);
    EXPECT_EQ(c.body, request.body);
    // Presence is checked apart from the value, since an empty POST sends a length of "0" while a
    // GET sends no such header.
    EXPECT_EQ(c.contentLength != nullptr, request.HasHeader("Content-Length"));
    if (c.contentLength != nullptr) {
      EXPECT_EQ(c.contentLength, request.Header("Content-Length"));
      EXPECT_EQ("application/x-www-form-urlencoded", request.Header("Content-Type"));
    }
  }
}

TEST_F(TransferTest, HeaderTableBecomesHeaderLinesInTableOrder) {
  const std::string longValue(3000, 'v');
  // A null value skips just its own slot, so X-Long after it is still sent; a null name ends the
  // table.
  const ParamPair headers[] = {{"X-CloudPrint-Proxy", "Orvanta"},
                               {"Authorization", "GoogleLogin auth=abc"},
                               {"X-Unset", nullptr},  // a slot not filled yet sends no line
                               {"X-Long", longValue.c_str()},
                               {nullptr, nullptr}};
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/h?x=1").c_str(), headers, nullptr, nullptr));
  const auto lines = CustomLines(server.Requests().back());
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("X-CloudPrint-Proxy: Orvanta", lines[0]);
  EXPECT_EQ("Authorization: GoogleLogin auth=abc", lines[1]);
  EXPECT_EQ(2047u, lines[2].size());  // cut to the line buffer
  // The name, colon and space of "X-Long: " take 8 of the 2047 characters, so 2039 of the 3000 v's
  // arrive.
  EXPECT_EQ("X-Long: " + longValue.substr(0, 2047 - 8), lines[2]);
}

TEST_F(TransferTest, NullTableAndEmptyTableSendNoHeaderLines) {
  const ParamPair some[] = {{"X-First", "1"}, {nullptr, nullptr}};
  // The null name ends the table at once, even though a value stands beside it.
  const ParamPair empty[] = {{nullptr, "ignored"}};
  // A handle passed in stays the caller's: the transfers reuse it and this test has to clean it
  // up.
  CURL* handle = curl_easy_init();
  // A list set by one transfer must not come back on a later one over the same handle.
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/a").c_str(), some, nullptr, handle));
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/b").c_str(), nullptr, nullptr, handle));
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/c").c_str(), empty, nullptr, handle));
  curl_easy_cleanup(handle);
  const auto requests = server.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(std::vector<std::string>{"X-First: 1"}, CustomLines(requests[0]));
  EXPECT_TRUE(CustomLines(requests[1]).empty());
  EXPECT_TRUE(CustomLines(requests[2]).empty());
}

TEST_F(TransferTest, ResponseLandsInPrivateHeaderAndBodyFiles) {
  server.Enqueue(Reply{200, "", {{"X-Reply", "yes"}}, "{\"success\": true}\n"});
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/r?q=1").c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ(HeaderFile(), gszCurlHeader);
  EXPECT_EQ(BodyFile(), gszCurlBody);
  EXPECT_EQ(0600, cptest::FileMode(HeaderFile()));
  EXPECT_EQ(0600, cptest::FileMode(BodyFile()));
  const std::string headers = cptest::ReadFile(HeaderFile());
  // Position 0 means the file opens with the status line, so nothing from an earlier reply stands
  // before it.
  EXPECT_EQ(0u, headers.find("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(std::string::npos, headers.find("\r\nX-Reply: yes\r\n"));
  EXPECT_EQ("{\"success\": true}\n", cptest::ReadFile(BodyFile()));
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(TransferTest, EachTransferEmptiesTheFilesOfThePreviousOne) {
  // The first body is the longer one on purpose: if the file were only overwritten, 4995 a's would
  // follow "short".
  server.Enqueue(Reply{200, "", {}, std::string(5000, 'a')});
  server.Enqueue(Reply{200, "", {}, "short"});
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/1").c_str(), nullptr, nullptr, nullptr));
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/2").c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ("short", cptest::ReadFile(BodyFile()));
}

TEST_F(TransferTest, DownloadsAreNumberedAndTheDirectoryIsUsedAsGiven) {
  cptest::TempDir dir;
  // The body repeats the request target, so each download can be told from the other by its
  // content.
  server.SetHandler([](const cptest::Request& r) { return Reply{200, "", {}, "%PDF-" + r.target}; });
  // Earlier tests in the process may have moved the counter, so names are worked out from its
  // present value. With process id 42 and counter 5 the first two files end in
  // "cloud_print_42.5.pdf" and "cloud_print_42.6.pdf".
  const int first = gnCount;
  const std::string withSlash = dir.path() + "/";
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/job1").c_str(), nullptr, withSlash.c_str(), nullptr));
  const std::string name1 = withSlash + "cloud_print_" + Pid() + "." + std::to_string(first) + ".pdf";
  EXPECT_EQ(name1, gszCurlBody);
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/job2").c_str(), nullptr, withSlash.c_str(), nullptr));
  const std::string name2 = withSlash + "cloud_print_" + Pid() + "." + std::to_string(first + 1) + ".pdf";
  EXPECT_EQ(name2, gszCurlBody);
  EXPECT_EQ(first + 2, gnCount);
  EXPECT_EQ("%PDF-/job1", cptest::ReadFile(name1));
  EXPECT_EQ("%PDF-/job2", cptest::ReadFile(name2));

  // Without the final "/" the name is glued on: the file lands beside the folder.
  const std::string glued = dir.File("jobs");
  // The given "jobs" becomes the start of the file name, as in "jobscloud_print_42.7.pdf", so a
  // caller who means a folder has to end it with "/".
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/job3").c_str(), nullptr, glued.c_str(), nullptr));
  EXPECT_EQ(glued + "cloud_print_" + Pid() + "." + std::to_string(first + 2) + ".pdf", gszCurlBody);
  EXPECT_TRUE(cptest::FileExists(gszCurlBody));

  // An empty folder string is an ordinary transfer into the body file and uses no number.
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/plain").c_str(), nullptr, "", nullptr));
  EXPECT_EQ(BodyFile(), gszCurlBody);
  // Three downloads moved the counter by three; the ordinary transfer left it alone.
  EXPECT_EQ(first + 3, gnCount);
}

TEST_F(TransferTest, DownloadIntoMissingFolderFailsButUsesUpItsNumber) {
  const int before = gnCount;
  EXPECT_EQ(-1, ORVACurlHttps(server.Url("/job").c_str(), nullptr, "/nonexistent-folder/", nullptr));
  // The number is taken before the file is opened, so a failed open leaves a gap in the numbering
  // and a later download does not reuse it.
  EXPECT_EQ(before + 1, gnCount);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            (std::vector<std::string>{"cloud_curl: fopen failed (No such file or directory)",
                                      "cloud_curl: prepare body failed"}));
  // The files are prepared before the request is sent, so a job that cannot be stored is never
  // asked for.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TransferTest, PlantedLinkAtHeaderFileIsNotFollowed) {
  cptest::TempDir dir;
  const std::string victim = dir.File("victim");
  cptest::WriteFile(victim, "precious");
  // A previous transfer leaves its body file name behind.
  ASSERT_EQ(0, ORVACurlHttps(server.Url("/before").c_str(), nullptr, nullptr, nullptr));
  // The real header file of the first transfer has to go, or symlink would fail because the name
  // exists.
  unlink(HeaderFile().c_str());
  ASSERT_EQ(0, symlink(victim.c_str(), HeaderFile().c_str()));
  // A marker value, to show below whether the failing transfer touched the body name.
  strcpy(gszCurlBody, "/tmp/previous-body");
  cptest::ClearLog();

  EXPECT_EQ(-1, ORVACurlHttps(server.Url("/after").c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ("precious", cptest::ReadFile(victim));
  // The header name is set before its file is opened and the body name only later, so a failure at
  // the header leaves the new header name beside the old body name.
  EXPECT_EQ(HeaderFile(), gszCurlHeader);
  EXPECT_STREQ("/tmp/previous-body", gszCurlBody);
  const auto lines = cptest::LogLines();
  // The size has to be certain before lines[0] is read.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(LOG_ERR, lines[0].priority);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            (std::vector<std::string>{"cloud_curl: fopen failed (Too many levels of symbolic links)",
                                      "cloud_curl: prepare header failed"}));
  // The one request is "/before"; the refused transfer sent nothing.
  EXPECT_EQ(1u, server.Requests().size());
  unlink(HeaderFile().c_str());
}

TEST_F(TransferTest, BodyFileThatIsNotARegularFileIsRefused) {
  // Opening a FIFO for writing normally waits for a reader, so a transfer that did not refuse it
  // could hang the test.
  ASSERT_EQ(0, mkfifo(BodyFile().c_str(), 0600));
  EXPECT_EQ(-1, ORVACurlHttps(server.Url("/x").c_str(), nullptr, nullptr, nullptr));
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            (std::vector<std::string>{"cloud_curl: fopen failed (Operation not permitted)",
                                      "cloud_curl: prepare body failed"}));
  EXPECT_TRUE(server.Requests().empty());
  unlink(BodyFile().c_str());
}

TEST_F(TransferTest, BodyFileOfAnotherUserIsRefusedAndLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  cptest::WriteFile(BodyFile(), "not ours");
  ASSERT_EQ(0, chown(BodyFile().c_str(), 65534, 65534));
  EXPECT_EQ(-1, ORVACurlHttps(server.Url("/x").c_str(), nullptr, nullptr, nullptr));
  // The content shows that the owner is checked before the file is emptied.
  EXPECT_EQ("not ours", cptest::ReadFile(BodyFile()));
  EXPECT_TRUE(cptest::LogContains("fopen failed (Operation not permitted)"));
  unlink(BodyFile().c_str());
}

TEST_F(TransferTest, NonOkStatusIsLoggedAndStillCompletes) {
  struct Case {
    int status;
    const char* body;
  };
  for (const Case c : {Case{404, "missing"}, Case{500, "{\"success\":false}"}, Case{302, "moved"}}) {
    SCOPED_TRACE(c.status);
    cptest::ClearLog();
    Reply reply{c.status, "", {}, c.body};
    // The target is on the same server, so a followed redirect would show up as a fourth request
    // in the count below.
    if (c.status == 302) reply.headers = {{"Location", server.Url("/elsewhere")}};
    server.Enqueue(reply);
    // An HTTP error still returns 0: the status reaches the log and the header file, not the
    // return value.
    EXPECT_EQ(0, ORVACurlHttps(server.Url("/s").c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
              std::vector<std::string>{"cloud_curl: curl reponse status code=" + std::to_string(c.status)});
    EXPECT_EQ(c.body, cptest::ReadFile(BodyFile()));
  }
  EXPECT_EQ(3u, server.Requests().size());  // the redirect was not followed
}

// Finds a loopback port where a connection is refused. The zeroed port in the address lets the
// kernel pick a free one, getsockname reads which one it was, and closing the socket gives it up
// again.
int RefusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);  // nothing listens there any more
  // The kernel stores the port in network byte order, while the URL needs the plain number.
  return ntohs(address.sin_port);
}

TEST_F(TransferTest, FailedTransfersReturnNegatedCurlCodesAndLogNothing) {
  // This second server differs in its certificate alone, which the library has to reject during
  // the TLS handshake.
  HttpsServer::Options untrustedOptions;
  untrustedOptions.cert = HttpsServer::Cert::kUntrusted;
  HttpsServer untrusted(untrustedOptions);
  struct Case {
    std::string url;
    int result;
  };
  // A libcurl error n comes back as -n. Unsupported protocol therefore gives -1, the same value as
  // a refused parameter or a file that could not be prepared; those two write to the log, this one
  // does not.
  const Case cases[] = {
      {"https://host.that-does-not-resolve.invalid/x", -CURLE_COULDNT_RESOLVE_HOST},
      {"https://127.0.0.1:" + std::to_string(RefusedPort()) + "/x", -CURLE_COULDNT_CONNECT},
      {untrusted.Url("/x"), -CURLE_PEER_FAILED_VERIFICATION},
      {"nosuchscheme://127.0.0.1/x", -1},  // unsupported protocol is code 1
  };
  CURL* handle = curl_easy_init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    cptest::ClearLog();
    EXPECT_EQ(c.result, ORVACurlHttps(c.url.c_str(), nullptr, nullptr, handle));
    EXPECT_TRUE(cptest::LogTexts().empty());
    // The same URL without a handle has to give the same result, so the error code does not depend
    // on who owns the handle.
    EXPECT_EQ(c.result, ORVACurlHttps(c.url.c_str(), nullptr, nullptr, nullptr));
  }
  // The caller's handle outlives every failure and still works.
  EXPECT_EQ(0, ORVACurlHttps(server.Url("/ok").c_str(), nullptr, nullptr, handle));
  curl_easy_cleanup(handle);
}

TEST_F(TransferTest, ConnectionDroppedMidBodyLeavesThePartialBody) {
  server.Enqueue(Reply{200, "", {}, std::string(1000, 'x'), 0, 10});
  EXPECT_EQ(-CURLE_PARTIAL_FILE, ORVACurlHttps(server.Url("/dropped").c_str(), nullptr, nullptr, nullptr));
  // The 10 bytes that arrived stay in the file, so a caller has to go by the return value and not
  // by the file having content.
  EXPECT_EQ(std::string(10, 'x'), cptest::ReadFile(BodyFile()));
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(TransferTest, NullUrlIsRefusedBeforeAnythingHappens) {
  // A marker: the URL is checked before the library writes any file name into its buffers.
  strcpy(gszCurlHeader, "untouched");
  EXPECT_EQ(-1, ORVACurlHttps(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, ORVACurlHttp(nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ("untouched", gszCurlHeader);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            (std::vector<std::string>{"cloud_curl: Bad parameter", "cloud_curl: Bad parameter"}));
}

TEST_F(TransferTest, PlainHttpGoesThroughEitherEntryPointAlike) {
  HttpsServer::Options plainOptions;
  plainOptions.tls = false;
  HttpsServer plain(plainOptions);
  ASSERT_EQ(0, ORVACurlHttp(plain.Url("/p?a=1").c_str(), nullptr, nullptr, nullptr));
  // The scheme in the URL decides whether TLS is used, not the function's name: this entry point
  // is given an http URL as well.
  ASSERT_EQ(0, ORVACurlHttps(plain.Url("/p?a=1").c_str(), nullptr, nullptr, nullptr));
  const auto requests = plain.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(requests[0].requestLine, requests[1].requestLine);
  // Both requests go to the same server and port, so even the Host line has to match.
  EXPECT_EQ(requests[0].headerLines, requests[1].headerLines);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

}  // namespace

namespace {

// A reply whose header never ended (no empty line before the connection did) did not complete,
// for a body file and for a download alike; a body cut short of its stated length stays libcurl's
// partial transfer, and a reply whose header ended stays a success even when the server then ends
// the connection without close_notify.
TEST_F(TransferTest, ReplyCutInsideItsHeaderIsAFailedTransferLikeACutBody) {
  struct Case {
    const char* name;
    const char* raw;  // every byte the server sends before it ends the connection
    int result;
    const char* body;  // what the body or download file then holds
  };
  // The interim case ends the header of the 100 reply with an empty line, which must not count for
  // the 200 reply after it. "%PDF" is 4 bytes: short of a stated 10, whole for a stated 4. With no
  // stated length the end of the connection ends the body, so all 8 bytes of "%PDF-1.4" count as
  // complete.
  const Case cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n", -CURLE_PARTIAL_FILE, ""},
      {"header lines, no end", "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n", -CURLE_PARTIAL_FILE, ""},
      {"cut inside a header line", "HTTP/1.1 200 OK\r\nContent-Ty", -CURLE_PARTIAL_FILE, ""},
      {"a final reply cut after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
       -CURLE_PARTIAL_FILE, ""},
      {"body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n%PDF", -CURLE_PARTIAL_FILE, "%PDF"},
      {"whole body", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n%PDF", 0, "%PDF"},
      {"body up to the end of the connection", "HTTP/1.1 200 OK\r\n\r\n%PDF-1.4", 0, "%PDF-1.4"},
      {"ended header, no body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
  };
  cptest::TempDir downloads;
  const std::string folder = downloads.path() + "/";
  for (const auto& c : cases) {
    // Each of the 8 cases runs once into the body file and once as a download, 16 transfers in
    // all.
    for (const bool download : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (download ? ", download" : ", body file"));
      cptest::ClearLog();
      Reply reply;
      reply.raw = c.raw;
      server.Enqueue(reply);
      EXPECT_EQ(c.result,
                ORVACurlHttps(server.Url("/job").c_str(), nullptr, download ? folder.c_str() : nullptr, nullptr));
      char path[128];
      // The path can be asked for after a failed transfer too, and names the file that holds
      // whatever arrived.
      ASSERT_EQ(0, ORVACurlGetDownloadFilePath(path, sizeof path));
      // A download path begins with the folder, position 0; the body file's path does not contain
      // it at all.
      EXPECT_EQ(download ? 0u : std::string::npos, std::string(path).find(folder));
      EXPECT_EQ(c.body, cptest::ReadFile(path));
      // A cut reply is reported by the return value alone, with no line in the log.
      EXPECT_TRUE(cptest::LogTexts().empty());
    }
  }
}

}  // namespace
