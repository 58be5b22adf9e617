// An HTTPS client that works like the library's kept-alive handle: real libcurl, one handle and
// its connection reused from call to call, the server checked against a given CA file.
#ifndef CPTEST_HTTPS_CLIENT_H
#define CPTEST_HTTPS_CLIENT_H

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "util/cjson_handles.h"

namespace cptest {

// What the client received. Not named as the test server's Reply: both live in the one support
// library, and two layouts under one name let the linker keep either type's out-of-line members
// (an unoptimised build then frees one type's strings with the other's destructor).
struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::vector<std::string> headers;  // header lines without their line end
  std::string body;
  long newConnections = 0;

  // The value of the first header with this name (letter case ignored), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return !Header(name).empty(); }
};

using Json = cloudprint::Owned<cJSON>;

Json Parse(const Response& reply);
// A string member of a JSON object, or "" when it is absent or not a string.
std::string Str(const cJSON* object, const char* name);
// The "success" member: 1 for true, 0 for false, -1 when the answer is not such JSON.
int Success(const Response& reply);

class HttpsClient {
 public:
  explicit HttpsClient(std::string caFile);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends `host` to 127.0.0.1, as a device's pinned address would.
  void Resolve(const std::string& host, int port);

  // A form post; an empty body is sent as an empty POST, as the library's reused handle does.
  Response Post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {});
  Response Get(const std::string& url, const std::vector<std::string>& headers = {});
  Response Delete(const std::string& url, const std::vector<std::string>& headers = {});
  // multipart/form-data with text parts and one file part "content" named `fileName`.
  Response PostMultipart(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& file, const std::vector<std::string>& headers,
                         const std::string& fileName = "job.pdf");

 private:
  Response Perform(const std::string& url, const std::vector<std::string>& headers);

  CURL* curl_;
  std::string caFile_;
  curl_slist* resolve_ = nullptr;
};

}  // namespace cptest

#endif
