// The password login: posts the account's e-mail address and password, takes the tokens out of
// the plain-text reply and installs the Authorization value for later service calls.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/auth_internal.h"
#include "cloud/google_cloud_internal.h"
#include "cloudprint.h"
#include "device_platform.h"
#include "transfer/cloud_curl_internal.h"
#include "util/boundary.h"
#include "util/curl_handles.h"
#include "util/export.h"
#include "util/header_value.h"
#include "util/log.h"
#include "util/response_file.h"
#include "util/scope.h"
#include "util/settings.h"
#include "util/wiped.h"

using cloudprint::auth::login::kUnit;

CP_EXPORT ParamPair strLoginParam[6] = {
    {"accountType", "HOSTED_OR_GOOGLE"},       {"Email", nullptr}, {"Passwd", nullptr}, {"service", "cloudprint"},
    {"source", "Orvanta-CloudPrintProxy-001"}, {nullptr, nullptr},
};

namespace cloudprint::auth {
namespace {

constexpr int kEmailSlot = 1;
constexpr int kPasswdSlot = 2;

// The escaped values are libcurl's strings; the password is wiped before it is handed back.
void ReleaseSlot(int slot, bool secret) {
  char* value = const_cast<char*>(strLoginParam[slot].value);
  strLoginParam[slot].value = nullptr;
  if (value == nullptr) return;
  if (secret) OPENSSL_cleanse(value, std::strlen(value));
  curl_free(value);
}

void LoginReset() {
  ReleaseSlot(kEmailSlot, false);
  ReleaseSlot(kPasswdSlot, true);
}

template <size_t N>
void CopyField(char (&field)[N], const char* value) {
  std::snprintf(field, N, "%s", value);
}

// Reads the reply's "SID=", "LSID=" and "Auth=" lines into the login block and installs the
// header value. 0 when the reply held an Auth value, -1 otherwise.
int LoginResponseParse() {
  // Declared first, so it runs last: the file goes once it was opened, after it was closed.
  UnlinkWhenDone remover;
  ResponseFileReader reader;
  if (!reader.Open(gszCurlBody)) {
    CP_LOG_ERR("fopen failed. (%m)");
    return -1;
  }
  remover.path = gszCurlBody;
  std::memset(&gStrGoogleLogin, 0, sizeof gStrGoogleLogin);
  // A read that fails ends the reading as the end of the file does.
  while (reader.NextLine() == ResponseFileReader::Step::kLine) {
    // A value ends at the first CR or LF of its line, wherever it stands: the Auth value goes
    // into a request header line as it is.
    const char* line = reader.line();
    if (std::strncmp(line, "SID=", 4) == 0) {
      cloudprint::CopyHeaderValue(gStrGoogleLogin.szSID, line + 4);
    } else if (std::strncmp(line, "LSID=", 5) == 0) {
      cloudprint::CopyHeaderValue(gStrGoogleLogin.szLSID, line + 5);
    } else if (std::strncmp(line, "Auth=", 5) == 0) {
      cloudprint::CopyHeaderValue(gStrGoogleLogin.szAuth, line + 5);
    }
  }
  if (gStrGoogleLogin.szAuth[0] == '\0') return -1;
  // Without a current table, or a table without an Authorization pair, the token stays in the
  // login block alone; the login has still succeeded.
  cloud::LoginAuthHeaderInstall();
  return 0;
}

// The account given, or else the registered one.
bool TakeAccount(GoogleAccountInfo* account, const char* email, const char* password) {
  if (email != nullptr && email[0] != '\0' && password != nullptr && password[0] != '\0') {
    CopyField(account->szEmail, email);
    CopyField(account->szPassword, password);
    return true;
  }
  if (ORVAPrinterGoogleInfoGet(account) >= 0) return true;
  CP_LOG_ERR("get google account failed");
  return false;
}

// Puts the escaped e-mail address and password into the login form, in place of earlier ones.
bool FillForm(CURL* curl, const GoogleAccountInfo& account) {
  LoginReset();
  char* escapedEmail = curl_easy_escape(curl, account.szEmail, 0);
  char* escapedPassword = curl_easy_escape(curl, account.szPassword, 0);
  strLoginParam[kEmailSlot].value = escapedEmail;
  strLoginParam[kPasswdSlot].value = escapedPassword;
  if (escapedEmail != nullptr && escapedPassword != nullptr) return true;
  // Out of memory: a form without the account in it is not sent.
  LoginReset();
  CP_LOG_ERR("Google Login failed");
  return false;
}

int LogIn(const char* email, const char* password) {
  // The account in use lives on the stack for the call only; its password is wiped on every path.
  WipedOnExit<GoogleAccountInfo> account;
  // The escaping handle needs libcurl's global state; taking it through the transfer layer keeps
  // that state counted once, so that ORVACurlFree really releases it.
  if (transfer::CurlGlobalInitOnce() == 0) {
    CP_LOG_ERR("curl init failed");
    return -1;
  }
  CurlEasy curl(curl_easy_init());
  if (!curl) {
    CP_LOG_ERR("curl init failed");
    return -1;
  }
  if (!TakeAccount(&account.value, email, password) || !FillForm(curl.get(), account.value)) return -1;
  if (ORVAGoogleCloudRequest(settings::kClientLoginUrl, strLoginParam, nullptr) < 0) {
    CP_LOG_ERR("Google Login failed");
    return -1;
  }
  if (LoginResponseParse() != 0) {
    CP_LOG_ERR("login response failed");
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace cloudprint::auth

CP_EXPORT int ORVAGoogleCloudLogin(const char* email, const char* password) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::auth::LogIn(email, password); });
}

CP_EXPORT void ORVAGoogleCloudLoginReset(void) { cloudprint::Guarded(kUnit, __LINE__, cloudprint::auth::LoginReset); }
