/*
 * Opens or creates the SQLite state file and wraps statements and transactions so that SQLite
 * errors surface as DatabaseError. Open makes a missing file through Create, then has Check accept
 * or refuse whatever is at the path; these three turn the exception into an error text and false.
 * Query and Transaction keep a reference to their Database, which must outlive them.
 */
#include "database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace lsvc {
namespace {

// "CPLS" in the database header: a file with any other application id is not this service's.
constexpr std::int64_t kApplicationId = 0x43504C53;
// Check accepts exactly this number, so raising it makes the service refuse files written with the
// old one.
constexpr std::int64_t kSchemaVersion = 1;

// NOCASE makes two emails that differ only in ASCII letter case the same key. An INTEGER PRIMARY
// KEY is SQLite's row id, filled in by SQLite when an insert leaves it out.
const char kSchema[] =
    "CREATE TABLE accounts ("
    "  email TEXT PRIMARY KEY COLLATE NOCASE,"
    "  password TEXT NOT NULL,"
    "  refresh_token TEXT NOT NULL);"
    "CREATE TABLE printers ("
    "  position INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE,"
    "  name TEXT NOT NULL,"
    "  owner TEXT NOT NULL);"
    "CREATE TABLE jobs ("
    "  position INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE,"
    "  printer_id TEXT NOT NULL,"
    "  owner TEXT NOT NULL,"
    "  title TEXT NOT NULL,"
    "  status TEXT NOT NULL,"
    "  message TEXT NOT NULL,"
    "  size INTEGER NOT NULL,"
    "  submitter TEXT NOT NULL,"
    "  create_ms INTEGER NOT NULL,"
    "  update_ms INTEGER NOT NULL);";

}  // namespace

Query::Query(Database& db, const char* sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &raw, nullptr) != SQLITE_OK) db.Fail("prepare");
  statement_.reset(raw);
}

Query& Query::Bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT has SQLite copy the text, so a temporary string may be bound. Parameters
  // count from 1, while the columns of Text and Int count from 0.
  if (sqlite3_bind_text(statement_.get(), index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    db_.Fail("bind");
  }
  return *this;
}

Query& Query::Bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) db_.Fail("bind");
  return *this;
}

bool Query::Step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Fail throws, so control does not run off the end of this function.
  db_.Fail("step");
}

void Query::Run() {
  while (Step()) {
  }
}

std::string Query::Text(int column) const {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // byte count. A NULL column reads as an empty string.
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  return text == nullptr ? ""
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column)));
}

std::int64_t Query::Int(int column) const { return sqlite3_column_int64(statement_.get(), column); }

void Database::Exec(const char* sql) {
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
}

void Database::Fail(const char* what) const {
  throw DatabaseError(std::string("state database: ") + what + ": " + sqlite3_errmsg(db_.get()));
}

bool Database::Open(const std::string& path, std::string& error) {
  // created_ is set only when the file was absent and Create succeeded.
  if (access(path.c_str(), F_OK) != 0) {
    if (!Create(path, error)) return false;
    created_ = true;
  }
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a file that vanished meanwhile is an error, not a new empty
  // database. NOMUTEX leaves it to the callers not to use this connection from two threads at
  // once.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before the result is looked at, since SQLite usually returns a handle even on failure,
  // and it must be closed.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    error = path + ": cannot open the state database: " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_.get(), 5000);
  return Check(path, error);
}

bool Database::Create(const std::string& path, std::string& error) {
  // The file is built under a second name and renamed when complete, so a failure halfway leaves
  // nothing at the real path.
  const std::string temp = path + ".new";
  // A leftover from an interrupted attempt would make CREATE TABLE fail.
  std::remove(temp.c_str());
  try {
    // Its scope ends with the try block, so the connection is closed before the file is renamed
    // or, after an error, removed.
    Database fresh;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    fresh.db_.reset(raw);
    if (rc != SQLITE_OK) fresh.Fail("create");
    Transaction transaction(fresh);
    fresh.Exec(kSchema);
    fresh.Exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    fresh.Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    transaction.Commit();
  } catch (const DatabaseError& e) {
    std::remove(temp.c_str());
    error = temp + ": " + e.what();
    return false;
  }
  // It holds the accounts' passwords and refresh tokens.
  if (chmod(temp.c_str(), 0600) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot put the new state database in place";
    return false;
  }
  return true;
}

bool Database::Check(const std::string& path, std::string& error) {
  const std::string refusal = path + ": not a state database of this service";
  const std::string leaveAlone = "; it was left as it is (move it away to start with an empty state)";
  try {
    Query id(*this, "PRAGMA application_id");
    id.Step();
    // SQLite reports 0 for a database that never set an id, so an empty file ends here too.
    if (id.Int(0) != kApplicationId) {
      error = refusal + " (another application's or an empty file)" + leaveAlone;
      return false;
    }
    Query version(*this, "PRAGMA user_version");
    version.Step();
    if (version.Int(0) != kSchemaVersion) {
      error = path + ": state database of schema " + std::to_string(version.Int(0)) + ", this service reads " +
              std::to_string(kSchemaVersion) + leaveAlone;
      return false;
    }
    Query integrity(*this, "PRAGMA integrity_check");
    integrity.Step();
    // A sound database yields the single row "ok"; otherwise the first row describes a problem and
    // goes into the message.
    if (integrity.Text(0) != "ok") {
      error = path + ": state database is damaged (" + integrity.Text(0) + ")" + leaveAlone;
      return false;
    }
    // A commit is on disk before the answer that confirms it goes out.
    Exec("PRAGMA synchronous = FULL");
  } catch (const DatabaseError&) {
    if (sqlite3_errcode(db_.get()) == SQLITE_CORRUPT) {
      error = path + ": state database is damaged (" + sqlite3_errmsg(db_.get()) + ")" + leaveAlone;
      return false;
    }
    // SQLite says "file is not a database" for anything without its header.
    error = refusal + " (" + sqlite3_errmsg(db_.get()) + ")" + leaveAlone;
    return false;
  }
  return true;
}

// IMMEDIATE takes the write lock now, so a clash with another writer shows here and not at a later
// write.
Transaction::Transaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Calls SQLite directly and ignores the result, because Exec could throw and an exception
  // leaving a destructor ends the program.
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  // Reached only if COMMIT succeeded; after a throw the destructor still rolls back.
  done_ = true;
}

}  // namespace lsvc
