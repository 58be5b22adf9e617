// The service's calls as a client makes and reads them: the sign-in and grant forms, the login
// reply's lines, the headers of each account kind and the jobs of an answer.
#ifndef CPTEST_SERVICE_CALLS_H
#define CPTEST_SERVICE_CALLS_H

#include <cjson/cJSON.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "support/https_client.h"
#include "support/test_env.h"

namespace cptest {

// The login form in the library's field order, with Email and Passwd escaped as the library does.
inline std::string LoginForm(const std::string& email, const std::string& password,
                             const std::string& service = "cloudprint") {
  return "accountType=HOSTED_OR_GOOGLE&Email=" + Escape(email) + "&Passwd=" + Escape(password) + "&service=" + service +
         "&source=Orvanta-CloudPrintProxy-001";
}

// The refresh-token grant, its values unescaped as the library sends them.
inline std::string GrantForm(const std::string& clientId, const std::string& secret, const std::string& refreshToken,
                             const std::string& grantType = "refresh_token") {
  return "client_id=" + clientId + "&client_secret=" + secret + "&refresh_token=" + refreshToken +
         "&grant_type=" + grantType;
}

// The value of a "NAME=" line of the login reply, or "".
inline std::string LoginLine(const std::string& body, const std::string& name) {
  const std::string prefix = name + "=";
  std::size_t at = body.rfind("\n" + prefix);
  at = body.compare(0, prefix.size(), prefix) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
  if (at == std::string::npos) return "";
  const std::size_t end = body.find('\n', at);
  return body.substr(at + prefix.size(), end - at - prefix.size());
}

// A document as a form-encoded submit carries it.
inline std::string Base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                                       static_cast<int>(bytes.size()))));
  return text;
}

inline std::vector<std::string> PasswordHeaders(const std::string& auth) {
  return {"X-CloudPrint-Proxy: Orvanta", "Authorization: GoogleLogin auth=" + auth};
}

inline std::vector<std::string> OAuthHeaders(const std::string& token) { return {"Authorization: OAuth " + token}; }

// The jobs of a "jobs" or "fetch" answer (or of the console's state), as (id, title, status, fileUrl).
struct JobView {
  std::string id, title, status, fileUrl, message;
};
inline std::vector<JobView> Jobs(const Response& reply) {
  std::vector<JobView> out;
  Json body = Parse(reply);
  const cJSON* job = nullptr;
  cJSON_ArrayForEach(job, cJSON_GetObjectItemCaseSensitive(body.get(), "jobs")) {
    out.push_back({Str(job, "id"), Str(job, "title"), Str(job, "status"), Str(job, "fileUrl"), Str(job, "message")});
  }
  return out;
}
// The same jobs by title, for tests whose every job has a title of its own.
inline std::map<std::string, JobView> JobsByTitle(const Response& reply) {
  std::map<std::string, JobView> byTitle;
  for (JobView& job : Jobs(reply)) byTitle[job.title] = std::move(job);
  return byTitle;
}

}  // namespace cptest

#endif
