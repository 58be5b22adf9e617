// Owners of the SQLite handles, in the project's one owner template. Kept apart from
// util/handles.h so that only the local service needs SQLite's header.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SQLITE_HANDLES_H
#define CLOUDPRINT_LOCAL_SERVICE_SQLITE_HANDLES_H

#include <sqlite3.h>

#include "util/handles.h"

namespace cloudprint {

CLOUDPRINT_OWNER(sqlite3, sqlite3_close_v2)
CLOUDPRINT_OWNER(sqlite3_stmt, sqlite3_finalize)

}  // namespace cloudprint

#endif
