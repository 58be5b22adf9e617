/*
 * Decodes form and Base64 input, makes random hex strings, and compares, trims and masks text.
 * DecodeForm cuts at the separators first and passes each piece to DecodeFormComponent, so an
 * escaped separator stays part of its name or value. DecodeBase64 gathers bits four characters at
 * a time and settles the rest after its loop. No function keeps state between calls.
 */
#include "base/text.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace lsvc {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == ' ') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string DecodeFormComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A"; the loop's own step passes the last digit.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Fields DecodeForm(const std::string& text) {
  Fields fields;
  std::size_t start = 0;
  // The test includes the end of the text, so "a=1&" runs a last round at 4 with an empty pair,
  // which is skipped, and start becomes 5.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      if (eq == std::string::npos) {
        fields.emplace_back(DecodeFormComponent(pair), "");
      } else {
        fields.emplace_back(DecodeFormComponent(pair.substr(0, eq)), DecodeFormComponent(pair.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

std::optional<std::string> DecodeBase64(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (const char c : text) {
    // A blank is not skipped here, since Base64Value takes it as data.
    if (c == '\r' || c == '\n' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0) return std::nullopt;  // data after padding
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // One character left over carries 6 bits, too few for a byte.
  if (count == 1 || padding > 2) return std::nullopt;
  if (count == 2) {
    // "QQ" leaves 16 * 64 + 16 = 1040, and 1040 >> 4 = 65 is "A"; the low 4 bits are dropped.
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  // Padding may be left out, but what there is must complete a group: "QQ==" passes, "QQ=" does
  // not.
  if (padding != 0 && (count + padding) % 4 != 0) return std::nullopt;
  return out;
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string NewToken(std::size_t bytes) {
  std::string token = RandomHex(bytes);
  // Zero bytes also give an empty string, so a caller must ask for at least one.
  if (token.empty()) throw std::runtime_error("the random generator failed");
  return token;
}

std::string Lower(std::string text) {
  // std::tolower is undefined for a negative char, hence the cast to unsigned first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

bool StartsWithIgnoreCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::size_t Characters(const std::string& text) {
  std::size_t n = 0;
  // Continuation bytes are 10xxxxxx, so the two bytes C3 A9 count as one character.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string Printable(const std::string& text, std::size_t limit, bool keepBlanks) {
  std::string out = text.substr(0, limit);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters readable.
    if (b < 0x20 || b == 0x7F || (b == ' ' && !keepBlanks)) c = '?';
  }
  return out;
}

std::string ForLog(const std::string& text, std::size_t maxLength, bool keepBlanks) {
  if (text.empty()) return "-";
  std::string out = Printable(text, maxLength, keepBlanks);
  // The dots come on top of the limit, so a cut entry is maxLength + 3 bytes long.
  if (text.size() > maxLength) out += "...";
  return out;
}

}  // namespace lsvc
