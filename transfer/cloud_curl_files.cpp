// Reading back, naming and removing the response files the latest transfer left.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cloudprint.h"
#include "device_platform.h"
#include "transfer/cloud_curl_internal.h"
#include "util/boundary.h"
#include "util/export.h"
#include "util/latest_core_error.h"
#include "util/log.h"
#include "util/response_file.h"
#include "util/scope.h"

using cloudprint::transfer::kUnit;

namespace cloudprint::transfer {
namespace {

void DropBody(char** body) {
  std::free(*body);
  *body = nullptr;
}

int BodyGet(char** body) {
  int size = 0;  // the core library's counter: passed back, never read here
  if (body == nullptr) {
    CP_LOG_ERR("Bad parameter");
    return -1;
  }
  // Declared first, so it runs last: the file goes once it was opened, after it was closed.
  UnlinkWhenDone remover;
  ResponseFileReader reader;
  if (!reader.Open(gszCurlBody)) {
    CP_LOG_ERR("fopen failed. (%m)");
    DropBody(body);
    return -1;
  }
  remover.path = gszCurlBody;
  // A read that fails ends the reading as the end of the file does. Lines are appended as C
  // strings, so a NUL inside a line ends what is kept of it; runs of lines go in one append where
  // that keeps exactly what line-by-line appends would.
  while (reader.NextLines() == ResponseFileReader::Step::kLine) {
    if (OLIBCStrCat(body, &size, reader.line()) < 0) {
      const auto error = LatestCoreError();
      CP_LOG_ERR("string cat failed.[0x%04X %s:%d]", error.code, error.file, error.line);
      DropBody(body);
      return -1;
    }
  }
  return 0;
}

int DownloadFilePath(char* path, int size) {
  if (path == nullptr || size <= 0) {
    CP_LOG_ERR("Bad parameter");
    return -1;
  }
  std::snprintf(path, static_cast<size_t>(size), "%s", gszCurlBody);
  return 0;
}

void CleanTmpFile() {
  if (OLIBCFileExist(gszCurlHeader)) unlink(gszCurlHeader);
  if (OLIBCFileExist(gszCurlBody)) unlink(gszCurlBody);
}

}  // namespace
}  // namespace cloudprint::transfer

CP_EXPORT int ORVACurlHttpBodyGet(char** body) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::transfer::BodyGet(body); });
}

CP_EXPORT int ORVACurlGetDownloadFilePath(char* path, int size) {
  return cloudprint::Guarded(kUnit, __LINE__, -1, [&] { return cloudprint::transfer::DownloadFilePath(path, size); });
}

CP_EXPORT void ORVACurlCleanTmpFile(void) { cloudprint::Guarded(kUnit, __LINE__, cloudprint::transfer::CleanTmpFile); }
