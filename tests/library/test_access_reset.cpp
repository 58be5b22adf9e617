// Keeping access for either kind of account, resetting, and switching accounts in between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client_fixture.h"

using namespace client_test;
using cptest::Reply;

namespace {

const ParamPair kNoParams[] = {{nullptr, nullptr}};

class AccessResetTest : public ClientTest {
 protected:
  // A service call with the current table; returns the Authorization line it carried.
  std::string ServiceCallAuthorization() {
    server.Enqueue(Reply{});
    EXPECT_EQ(0, ORVAGoogleCloudRequest(ServiceUrl("fetch").c_str(), kNoParams, gParamGCPHeader));
    const auto request = server.Requests().back();
    return request.HasHeader("Authorization") ? request.Header("Authorization") : "(none)";
  }
  Reply LoginReply(const std::string& token) { return Reply{200, "", {}, "SID=s\nLSID=l\nAuth=" + token + "\n"}; }
  Reply TokenReply(const std::string& token) {
    return Reply{200, "", {}, R"({"access_token": ")" + token + R"(", "expires_in": 3600})"};
  }
};

TEST_F(AccessResetTest, PasswordAccountSignsInOnlyWhenAsked) {
  DecidePasswordAccount();
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(0));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(cptest::LogTexts().empty());

  server.Enqueue(LoginReply("pw-tok"));
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  ASSERT_EQ(1u, server.Requests().size());
  EXPECT_EQ("/accounts/ClientLogin", server.Requests()[0].target);
  EXPECT_EQ("GoogleLogin auth=pw-tok", ServiceCallAuthorization());
  KeepOutOfLog("pw-tok");
}

TEST_F(AccessResetTest, BeforeAnyDecisionTheRegisteredAccountSignsInWithItsPassword) {
  cptest::WriteAccount(kEmail, kPassword, "");
  server.Enqueue(LoginReply("t"));
  EXPECT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  EXPECT_NE(std::string::npos, server.Requests()[0].body.find("&Passwd=" + kEscapedPassword + "&"));
}

TEST_F(AccessResetTest, FailedLoginIsReportedByBothLayers) {
  DecidePasswordAccount();
  server.Enqueue(Reply{403, "", {}, "Error=WrongPassword\n"});
  EXPECT_EQ(-1, ORVAGoogleCloudRenewAccess(1));
  EXPECT_EQ(
      (std::vector<std::string>{"cloud_curl: curl reponse status code=403", "google_cloud_login: login response failed",
                                "google_cloud: login google failed"}),
      Log());
}

TEST_F(AccessResetTest, ResetOfAPasswordAccountReleasesTheLoginAndDropsTheHandle) {
  DecidePasswordAccount();
  server.Enqueue(LoginReply("pw-tok"));
  ASSERT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  ASSERT_NE(nullptr, ghCurl);
  ORVAGoogleCloudReset();
  EXPECT_EQ(nullptr, ghCurl);
  EXPECT_EQ(nullptr, strLoginParam[1].value);
  EXPECT_EQ(nullptr, strLoginParam[2].value);
  ORVAGoogleCloudReset();  // nothing left to release
  EXPECT_EQ(nullptr, strLoginParam[2].value);
  // The token stays and is sent over a new connection.
  EXPECT_EQ("GoogleLogin auth=pw-tok", ServiceCallAuthorization());
  EXPECT_EQ(2, server.Connections());
  EXPECT_TRUE(cptest::LogTexts().empty());
  KeepOutOfLog("pw-tok");
}

TEST_F(AccessResetTest, ResetOfAnOAuthAccountRereadsTheRegisteredAccount) {
  DecideOAuthAccount();
  server.Enqueue(TokenReply("acc-1"));
  ASSERT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  cptest::WriteAccount(kEmail, kPassword, "");
  ORVAGoogleCloudReset();
  EXPECT_EQ(0, gbOauth);
  EXPECT_EQ(gOldParamGCPHeader, gParamGCPHeader);
  EXPECT_STREQ("OAuth acc-1", gszAccessToken);
  EXPECT_EQ(nullptr, ghCurl);

  // An account that cannot be read leaves the state as it was; the handle goes all the same.
  DecideOAuthAccount();
  EXPECT_EQ("OAuth acc-1", ServiceCallAuthorization());
  cptest::RemoveAccount();
  cptest::ClearLog();
  ORVAGoogleCloudReset();
  EXPECT_EQ(1, gbOauth);
  EXPECT_EQ(kRefreshToken, gszRefreshToken);
  EXPECT_EQ(nullptr, ghCurl);
  const auto log = Log();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(0u, log[0].rfind("google_cloud: get google account failed. [0x", 0));
}

// After a switch from a password account to an OAuth account, the OAuth calls carry the access
// token and only it, whatever the login block still holds; after the switch back, the password
// account goes on with its own login token.
TEST_F(AccessResetTest, SwitchingAccountsNeverSendsTheOtherAccountsCredential) {
  DecidePasswordAccount();
  server.Enqueue(LoginReply("pw-tok"));
  ASSERT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  EXPECT_EQ("GoogleLogin auth=pw-tok", ServiceCallAuthorization());

  cptest::WriteAccount("other@example.com", "", kRefreshToken);
  ORVAGoogleCloudReset();
  ASSERT_EQ(0, ORVAGoogleCloudDecideHeader());
  ASSERT_EQ(1, gbOauth);
  server.Enqueue(TokenReply("acc-1"));
  ASSERT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  EXPECT_EQ("OAuth acc-1", ServiceCallAuthorization());
  EXPECT_EQ("OAuth acc-1", ServiceCallAuthorization());  // the update after each call changes nothing
  server.Enqueue(TokenReply("acc-2"));
  ASSERT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  EXPECT_EQ("OAuth acc-2", ServiceCallAuthorization());

  cptest::WriteAccount(kEmail, kPassword, "");
  ORVAGoogleCloudReset();
  ASSERT_EQ(0, gbOauth);
  EXPECT_EQ("GoogleLogin auth=pw-tok", ServiceCallAuthorization());
  server.Enqueue(LoginReply("pw-tok-2"));
  ASSERT_EQ(0, ORVAGoogleCloudRenewAccess(1));
  EXPECT_EQ("GoogleLogin auth=pw-tok-2", ServiceCallAuthorization());
  EXPECT_TRUE(cptest::LogTexts().empty());
  for (const char* token : {"pw-tok", "acc-1", "acc-2"}) KeepOutOfLog(token);
}

}  // namespace
