// The kept-alive handle: created once, service hosts looked up once and pinned, reset, freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cloudprint.h"
#include "device_platform.h"
#include "support/endpoints.h"
#include "support/https_server.h"
#include "support/kept_alive_fixture.h"
#include "support/log_capture.h"
#include "support/lookup_double.h"
#include "support/matchers.h"

using cptest::HttpsServer;
using cptest::LoginUrl;
using cptest::Reply;
using cptest::ServiceUrl;
using cptest::WithoutLineNumbers;

namespace {

// Sends requests through the kept-alive call to a local HTTPS server and checks what survives from
// one call to the next. The first request sets up curl, recorded in gblInitCurl, creates the
// handle in ghCurl and looks up the login and service hosts; later requests reuse all of it.
// ORVACurlReset drops the handle alone, while ORVACurlFree also clears gblInitCurl, and the next
// request builds again what is gone. The tests count on starting with no handle and gblInitCurl at
// 0.
class KeepAliveTest : public cptest::FreshKeptAlive<> {
 protected:
  HttpsServer server{cptest::EndpointServerOptions()};
};

TEST_F(KeepAliveTest, FirstCallLooksUpBothServiceHostsOnceAndReusesTheConnection) {
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("search?a=1").c_str(), nullptr, nullptr, 1));
  ASSERT_NE(nullptr, ghCurl);
  void* handle = ghCurl;
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(LoginUrl().c_str(), nullptr, nullptr, 1));
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("fetch?b=2").c_str(), nullptr, nullptr, 0));
  EXPECT_EQ(handle, ghCurl);

  const auto calls = cptest::LookupCalls();
  ASSERT_EQ(2u, calls.size());
  // The login host comes first although the first request went to the service host: the lookups
  // belong to creating the handle, not to the host being called.
  EXPECT_EQ(CPTEST_LOGIN_HOST, calls[0].host);
  EXPECT_EQ(CPTEST_SERVICE_HOST, calls[1].host);
  EXPECT_EQ(ORVA_NET_IPV4, calls[0].families);
  // Both names are only known through the pins; calls to one host share one connection.
  const auto requests = server.Requests();
  ASSERT_EQ(3u, requests.size());
  // The first and third requests go to the service host and share a connection; the login request
  // between them has its own, which makes two in total.
  EXPECT_EQ(requests[0].connection, requests[2].connection);
  EXPECT_EQ(2, server.Connections());
  EXPECT_TRUE(cptest::LogTexts().empty());
}

TEST_F(KeepAliveTest, ResetDropsTheHandleAndTheNextCallLooksUpAgain) {
  ORVACurlReset();  // no handle: nothing happens
  EXPECT_EQ(nullptr, ghCurl);
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("a").c_str(), nullptr, nullptr, 1));
  ORVACurlReset();
  EXPECT_EQ(nullptr, ghCurl);
  EXPECT_EQ(1, gblInitCurl);  // the global state stays until ORVACurlFree
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("b").c_str(), nullptr, nullptr, 1));
  // Two hosts for each of two handles make four lookups. The connection went with the old handle
  // as well, so the second request had to open another.
  EXPECT_EQ(4u, cptest::LookupCalls().size());
  EXPECT_EQ(2, server.Connections());
}

TEST_F(KeepAliveTest, FreeWithoutTransferDoesNothingAndAfterItCurlIsInitialisedAgain) {
  EXPECT_EQ(0, gblInitCurl);
  ORVACurlFree();
  EXPECT_EQ(0, gblInitCurl);
  EXPECT_TRUE(cptest::LogTexts().empty());
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("a").c_str(), nullptr, nullptr, 1));
  EXPECT_EQ(1, gblInitCurl);
  ORVACurlFree();
  EXPECT_EQ(0, gblInitCurl);
  EXPECT_EQ(nullptr, ghCurl);
  // Nothing needs to be called between freeing and the next request, which sets up curl and the
  // handle by itself.
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("b").c_str(), nullptr, nullptr, 1));
  EXPECT_EQ(1, gblInitCurl);
}

TEST_F(KeepAliveTest, EveryAddressFoundIsPinnedSoADownFirstOrLastAddressCostsNothing) {
  // 127.0.0.3 has nothing listening: a connection there is refused at once.
  for (const auto& addresses :
       {std::vector<std::string>{"127.0.0.1", "127.0.0.3"}, std::vector<std::string>{"127.0.0.3", "127.0.0.1"}}) {
    SCOPED_TRACE(addresses[0]);
    // Addresses are looked up only when a handle is created. Without this reset the second round
    // would reuse the first round's pins and never try the other order.
    ORVACurlReset();
    cptest::ScriptLookup({{CPTEST_LOGIN_HOST, {"127.0.0.1"}}, {CPTEST_SERVICE_HOST, addresses}});
    EXPECT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("search").c_str(), nullptr, nullptr, 1));
  }
  EXPECT_EQ(2u, server.Requests().size());
}

TEST_F(KeepAliveTest, HostThatCannotBePinnedCostsOnlyItsOwnEntry) {
  // An empty address list makes the lookup of the login host fail, while the service host is still
  // found.
  cptest::ScriptLookup({{CPTEST_LOGIN_HOST, {}}, {CPTEST_SERVICE_HOST, {"127.0.0.1"}}});
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("search").c_str(), nullptr, nullptr, 1));
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            std::vector<std::string>{"cloud_curl: query IP failed, FQDN=" CPTEST_LOGIN_HOST});
  // Unpinned, the login host is left to libcurl's own resolver, which does not know it.
  EXPECT_EQ(-6, ORVACurlRequstKeepAlive(LoginUrl().c_str(), nullptr, nullptr, 1));
  // The -6 above is libcurl's code 6, host not resolved, with its sign turned. Such a failure does
  // not cost the handle.
  EXPECT_NE(nullptr, ghCurl);
}

TEST_F(KeepAliveTest, HandleWithoutAnyPinStillWorksForHostsLibcurlResolves) {
  cptest::ScriptLookup({{CPTEST_LOGIN_HOST, {}}, {CPTEST_SERVICE_HOST, {}}});
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(server.Url("/o/oauth2/token").c_str(), nullptr, nullptr, 1));
  // One line for each of the two hosts that could not be looked up; the request itself succeeds
  // because its URL names neither.
  EXPECT_EQ(2u, cptest::LogTexts().size());
  EXPECT_EQ(1u, server.Requests().size());
}

TEST_F(KeepAliveTest, AfterAPostTheHandleStaysAPostWithAnEmptyBody) {
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("first").c_str(), nullptr, nullptr, 1));
  // The part after the question mark is sent as the body of a POST and is taken off the request
  // line. The first URL has no such part and goes out as a GET, but only because no POST came
  // before it on this handle.
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("post?x=1").c_str(), nullptr, nullptr, 1));
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("after").c_str(), nullptr, nullptr, 1));
  const auto requests = server.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("GET /cloudprint/first HTTP/1.1", requests[0].requestLine);  // never carried a body
  EXPECT_EQ("POST /cloudprint/post HTTP/1.1", requests[1].requestLine);
  EXPECT_EQ("x=1", requests[1].body);
  EXPECT_EQ("POST /cloudprint/after HTTP/1.1", requests[2].requestLine);
  EXPECT_EQ("0", requests[2].Header("Content-Length"));
  EXPECT_EQ("", requests[2].body);
}

TEST_F(KeepAliveTest, HttpsFlagDoesNotChangeWhatIsSent) {
  // Both URLs are the same, so the last argument, 1 and then 0, is the only difference between the
  // calls.
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("s?a=1").c_str(), nullptr, nullptr, 1));
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("s?a=1").c_str(), nullptr, nullptr, 0));
  const auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ(requests[0].requestLine, requests[1].requestLine);
  EXPECT_EQ(requests[0].headerLines, requests[1].headerLines);
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(KeepAliveTest, FailedTransferLeavesTheHandleForTheNextCall) {
  server.Enqueue(Reply{200, "", {}, std::string(100, 'x'), 0, 5});  // dropped mid-body
  // This is libcurl's code 18 with its sign turned: the connection ended before the announced body
  // was complete.
  EXPECT_EQ(-18, ORVACurlRequstKeepAlive(ServiceUrl("drop").c_str(), nullptr, nullptr, 1));
  void* handle = ghCurl;
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("again").c_str(), nullptr, nullptr, 1));
  // The same pointer shows that the handle recovered without a reset or a new creation.
  EXPECT_EQ(handle, ghCurl);
}

TEST_F(KeepAliveTest, DownloadOverTheKeptHandle) {
  // The slash matters: the expected path below is this text with the file name put directly after
  // it.
  const std::string folder = std::string(CPTEST_DIR) + "/";
  server.Enqueue(Reply{200, "", {}, "%PDF-1.4 job"});
  ASSERT_EQ(0, ORVACurlRequstKeepAlive(ServiceUrl("download/7").c_str(), nullptr, folder.c_str(), 1));
  char path[128];
  ASSERT_EQ(0, ORVACurlGetDownloadFilePath(path, sizeof path));
  // The file name carries the process id, so the expected prefix has to be built at run time.
  EXPECT_EQ(0u, std::string(path).find(folder + "cloud_print_" + std::to_string(getpid()) + "."));
  ORVACurlCleanTmpFile();
  EXPECT_EQ(-1, access(path, F_OK));
}

}  // namespace
