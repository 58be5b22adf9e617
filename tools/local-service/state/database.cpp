#include "state/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lsvc {
namespace {

// "CPLS" in the database header: a file with any other application id is not this service's.
constexpr std::int64_t kApplicationId = 0x43504C53;
// Each step takes a state database from the version before it (its `user_version`) to its own
// number; a new build adds a step and never changes an old one, so every older state database
// opens after the steps it lacks. A fresh database runs them all.
struct Migration {
  std::int64_t version;
  const char* sql;
};
const Migration kMigrations[] = {
    {1,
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
     "  update_ms INTEGER NOT NULL);"},
    // Titles have a limit now (kMaxTitleCharacters); those stored before it are cut to it.
    {2, "UPDATE jobs SET title = substr(title, 1, 1024) WHERE length(title) > 1024;"},
    // The request inspector's rows: a run of the same request is one row with its count. (IF NOT
    // EXISTS: a database whose user_version was set back by hand may have the table already.)
    {3,
     "CREATE TABLE IF NOT EXISTS requests ("
     "  id INTEGER PRIMARY KEY,"
     "  first_ms INTEGER NOT NULL,"
     "  last_ms INTEGER NOT NULL,"
     "  count INTEGER NOT NULL,"
     "  account TEXT NOT NULL,"
     "  call TEXT NOT NULL,"
     "  method TEXT NOT NULL,"
     "  path TEXT NOT NULL,"
     "  status INTEGER NOT NULL,"
     "  duration_ms INTEGER NOT NULL,"
     "  request_headers TEXT NOT NULL,"
     "  form TEXT NOT NULL,"
     "  response_status TEXT NOT NULL,"
     "  response_headers TEXT NOT NULL,"
     "  response_body TEXT NOT NULL);"
     "CREATE INDEX IF NOT EXISTS requests_by_account_and_call ON requests(account, call);"},
    // The armed scenarios that fired on a request, so the inspector can say so.
    {4, "ALTER TABLE requests ADD COLUMN scenario TEXT NOT NULL DEFAULT '';"},
    // Printers a connector registers at run time (the printers row keeps id, name and owner, as
    // for the configuration's), and the ticket a job was submitted with. Tables of their own, so
    // the step can run again (IF NOT EXISTS, as above); each row goes with the row it belongs to.
    {5,
     "CREATE TABLE IF NOT EXISTS registrations ("
     "  printer_id TEXT PRIMARY KEY,"
     "  proxy TEXT NOT NULL,"
     "  capabilities TEXT NOT NULL,"
     "  state TEXT NOT NULL,"
     "  state_message TEXT NOT NULL,"
     "  state_reasons TEXT NOT NULL,"
     "  create_ms INTEGER NOT NULL,"
     "  update_ms INTEGER NOT NULL);"
     "CREATE TABLE IF NOT EXISTS tickets ("
     "  job_id TEXT PRIMARY KEY,"
     "  ticket TEXT NOT NULL);"
     "CREATE TRIGGER IF NOT EXISTS registration_goes_with_its_printer AFTER DELETE ON printers BEGIN"
     "  DELETE FROM registrations WHERE printer_id = old.id; END;"
     "CREATE TRIGGER IF NOT EXISTS ticket_goes_with_its_job AFTER DELETE ON jobs BEGIN"
     "  DELETE FROM tickets WHERE job_id = old.id; END;"},
};
constexpr std::int64_t kSchemaVersion = sizeof kMigrations / sizeof kMigrations[0];

// SQLite's file header: its magic text, and the big-endian user_version and application_id.
constexpr char kSqliteMagic[] = "SQLite format 3";
constexpr std::size_t kHeaderBytes = 100;
constexpr std::size_t kUserVersionAt = 60;
constexpr std::size_t kApplicationIdAt = 68;

std::int64_t BigEndian32(const unsigned char* bytes) {
  return static_cast<std::int64_t>((std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                   (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]});
}

}  // namespace

Query::Query(Database& db, const char* sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &raw, nullptr) != SQLITE_OK) db.Fail("prepare");
  statement_.reset(raw);
}

Query& Query::Bind(int index, const std::string& value) {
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
  db_.Fail("step");
}

void Query::Run() {
  while (Step()) {
  }
}

std::string Query::Text(int column) const {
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
  const std::string message = std::string("state database: ") + what + ": " + sqlite3_errmsg(db_.get());
  if (sqlite3_errcode(db_.get()) == SQLITE_FULL) throw StorageFull(message);
  throw DatabaseError(message);
}

bool Database::Open(const std::string& path, std::string& error) {
  if (access(path.c_str(), F_OK) != 0) {
    if (!Create(path, error)) return false;
    created_ = true;
  } else if (!CheckHeader(path, error)) {
    return false;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    error = path + ": cannot open the state database: " + (raw != nullptr ? sqlite3_errmsg(raw) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_.get(), 5000);
  return Check(path, error);
}

bool Database::Create(const std::string& path, std::string& error) {
  const std::string temp = path + ".new";
  std::remove(temp.c_str());
  try {
    Database fresh;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    fresh.db_.reset(raw);
    if (rc != SQLITE_OK) fresh.Fail("create");
    fresh.Exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    fresh.Migrate(0);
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

namespace {
const char kLeaveAlone[] = "; it was left as it is (move it away to start with an empty state)";
}  // namespace

// Read from the file itself before SQLite opens it: an open for writing would roll back another
// program's unfinished transaction (a hot journal), and so change a file that is not ours.
bool Database::CheckHeader(const std::string& path, std::string& error) {
  const std::string refusal = path + ": not a state database of this service";
  FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    error = path + ": cannot open the state database: " + std::strerror(errno) + kLeaveAlone;
    return false;
  }
  unsigned char header[kHeaderBytes];
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  if (got == 0) {
    error = refusal + " (another application's or an empty file)" + kLeaveAlone;
    return false;
  }
  if (got < kHeaderBytes || std::memcmp(header, kSqliteMagic, sizeof kSqliteMagic) != 0) {
    error = refusal + " (file is not a database)" + kLeaveAlone;
    return false;
  }
  if (BigEndian32(header + kApplicationIdAt) != kApplicationId) {
    error = refusal + " (another application's or an empty file)" + kLeaveAlone;
    return false;
  }
  const std::int64_t version = BigEndian32(header + kUserVersionAt);
  if (version > kSchemaVersion) {
    error = path + ": state database of schema " + std::to_string(version) + ", this service reads " +
            std::to_string(kSchemaVersion) + " and older" + kLeaveAlone;
    return false;
  }
  return true;
}

// Runs the steps after `from` in one transaction, so a database is at one version or the next.
void Database::Migrate(std::int64_t from) {
  if (from >= kSchemaVersion) return;
  Transaction transaction(*this);
  for (const Migration& step : kMigrations) {
    if (step.version > from) Exec(step.sql);
  }
  Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  transaction.Commit();
}

bool Database::Check(const std::string& path, std::string& error) {
  const std::string refusal = path + ": not a state database of this service";
  const std::string leaveAlone = kLeaveAlone;
  try {
    if (Single("PRAGMA application_id") != kApplicationId) {
      error = refusal + " (another application's or an empty file)" + leaveAlone;
      return false;
    }
    const std::int64_t stored = Single("PRAGMA user_version");
    if (stored > kSchemaVersion || stored < 1) {
      error = path + ": state database of schema " + std::to_string(stored) + ", this service reads " +
              std::to_string(kSchemaVersion) + " and older" + leaveAlone;
      return false;
    }
    {
      Query integrity(*this, "PRAGMA integrity_check");
      integrity.Step();
      if (integrity.Text(0) != "ok") {
        error = path + ": state database is damaged (" + integrity.Text(0) + ")" + leaveAlone;
        return false;
      }
    }
    // A commit is on disk before the answer that confirms it goes out. The journal file stays
    // (emptied) between transactions, so the room it took is there for the next one, also when
    // the file system is full by then: a cancel or a delete still finds room to be made.
    Exec("PRAGMA synchronous = FULL");
    Exec("PRAGMA journal_mode = PERSIST");
    Migrate(stored);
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

std::int64_t Database::Single(const char* sql) {
  Query query(*this, sql);
  query.Step();
  return query.Int(0);
}

Transaction::Transaction(Database& db) : db_(db) { db_.Exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  done_ = true;
}

}  // namespace lsvc
