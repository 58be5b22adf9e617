// The line syntax shared by the stand-ins' configuration files (see docs/platform.md).
#ifndef DEVICE_PLATFORM_CORE_INI_H
#define DEVICE_PLATFORM_CORE_INI_H

#include <functional>
#include <string>

namespace device_platform {

struct IniVisitor {
  // Called for every "[section]" line.
  std::function<void(const std::string& section)> onSection;
  // Called for every "key = value" line, with the name of the section above it ("" before the
  // first); returning false stops the reading.
  std::function<bool(const std::string& section, const std::string& key, const std::string& value)> onEntry;
};

// Returns false when the file cannot be read.
bool ReadIniFile(const char* path, const IniVisitor& visitor);

}  // namespace device_platform

#endif
