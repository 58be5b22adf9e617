#include "http/body.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>

#include "base/text.h"
#include "http/request_note.h"

namespace lsvc {
namespace {

std::atomic<bool> gStopping{false};

constexpr std::size_t kMaxLengthDigits = 15;

}  // namespace

std::size_t AnnouncedBody(const httplib::Request& req) {
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (req.has_header("Transfer-Encoding")) {
    const bool chunks = req.get_header_value_count("Transfer-Encoding") == 1 &&
                        EqualsIgnoreCase(Trim(req.get_header_value("Transfer-Encoding")), "chunked");
    return chunks && lengths == 0 ? kChunked : kMalformed;
  }
  if (lengths == 0) return 0;
  const std::string length = Trim(req.get_header_value("Content-Length"));
  for (std::size_t i = 1; i < lengths; ++i) {
    if (Trim(req.get_header_value("Content-Length", i)) != length) return kMalformed;
  }
  if (length.empty() || length.size() > kMaxLengthDigits ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    return kMalformed;
  }
  return static_cast<std::size_t>(std::stoull(length));
}

const httplib::MultipartFormData* Body::Part(const std::string& name) const {
  for (const httplib::MultipartFormData& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

void StopReadingBodies() { gStopping = true; }

bool Stopping() { return gStopping; }

void EndAfterAnswer(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Connection", "close");
  // The request's own TLS connection, served on this thread only.
  CurrentNote().endConnection = const_cast<SSL*>(req.ssl);
}

// The worker finds the connection at its end instead of reading on, in what the client sent
// beyond the headers, for a next request: TLS reads see the end of the stream, and the socket is
// shut both ways.
void EndConnection() {
  SSL* ssl = CurrentNote().endConnection;
  if (ssl == nullptr) return;
  SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  shutdown(SSL_get_fd(ssl), SHUT_RDWR);
}

int ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit, Body& body) {
  if (Refused()) limit = kSmallBodyBytes;
  std::size_t total = 0;
  bool tooLong = false;
  const auto take = [&](std::size_t n) {
    total += n;
    tooLong = total > limit;
    return !tooLong && !gStopping;
  };
  bool read = false;
  body.multipart = req.is_multipart_form_data();
  if (body.multipart) {
    read = reader(
        [&](const httplib::MultipartFormData& part) {
          body.parts.push_back(part);
          return take(part.name.size() + part.filename.size());
        },
        [&](const char* data, std::size_t n) {
          if (body.parts.empty() || !take(n)) return false;
          body.parts.back().content.append(data, n);
          return true;
        });
  } else {
    read = reader([&](const char* data, std::size_t n) {
      if (!take(n)) return false;
      body.text.append(data, n);
      return true;
    });
  }
  // What the inspector shows of the fields: a file part by its name and size only.
  Fields& fields = CurrentNote().fields;
  if (body.multipart) {
    for (const httplib::MultipartFormData& part : body.parts) {
      fields.emplace_back(part.name,
                          part.filename.empty() && part.content.size() <= 256
                              ? part.content
                              : "(file \"" + part.filename + "\", " + std::to_string(part.content.size()) + " bytes)");
    }
  } else if (body.text.size() <= kSmallBodyBytes) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.empty() || StartsWithIgnoreCase(type, "application/x-www-form-urlencoded")) {
      fields = DecodeForm(body.text);
    } else {
      fields.emplace_back("(body)", std::to_string(body.text.size()) + " bytes of " + type);
    }
  } else {
    fields.emplace_back("(body)", std::to_string(body.text.size()) + " bytes");
  }
  if (read) return 0;
  // Cut off by a stop: the client is told to try again, as it would after any other outage.
  if (gStopping) return 503;
  return tooLong ? 413 : 400;
}

}  // namespace lsvc
