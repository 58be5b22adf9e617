// A request's body: what its headers announce of it, and reading it with a limit, so that a
// caller who may not send one costs no more than its headers; and ending a connection whose
// client sent more than is read.
#ifndef CLOUDPRINT_LOCAL_SERVICE_BODY_H
#define CLOUDPRINT_LOCAL_SERVICE_BODY_H

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state/store.h"

namespace lsvc {

// The most bytes of a request body that no call needs more than (a login form, a status report).
inline constexpr std::size_t kSmallBodyBytes = 64 * 1024;
// A submit's body: the document, and room for the other fields and the multipart framing.
inline constexpr std::size_t kSubmitBodyBytes = kMaxDocumentBytes + 64 * 1024;

// What a request announces it will send: its Content-Length, kChunked when it sends chunks
// (their total is not known before they are read), or kMalformed for a length no body has: not a
// plain decimal, past any size a call takes, two that differ, or a coding other than chunks.
inline constexpr std::size_t kChunked = SIZE_MAX;
inline constexpr std::size_t kMalformed = SIZE_MAX - 1;
std::size_t AnnouncedBody(const httplib::Request& req);

// A request body, read by the call it is for.
struct Body {
  bool multipart = false;
  std::string text;                               // a body that is not multipart
  std::vector<httplib::MultipartFormData> parts;  // a multipart body's parts
  const httplib::MultipartFormData* Part(const std::string& name) const;
};
// Reads at most `limit` bytes of body. 0, or the status to answer with (413 too long, 400 cut
// off); the connection then ends after the answer.
int ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, std::size_t limit, Body& body);

// From now on a body being read is cut off, so a stop does not wait for a slow upload.
void StopReadingBodies();
// True once the service is stopping.
bool Stopping();

// The answer is the connection's last: what the client sent beyond the headers is not read.
void EndAfterAnswer(const httplib::Request& req, httplib::Response& res);
// Once the answer is out: ends the connection EndAfterAnswer marked, if any.
void EndConnection();

}  // namespace lsvc

#endif
