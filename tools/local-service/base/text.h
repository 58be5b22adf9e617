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

std::string Lower(std::string text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);
bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix);
std::string Trim(const std::string& text);
// Counts characters of UTF-8 text: every byte but a continuation byte starts one.
std::size_t Characters(const std::string& text);

// Makes text safe for a one-line log entry: control characters (and blanks, unless kept) become
// "?", and a long text is cut. An empty text becomes "-".
std::string ForLog(const std::string& text, std::size_t maxLength = 200, bool keepBlanks = false);

}  // namespace lsvc

#endif
