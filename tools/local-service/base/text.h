// Small text helpers: form decoding, Base64, random tokens, letter case.
#ifndef CLOUDPRINT_LOCAL_SERVICE_TEXT_H
#define CLOUDPRINT_LOCAL_SERVICE_TEXT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lsvc {

using Fields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: pairs split at "&", name and value split at the first "=",
// "+" is a blank and "%XX" a byte. A malformed escape is kept as it stands.
Fields DecodeForm(const std::string& text);
std::string DecodeFormComponent(const std::string& text);

// Standard Base64 with or without padding. Line breaks are skipped, and a blank is read as "+",
// since a Base64 text posted in a form without escaping arrives with its "+" turned into blanks.
std::optional<std::string> DecodeBase64(const std::string& text);

// `bytes` random bytes as lower-case hex, from OpenSSL's generator. Empty if it fails.
std::string RandomHex(std::size_t bytes);
// The same for an id or a token the service hands out: only hex digits, since the library sends
// tokens unescaped, so they must not hold anything a form or a header would read differently.
// Throws when the generator fails: no request can be served without one.
std::string NewToken(std::size_t bytes);

std::string Lower(std::string text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);
bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix);
std::string Trim(const std::string& text);
// Counts characters of UTF-8 text: every byte but a continuation byte starts one.
std::size_t Characters(const std::string& text);

// At most `limit` bytes of `text`, its control characters (and blanks, unless kept) shown as "?",
// so it cannot break the line it is written into.
std::string Printable(const std::string& text, std::size_t limit, bool keepBlanks = true);
// Printable text for a one-line log entry, whose fields are parted by blanks: blanks become "?"
// unless kept, a long text is cut with "...", and an empty one is "-".
std::string ForLog(const std::string& text, std::size_t maxLength = 200, bool keepBlanks = false);

}  // namespace lsvc

#endif
