// The service's state database: one SQLite file in the state folder, made at first start,
// checked to be this service's own at every later one.
#ifndef CLOUDPRINT_LOCAL_SERVICE_DATABASE_H
#define CLOUDPRINT_LOCAL_SERVICE_DATABASE_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "state/sqlite_handles.h"

namespace lsvc {

// A failed statement. The store's callers answer it as an internal error.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write that found the file system full: the caller answers that the storage is full.
class StorageFull : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class Database;

// One prepared statement: bind by position (from 1), step through rows, read columns (from 0).
class Query {
 public:
  Query(Database& db, const char* sql);
  Query& Bind(int index, const std::string& value);
  Query& Bind(int index, std::int64_t value);
  // True while there is a row; false when done. Throws on an error.
  bool Step();
  // Runs a statement that returns no rows.
  void Run();
  std::string Text(int column) const;
  std::int64_t Int(int column) const;

 private:
  Database& db_;
  cloudprint::Owned<sqlite3_stmt> statement_;
};

class Database {
 public:
  // Opens the database at `path`. A missing file is made, with the schema, at a temporary name
  // and renamed into place, so a crash while it is made leaves no half-made database behind.
  // A file that is not this service's database, is of a newer schema or fails the integrity
  // check is refused and left as it is; the first two are seen in the file's header before
  // SQLite opens it. An older schema is brought up to date. Returns false and sets `error` then.
  bool Open(const std::string& path, std::string& error);
  bool created() const { return created_; }
  void Exec(const char* sql);
  [[noreturn]] void Fail(const char* what) const;
  sqlite3* handle() const { return db_.get(); }

 private:
  bool Create(const std::string& path, std::string& error);
  bool CheckHeader(const std::string& path, std::string& error);
  bool Check(const std::string& path, std::string& error);
  void Migrate(std::int64_t from);
  std::int64_t Single(const char* sql);
  cloudprint::Owned<sqlite3> db_;
  bool created_ = false;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless Commit() ran, so a failed or
// throwing write leaves nothing behind.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace lsvc

#endif
