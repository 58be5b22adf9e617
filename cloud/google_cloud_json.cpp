// JSON answers: the latest response body as a cJSON tree, and the verdict of its "success".
#include <cjson/cJSON.h>

#include <cstdlib>

#include "cloud/google_cloud_internal.h"
#include "cloudprint.h"
#include "util/boundary.h"
#include "util/cjson_handles.h"
#include "util/export.h"
#include "util/libc_handles.h"
#include "util/log.h"

using cloudprint::cloud::kUnit;

namespace cloudprint::cloud {
namespace {

cJSON* ParseBody() {
  char* text = nullptr;
  if (ORVACurlHttpBodyGet(&text) < 0) {
    CP_LOG_ERR("parse reponse failed");
    return nullptr;
  }
  MallocString body(text);
  // An empty body leaves the string null, which the parse turns down like any non-JSON text.
  cJSON* tree = body ? cJSON_Parse(body.get()) : nullptr;
  if (tree == nullptr) CP_LOG_ERR("parse json failed");
  return tree;
}

int Success() {
  Owned<cJSON> tree(ORVAGoolgeCloudJsonParser());
  if (!tree) {
    CP_LOG_ERR("parse cloud reponse failed");
    return 0;
  }
  // Member names are compared without regard to case; the value is read as cJSON keeps it:
  // 1 for true, 0 for false, null, strings and containers, numbers cut toward zero.
  const cJSON* success = cJSON_GetObjectItem(tree.get(), "success");
  return success != nullptr && success->valueint != 0 ? 1 : 0;
}

}  // namespace
}  // namespace cloudprint::cloud

CP_EXPORT cJSON* ORVAGoolgeCloudJsonParser(void) {
  return cloudprint::Guarded(kUnit, __LINE__, static_cast<cJSON*>(nullptr), cloudprint::cloud::ParseBody);
}

CP_EXPORT int ORVAGoolgeCloudJsonSuccess(void) {
  return cloudprint::Guarded(kUnit, __LINE__, 0, cloudprint::cloud::Success);
}
