/*
 * Makes HTTPS requests through one libcurl easy handle and gathers each answer into a Response. A
 * request method sets its verb and body on the handle, then Perform adds the URL, headers and CA
 * file, runs the transfer and collects the result. Options outlive a call, so what would spoil a
 * later request is cleared afterwards. The JSON helpers then read the body.
 */
#include "support/https_client.h"

#include <strings.h>

namespace cptest {

std::string Response::Header(const std::string& name) const {
  for (const std::string& line : headers) {
    // The length test keeps the colon lookup in range, and the colon stops "Content" from matching
    // "Content-Length: 5".
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      const std::size_t start = line.find_first_not_of(' ', name.size() + 1);
      // A header with a blank value also gives "", so HasHeader reports it as absent.
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

Json Parse(const Response& reply) { return Json(cJSON_Parse(reply.body.c_str())); }

std::string Str(const cJSON* object, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
  return cJSON_IsString(item) ? item->valuestring : "";
}

int Success(const Response& reply) {
  Json body = Parse(reply);
  const cJSON* success = cJSON_GetObjectItemCaseSensitive(body.get(), "success");
  // A body that fails to parse gives a null root, in which cJSON finds no member, so it ends as -1
  // too.
  return cJSON_IsBool(success) ? cJSON_IsTrue(success) : -1;
}

namespace {

size_t OnBody(char* data, size_t size, size_t count, void* out) {
  // The body may arrive in several pieces, hence the append; returning any other count would make
  // libcurl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl passes one whole line per call, including the status line and the blank line ending the
// head, so both land in the list.
size_t OnHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

}  // namespace

HttpsClient::HttpsClient(std::string caFile) : curl_(curl_easy_init()), caFile_(std::move(caFile)) {}

HttpsClient::~HttpsClient() {
  // The handle goes first because it still refers to the resolve list.
  curl_easy_cleanup(curl_);
  curl_slist_free_all(resolve_);
}

void HttpsClient::Resolve(const std::string& host, int port) {
  resolve_ = curl_slist_append(resolve_, (host + ":" + std::to_string(port) + ":127.0.0.1").c_str());
}

Response HttpsClient::Post(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 0L);
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  // The size must come before COPYPOSTFIELDS, which copies that many bytes at once; a zero size
  // sends an empty body.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, body.c_str());
  return Perform(url, headers);
}

Response HttpsClient::Get(const std::string& url, const std::vector<std::string>& headers) {
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return Perform(url, headers);
}

Response HttpsClient::Delete(const std::string& url, const std::vector<std::string>& headers) {
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, "DELETE");
  Response reply = Perform(url, headers);
  // Without this reset the next Get would go out as DELETE.
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
  return reply;
}

Response HttpsClient::PostMultipart(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& fields,
                                    const std::string& file, const std::vector<std::string>& headers,
                                    const std::string& fileName) {
  curl_mime* mime = curl_mime_init(curl_);
  for (const auto& [name, value] : fields) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.data(), value.size());
  }
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "content");
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/pdf");
  curl_mime_data(part, file.data(), file.size());
  curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
  Response reply = Perform(url, headers);
  // Detach the form before freeing it, or the handle would keep a dangling pointer.
  curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
  curl_mime_free(mime);
  return reply;
}

Response HttpsClient::Perform(const std::string& url, const std::vector<std::string>& headers) {
  Response reply;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl_, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
  // These pointers lead into this call's local reply, so each call must set them anew before
  // performing.
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
  reply.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  // Zero here means that an existing connection was reused.
  curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.newConnections);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return reply;
}

}  // namespace cptest
