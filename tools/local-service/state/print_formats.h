// The two JSON documents the service keeps as a client sent them: a printer's capabilities (its
// device description: the `printer` section with `supported_content_type`, `copies`, `duplex`,
// `color`, `media_size`, `page_orientation`, `page_range`) and a job's ticket (the `print`
// section with `copies`, `duplex`, `color`, `page_range`, `media_size`, `page_orientation`,
// `collate`). Each is checked once, when it arrives, so that whoever reads it back finds the
// members it knows in the form it expects; members it does not know are kept as they came.
#ifndef CLOUDPRINT_LOCAL_SERVICE_PRINT_FORMATS_H
#define CLOUDPRINT_LOCAL_SERVICE_PRINT_FORMATS_H

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>

namespace lsvc {

// Their most bytes, as decoded from the form: a large printer's list of media sizes fits, and
// every console poll and every list of jobs carries the tickets.
inline constexpr std::size_t kMaxCapabilitiesBytes = 64 * 1024;
inline constexpr std::size_t kMaxTicketBytes = 8 * 1024;

// Why a document is refused: 413 when it is too long, 400 when it is not JSON or not of its
// form, with a message that names the member at fault; status 0 when it is accepted.
struct FormatCheck {
  int status = 0;
  std::string message;
  bool ok() const { return status == 0; }
};

FormatCheck CheckCapabilities(const std::string& text);
// An empty text is no ticket, and accepted: the job prints with the printer's defaults.
FormatCheck CheckTicket(const std::string& text);

// A stored document as a JSON tree to put into an answer (the caller owns it), or null when the
// text is empty.
cJSON* DocumentJson(const std::string& text);
// The SHA-256 of a stored document, in hex: a device compares it with that of what it would
// send, to see whether its capabilities changed without fetching them.
std::string DocumentHash(const std::string& text);

}  // namespace lsvc

#endif
