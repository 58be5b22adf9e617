/*
 * Parses INI-style text line by line and copies one named section into a key/value table; a
 * separate call tests whether a path exists. The parser knows nothing of tables: it hands section
 * names and pairs to two callbacks, and the section lookup supplies callbacks that filter by name
 * and store. What they find comes back through captured variables, which the lookup turns into its
 * result.
 */
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "core_error.h"
#include "core_ini.h"
#include "device_platform.h"
#include "util/handles.h"

namespace {
constexpr const char* kUnit = "olibc_file";

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
}  // namespace

namespace device_platform {

bool ReadIniFile(const char* path, const IniVisitor& visitor) {
  std::ifstream in(path);
  if (!in) return false;
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    // A lone "[" fails this test because its last character is not "]", so size() - 2 cannot wrap
    // below zero.
    if (text.front() == '[' && text.back() == ']') {
      section = Trim(text.substr(1, text.size() - 2));
      if (visitor.onSection) visitor.onSection(section);
      continue;
    }
    // The first "=" splits the line, so "a = b=c" gives key "a" and value "b=c".
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trim(text.substr(0, equals));
    if (key.empty()) continue;
    // A stop asked for by the visitor still counts as a successful read; the visitor must record
    // its own reason.
    if (visitor.onEntry && !visitor.onEntry(section, key, Trim(text.substr(equals + 1)))) return true;
  }
  return !in.bad();
}

}  // namespace device_platform

// The table a lookup fills when the caller gave none, released unless handed back.
CLOUDPRINT_NAMED_OWNER(SectionTable, OLIBCSzHash, OLIBCSzHashFree)

extern "C" {

__attribute__((visibility("default"))) int OLIBCFileGetSection(const char* path, const char* section,
                                                               OLIBCSzHash** table) {
  if (path == nullptr || section == nullptr || table == nullptr) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return -1;
  }
  try {
    bool found = false;
    bool full = false;
    SectionTable fresh;
    if (*table == nullptr) {
      fresh.reset(OLIBCSzHashAlloc(1024));
      if (!fresh) return -1;
    }
    // A caller's table is filled in place and keeps pairs stored before a failure; a fresh one is
    // freed on failure, leaving *table NULL.
    OLIBCSzHash* target = *table != nullptr ? *table : fresh.get();
    device_platform::IniVisitor visitor;
    // A section header with no keys under it still counts as present.
    visitor.onSection = [&](const std::string& name) { found = found || name == section; };
    visitor.onEntry = [&](const std::string& name, const std::string& key, const std::string& value) {
      if (name != section) return true;
      if (OLIBCSzHashSetValue(target, key.c_str(), value.c_str()) != 0) {
        full = true;
        return false;
      }
      return true;
    };
    const bool readable = device_platform::ReadIniFile(path, visitor);
    if (!readable) {
      DEVICE_FAIL(kUnit, OLIBC_ERR_OPEN);
      return -1;
    }
    // OLIBCSzHashSetValue has already set the error triple, so its code is kept.
    if (full) return -1;
    if (!found) {
      DEVICE_FAIL(kUnit, OLIBC_ERR_NOSECTION);
      return -1;
    }
    if (fresh) *table = fresh.release();
    return 0;
  } catch (const std::bad_alloc&) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_NOMEM);
    return -1;
  }
}

__attribute__((visibility("default"))) int OLIBCFileExist(const char* path) {
  struct stat st;
  // lstat: a dangling link at the name still counts, so a cleaner removes it.
  return path != nullptr && lstat(path, &st) == 0 ? 1 : 0;
}

}  // extern "C"
