/*
 * Signs in over HTTPS and keeps the resulting Authorization value in auth_, which Headers() puts
 * on later requests. Post() and Submit() both pass their replies through Follow(), which swaps in
 * a rotated token before the caller sees the reply, so sign in first and send one request after
 * another. Failed transfers are recorded as test failures there, yet the reply is still returned.
 */
#include "support/account_client.h"

#include <gtest/gtest.h>

#include "support/endpoints.h"
#include "support/test_pki.h"

namespace cptest {

AccountClient::AccountClient() : http_(PkiDir() + "/ca.pem") {}

bool AccountClient::SignIn(const std::string& email, const std::string& password) {
  const Response reply = Post("/accounts/ClientLogin", LoginForm(email, password));
  const std::string auth = LoginLine(reply.body, "Auth");
  // A refusal returns before auth_ and proxy_ are set, so a failed sign-in does not clear an
  // earlier one.
  if (reply.status != 200 || auth.empty()) return false;
  auth_ = "GoogleLogin auth=" + auth;
  proxy_ = true;
  return true;
}

bool AccountClient::Grant(const std::string& clientId, const std::string& clientSecret,
                          const std::string& refreshToken) {
  const Response reply = Post("/o/oauth2/token", GrantForm(clientId, clientSecret, refreshToken));
  const std::string token = Str(Parse(reply).get(), "access_token");
  if (reply.status != 200 || token.empty()) return false;
  auth_ = "OAuth " + token;
  // Reset because the same object may have held a password session before, whose requests carry
  // the proxy header.
  proxy_ = false;
  return true;
}

std::string AccountClient::Submit(const std::string& printerId, const std::string& title, const std::string& pdf,
                                  const std::string& ticket) {
  std::vector<std::pair<std::string, std::string>> fields = {{"printerid", printerId}, {"title", title}};
  if (!ticket.empty()) fields.emplace_back("ticket", ticket);
  const Response reply =
      Follow(http_.PostMultipart(DirectUrl("/cloudprint/submit"), fields, pdf, Headers(), "document.pdf"));
  // The temporary that owns the parsed reply lives to the end of this full expression, so the id
  // is read before the tree is freed.
  return Str(cJSON_GetObjectItemCaseSensitive(Parse(reply).get(), "job"), "id");
}

std::map<std::string, JobView> AccountClient::Jobs() { return JobsByTitle(Post("/cloudprint/jobs", "")); }

Response AccountClient::Call(const std::string& call, const std::string& form) {
  return Post("/cloudprint/" + call, form);
}

std::vector<std::string> AccountClient::Headers() const {
  std::vector<std::string> headers;
  if (!auth_.empty()) headers.push_back("Authorization: " + auth_);
  if (proxy_) headers.push_back("X-CloudPrint-Proxy: account-client");
  return headers;
}

Response AccountClient::Post(const std::string& path, const std::string& form) {
  return Follow(http_.Post(DirectUrl(path), form, Headers()));
}

// A password session's token is replaced now and then; the client follows, as the library does.
Response AccountClient::Follow(Response reply) {
  EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  const std::string rotated = reply.Header("Update-Client-Auth");
  // The scheme is kept and only the token changes; the next call to Headers() picks it up.
  if (!rotated.empty()) auth_ = "GoogleLogin auth=" + rotated;
  return reply;
}

}  // namespace cptest
