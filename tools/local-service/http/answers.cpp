/*
 * Builds JSON replies, status phrases and the service's own base address for the routes.
 * SendFailure makes its body and sends it through SendJson, while Success hands the tree to the
 * caller, who owns it and can add fields before sending.
 */
#include "http/answers.h"

#include <cjson/cJSON.h>

#include <cctype>

#include "http/request_note.h"

namespace lsvc {

using cloudprint::JsonText;

void SendJson(httplib::Response& res, int status, const Owned<cJSON>& body) {
  JsonText text(cJSON_PrintUnformatted(body.get()));
  res.status = status;
  // If printing fails the client still gets valid JSON, an empty object. The response keeps its
  // own copy, so the printed text can be freed on return.
  res.set_content(text ? text.get() : "{}", "application/json; charset=utf-8");
}

Owned<cJSON> Success(const std::string& message) {
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddTrueToObject(body.get(), "success");
  if (!message.empty()) cJSON_AddStringToObject(body.get(), "message", message.c_str());
  return body;
}

void SendFailure(httplib::Response& res, int status, const std::string& message) {
  Owned<cJSON> body(cJSON_CreateObject());
  cJSON_AddFalseToObject(body.get(), "success");
  cJSON_AddStringToObject(body.get(), "message", message.c_str());
  SendJson(res, status, body);
  // A note set earlier in the request is kept, so a more detailed text is not replaced by the
  // client's message.
  if (CurrentNote().text.empty()) CurrentNote().text = message;
}

const char* StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "Request failed";
  }
}

std::string BaseUrl(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  for (const char c : host) {
    // The header comes from the client and ends up in a URL, so one character outside this set,
    // such as "/" or "@", discards the whole value. Brackets and colons admit IPv6 hosts and
    // ports.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string(".-:[]").find(c) != std::string::npos)) {
      host.clear();
      break;
    }
  }
  // Also covers a request without a Host header.
  if (host.empty()) host = "127.0.0.1:" + std::to_string(req.local_port);
  return "https://" + host;
}

}  // namespace lsvc
