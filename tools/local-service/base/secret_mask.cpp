#include "base/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace lsvc {
namespace {

// Form fields, login answer lines and JSON members whose values are secrets.
const char* const kSecretNames[] = {"Passwd", "password", "client_secret", "refresh_token", "access_token",  "id_token",
                                    "token",  "Auth",     "SID",           "LSID",          "rotated_token", "code"};

bool IsSecretName(const std::string& name) {
  return std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                     [&](const char* secret) { return EqualsIgnoreCase(Trim(name), secret); });
}

bool ContainsIgnoreCase(const std::string& text, const std::string& part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// A header whose name says it carries a credential, whatever the scheme: its whole value is
// masked.
bool IsCredentialHeader(const std::string& name) {
  static const char* const kParts[] = {"auth", "token", "secret", "passw", "session", "api-key", "apikey"};
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [&](const char* part) { return ContainsIgnoreCase(name, part); });
}

// Text that holds a secret's name somewhere (a JSON body taken for a field name, "a=1&Passwd=x"
// in a value): its secrets are masked as in a body.
bool MentionsSecret(const std::string& text) {
  return std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                     [&](const char* secret) { return ContainsIgnoreCase(text, secret); });
}

// At most `limit` bytes, with a mark saying how many more there were.
std::string Cut(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "...(" + std::to_string(text.size() - limit) + " more bytes)";
}

// Each "name=value" pair of a cookie header, the value masked; a Set-Cookie's attributes (Path,
// Secure, ...) after its first pair are no secret and stay.
std::string MaskedCookies(const std::string& value, bool attributesFollow) {
  std::string out;
  std::size_t at = 0;
  for (int index = 0; at < value.size(); ++index) {
    std::size_t end = value.find(';', at);
    if (end == std::string::npos) end = value.size();
    const std::string pair = value.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    if (index > 0) out += ";";
    out += equals == std::string::npos || (attributesFollow && index > 0) ? pair : pair.substr(0, equals + 1) + kMasked;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string MaskedHeaderLine(const std::string& rawName, const std::string& value) {
  const std::string name = Trim(rawName);
  if (EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Proxy-Authorization")) {
    const std::string trimmed = Trim(value);
    const std::size_t blank = trimmed.find(' ');
    return name + ": " + (blank == std::string::npos ? std::string(kMasked) : trimmed.substr(0, blank + 1) + kMasked);
  }
  if (EqualsIgnoreCase(name, "Cookie")) return name + ": " + MaskedCookies(value, false);
  if (EqualsIgnoreCase(name, "Set-Cookie")) return name + ": " + MaskedCookies(value, true);
  if (IsCredentialHeader(name)) return name + ": " + kMasked;
  return name + ": " + value;
}

std::string MaskedFields(const Fields& fields, std::size_t maxFields, std::size_t maxBytes) {
  std::string out;
  std::size_t shown = 0;
  std::size_t leftBytes = 0;
  for (const auto& [name, value] : fields) {
    if (shown == maxFields) {
      leftBytes += name.size() + value.size() + 1;
      continue;
    }
    ++shown;
    const std::string safeName = MentionsSecret(name) ? MaskedBody(name, maxBytes) : name;
    const std::string safeValue = IsSecretName(name)      ? std::string(kMasked)
                                  : MentionsSecret(value) ? MaskedBody(value, maxBytes)
                                                          : value;
    out += Printable(Cut(safeName, maxBytes), maxBytes + 32) + "=" +
           Printable(Cut(safeValue, maxBytes), maxBytes + 32) + "\n";
  }
  if (shown < fields.size()) {
    out += "(" + std::to_string(fields.size() - shown) + " more fields, " + std::to_string(leftBytes) +
           " bytes, left out)\n";
  }
  return out;
}

std::string MaskedBody(const std::string& body, std::size_t limit) {
  // Masked before it is cut, so that no secret is left half shown at the cut.
  std::string text = body.substr(0, limit * 2);
  // A login answer's "SID=...", "LSID=...", "Auth=..." lines.
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const std::size_t equals = text.find('=', line);
    if (equals != std::string::npos && equals < end && IsSecretName(text.substr(line, equals - line))) {
      text.replace(equals + 1, end - equals - 1, kMasked);
      end = equals + 1 + sizeof kMasked - 1;
    }
    line = end + 1;
  }
  // Form pairs anywhere: "...&name=value&...".
  for (const char* name : kSecretNames) {
    const std::string key = std::string(name) + "=";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      if (at > 0 && std::string("&?\n; ").find(text[at - 1]) == std::string::npos) continue;
      const std::size_t open = at + key.size();
      std::size_t close = text.find_first_of("&\n; ", open);
      if (close == std::string::npos) close = text.size();
      if (text.compare(open, close - open, kMasked) != 0) text.replace(open, close - open, kMasked);
    }
  }
  // JSON members: "name":"value".
  for (const char* name : kSecretNames) {
    const std::string key = std::string("\"") + name + "\"";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      std::size_t open = at + key.size();
      while (open < text.size() && (text[open] == ' ' || text[open] == ':')) ++open;
      if (open >= text.size() || text[open] != '"') continue;
      const std::size_t close = text.find('"', open + 1);
      if (close == std::string::npos) {
        text.erase(open + 1);
        text += kMasked;
        break;
      }
      text.replace(open + 1, close - open - 1, kMasked);
    }
  }
  if (text.size() > limit) text.resize(limit);
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\n' && c != '\t') c = '.';
    if (u >= 0x7F) c = '.';  // no byte of a binary document passes as text of another encoding
  }
  return text;
}

}  // namespace lsvc
