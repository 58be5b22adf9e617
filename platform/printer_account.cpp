#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloudprint.h"
#include "core_error.h"
#include "core_ini.h"
#include "device_platform.h"

namespace {
constexpr const char* kUnit = "orva_printer";

// The file the stand-in keeps the registered account in; a test or a demo may point the
// stand-in elsewhere through the environment.
const char* AccountFile() {
  const char* overridden = std::getenv("DEVICE_PLATFORM_ACCOUNT_FILE");
  return overridden != nullptr && *overridden != '\0' ? overridden : CLOUDPRINT_ACCOUNT_FILE;
}

bool CopyField(char* field, size_t size, const std::string& value) {
  if (value.size() >= size) return false;  // a cut credential would be a wrong one
  std::memcpy(field, value.c_str(), value.size() + 1);
  return true;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int ORVAPrinterGoogleInfoGet(GoogleAccountInfo* account) {
  if (account == nullptr) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_PARAM);
    return -1;
  }
  GoogleAccountInfo record{};
  bool valid = true;
  bool hasEmail = false;
  // A C library throws nothing: everything that may allocate, the visitor's own copy of its
  // callback included, stays inside the try.
  try {
    device_platform::IniVisitor visitor;
    visitor.onEntry = [&](const std::string& section, const std::string& key, const std::string& value) {
      if (!section.empty()) return true;
      if (key == "email") {
        hasEmail = true;
        valid = valid && CopyField(record.szEmail, sizeof record.szEmail, value);
      } else if (key == "password") {
        valid = valid && CopyField(record.szPassword, sizeof record.szPassword, value);
      } else if (key == "refresh_token") {
        valid = valid && CopyField(record.szRefreshToken, sizeof record.szRefreshToken, value);
      }
      return true;
    };
    if (!device_platform::ReadIniFile(AccountFile(), visitor)) {
      DEVICE_FAIL(kUnit, OLIBC_ERR_OPEN);
      return -1;
    }
  } catch (...) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_NOMEM);
    return -1;
  }
  if (!valid || !hasEmail) {
    DEVICE_FAIL(kUnit, OLIBC_ERR_NOACCOUNT);
    return -1;
  }
  *account = record;
  return 0;
}
