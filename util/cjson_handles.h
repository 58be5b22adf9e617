// Owners of cJSON's trees and texts, in the project's one owner template.
#ifndef CLOUDPRINT_UTIL_CJSON_HANDLES_H
#define CLOUDPRINT_UTIL_CJSON_HANDLES_H

#include <cjson/cJSON.h>

#include "util/handles.h"

namespace cloudprint {

CLOUDPRINT_OWNER(cJSON, cJSON_Delete)
CLOUDPRINT_NAMED_OWNER(JsonText, char, cJSON_free)  // texts cJSON printed

}  // namespace cloudprint

#endif
