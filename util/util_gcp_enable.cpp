// Whether a printer may be offered to the cloud print service, from its section of the device's
// printer configuration. Only reads; every failure is the answer 0.
#include <strings.h>

#include "cloudprint.h"
#include "device_platform.h"
#include "util/boundary.h"
#include "util/export.h"
#include "util/latest_core_error.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util_internal.h"

using cloudprint::util::kUnit;

namespace cloudprint::util {
namespace {

constexpr int kSectionCapacity = 1024;

bool IsEmpty(const char* value) noexcept { return value == nullptr || value[0] == '\0'; }

int EligibleBySection(const OLIBCSzHash* section, const char* printerName) noexcept {
  // "on", "ON", "only", "One": only the first two characters count.
  const char* enable = OLIBCSzHashGetValue(section, "enable google cloud print");
  if (enable == nullptr || strncasecmp(enable, "on", 2) != 0) return 0;
  if (IsEmpty(OLIBCSzHashGetValue(section, "driver"))) {
    CP_LOG_ERR("printer=%s, no driver", printerName);
    return 0;
  }
  if (IsEmpty(OLIBCSzHashGetValue(section, "driver brand"))) {
    CP_LOG_ERR("printer=%s, no driver brand.", printerName);
    return 0;
  }
  return 1;
}

int IsGcpEnabled(const char* printerName) {
  if (printerName == nullptr) {
    CP_LOG_ERR("Bad parameter");
    return 0;
  }
  OLIBCSzHash* section = OLIBCSzHashAlloc(kSectionCapacity);
  if (section == nullptr) {
    const auto error = LatestCoreError();
    CP_LOG_ERR("malloc failed. [0x%04X %s:%d]", error.code, error.file, error.line);
    return 0;
  }
  int result = 0;
  // The reader may hand back another table in `section`; whichever it holds now is ours to free.
  if (OLIBCFileGetSection(settings::kPrinterConf, printerName, &section) < 0) {
    const auto error = LatestCoreError();
    CP_LOG_ERR("cannot open printer section. [0x%04X %s:%d]", error.code, error.file, error.line);
  } else {
    result = EligibleBySection(section, printerName);
  }
  if (section != nullptr) OLIBCSzHashFree(section);
  return result;
}

}  // namespace
}  // namespace cloudprint::util

CP_EXPORT int ORVAIsGCPEnable(const char* printerName) {
  return cloudprint::Guarded(kUnit, __LINE__, 0, [&] { return cloudprint::util::IsGcpEnabled(printerName); });
}
