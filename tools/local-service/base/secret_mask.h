// What the request inspector shows of a request and its answer, with every secret in it masked:
// passwords, login and access tokens, refresh tokens, the client secret, the console token, and
// the Authorization value after its scheme.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SECRET_MASK_H
#define CLOUDPRINT_LOCAL_SERVICE_SECRET_MASK_H

#include <cstddef>
#include <string>

#include "base/text.h"

namespace lsvc {

inline constexpr char kMasked[] = "********";

// "Name: value", the value masked when the header carries a credential (by its name: an
// Authorization, a cookie, any name with "auth", "token", "secret", ... in it).
std::string MaskedHeaderLine(const std::string& name, const std::string& value);
// "name=value" lines, the values of secret fields masked, and the secrets in a name or value
// that holds a secret's name (a JSON body taken for a form); at most `maxFields` lines of at most
// `maxBytes` a part, with marks saying what was left out.
std::string MaskedFields(const Fields& fields, std::size_t maxFields, std::size_t maxBytes);
// At most `limit` bytes of a body, its secrets masked (a login answer's lines, a token answer's
// members) and bytes that are not printable text shown as ".".
std::string MaskedBody(const std::string& body, std::size_t limit);

}  // namespace lsvc

#endif
