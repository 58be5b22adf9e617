// The local service's state database as a test reads it from outside, read-only.
#ifndef CPTEST_STATE_DATABASE_H
#define CPTEST_STATE_DATABASE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "tools/local-service/state/sqlite_handles.h"

namespace cptest {

// The schema version the service keeps in the database (PRAGMA user_version).
inline std::int64_t UserVersion(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  cloudprint::Owned<sqlite3> db(raw);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db.get(), "PRAGMA user_version", -1, &query, nullptr);
  sqlite3_step(query);
  const std::int64_t version = sqlite3_column_int64(query, 0);
  sqlite3_finalize(query);
  return version;
}

}  // namespace cptest

#endif
