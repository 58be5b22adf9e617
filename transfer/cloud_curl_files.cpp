// Reading back, naming and removing the response files the latest transfer left.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cloudprint.h"
#include "device_platform.h"
#include "transfer/cloud_curl_internal.h"
#include "util/export.h"
#include "util/handles.h"
#include "util/log.h"
#include "util/scope.h"

using cloudprint::Owned;
using cloudprint::LineBuffer;
using cloudprint::UnlinkWhenDone;


using cloudprint::transfer::kUnit;

CP_EXPORT int ORVACurlHttpBodyGet(char** body) {
  int size = 0;
  if (body == nullptr) {
    CP_LOG_ERR("%s:%d Bad parameter");
    return -1;
  }
  // Released in this order on every path: line buffer, file (closed), then the file removed.
  UnlinkWhenDone remover;
  Owned<FILE> file(std::fopen(gszCurlBody, "r"));
  LineBuffer line;
  if (!file) {
    CP_LOG_ERR("%s:%d fopen failed. (%m)");
    std::free(*body);
    *body = nullptr;
    return -1;
  }
  remover.path = gszCurlBody;  // opened: the file goes, whatever the reading finds
  // A read error ends the reading as the end of the file does.
  while (getdelim(&line.data, &line.capacity, '\n', file.get()) > 0) {
    if (OLIBCStrCat(body, &size, line.data) < 0) {
      CP_LOG_ERR("%s:%d string cat failed.[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
      std::free(*body);
      *body = nullptr;
      return -1;
    }
  }
  return 0;
}

CP_EXPORT int ORVACurlGetDownloadFilePath(char* path, int size) {
  if (path == nullptr || size <= 0) {
    CP_LOG_ERR("%s:%d Bad parameter");
    return -1;
  }
  std::snprintf(path, static_cast<size_t>(size), "%s", gszCurlBody);
  return 0;
}

CP_EXPORT void ORVACurlCleanTmpFile(void) {
  if (OLIBCFileExist(gszCurlHeader)) unlink(gszCurlHeader);
  if (OLIBCFileExist(gszCurlBody)) unlink(gszCurlBody);
}
