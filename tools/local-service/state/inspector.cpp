/*
 * Moves answered requests into the requests table and reads them back. Record queues a row, the
 * writer thread started by Open takes the whole queue at once and passes each row to Write inside
 * one transaction, and Latest and Distinct query the table after a Flush. queueMutex_ guards the
 * queue and its counters, mutex_ the connection, and no code here holds both at once.
 * RequestFields drives the SELECT lists, the reading back and the size estimate. Until Open
 * succeeds, Record drops its row and reads return nothing.
 */
#include "state/inspector.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace lsvc {

namespace {

// Estimates a queued row's memory as the struct plus its text lengths; a text column added to
// RequestFields is counted without a change here.
std::size_t RowBytes(const InspectedRequest& r) {
  std::size_t bytes = sizeof r;
  for (const RequestField& field : RequestFields()) {
    if (field.text != nullptr) bytes += (r.*field.text).size();
  }
  return bytes;
}

}  // namespace

// Each entry sets exactly one of the two member pointers, and ReadRequest picks Text or Int by
// which one is null. The order here is the column order of every SELECT built from it.
const std::vector<RequestField>& RequestFields() {
  using R = InspectedRequest;
  constexpr unsigned kListAndRun = kInList | kInRun;
  constexpr unsigned kListAndDetail = kInList | kInDetail;
  static const std::vector<RequestField> fields = {
      {"id", "id", kInAnyView, nullptr, &R::id},
      {"first_ms", "first", kListAndRun, nullptr, &R::firstMs},
      {"last_ms", "last", kListAndRun, nullptr, &R::lastMs},
      {"count", "count", kListAndRun, nullptr, &R::count},
      {"account", "account", kListAndRun, &R::account},
      {"call", "call", kListAndRun, &R::call},
      {"method", "method", kListAndRun, &R::method},
      {"path", "path", kListAndRun, &R::path},
      {"status", "status", kInAnyView, nullptr, &R::status},
      {"duration_ms", "durationMs", kListAndRun, nullptr, &R::durationMs},
      {"request_headers", "requestHeaders", kListAndDetail, &R::requestHeaders},
      {"form", "form", kListAndDetail, &R::form},
      {"response_status", "responseStatus", kListAndDetail, &R::responseStatus},
      {"response_headers", "responseHeaders", kListAndDetail, &R::responseHeaders},
      {"response_body", "responseBody", kListAndDetail, &R::responseBody},
      {"scenario", "scenario", kInDetail | kInRun, &R::scenario},
  };

  return fields;
}

std::string RequestColumns(unsigned views) {
  std::string columns;
  for (const RequestField& field : RequestFields()) {
    if ((field.views & views) == 0) continue;
    if (!columns.empty()) columns += ", ";
    columns += field.column;
  }
  return columns;
}

// `views` must be the value given to RequestColumns for this query, since columns are matched by
// position alone. With kInRun, duration_ms is column 9 and scenario column 10, because the five
// fields between them are skipped without advancing `column`. Skipped fields keep the value they
// had in `r`.
void ReadRequest(const Query& q, unsigned views, InspectedRequest& r) {
  int column = 0;
  for (const RequestField& field : RequestFields()) {
    if ((field.views & views) == 0) continue;
    if (field.text != nullptr) {
      r.*field.text = q.Text(column);
    } else {
      r.*field.number = q.Int(column);
    }
    ++column;
  }
}

bool Inspector::Open(const std::string& path, std::size_t maxRows, std::string& error) {
  maxRows_ = maxRows;
  open_ = db_.Open(path, error);
  if (!open_) return false;
  // The writer takes no signal: the service waits for its stop signals on a thread of its own.
  sigset_t all;
  sigset_t before;
  // A new thread inherits its creator's signal mask, so everything is blocked just while the
  // writer is started, then the caller's mask is put back.
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  writer_ = std::thread([this] { Writer(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return open_;
}

Inspector::~Inspector() {
  {
    // Set under the lock, so the writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard<std::mutex> lock(queueMutex_);
    ending_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Inspector::Record(InspectedRequest request) {
  if (!open_) return;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    const std::size_t bytes = RowBytes(request);
    // Only accepted rows reach queuedCount_; counting a dropped one would leave Flush waiting for
    // a row that never gets written.
    if (queuedBytes_ + bytes > kMaxQueuedBytes) return;
    queuedBytes_ += bytes;
    queue_.push_back(std::move(request));
    ++queuedCount_;
  }
  queued_.notify_one();
}

// Call it before taking mutex_: the writer needs that lock to finish its batch. The target is
// fixed on entry, so rows arriving later do not prolong the wait, and after two seconds the reader
// goes on with what is stored.
void Inspector::Flush() const {
  std::unique_lock<std::mutex> lock(queueMutex_);
  const std::uint64_t target = queuedCount_;
  if (writtenCount_ >= target) return;
  hurry_ = true;
  queued_.notify_one();
  written_.wait_for(lock, std::chrono::seconds(2), [&] { return writtenCount_ >= target; });
}

// Writes what came in, then waits out the interval, so that a busy service writes a batch at a
// time: each transaction's syncs are shared by all the rows in it.
void Inspector::Writer() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (;;) {
    queued_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    if (!ending_ && !hurry_) queued_.wait_for(lock, kWriteInterval, [&] { return ending_ || hurry_; });
    hurry_ = false;
    std::deque<InspectedRequest> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    // Copied before unlocking: if the end is signalled during the write, the loop makes one more
    // round and picks up rows queued meanwhile.
    const bool ending = ending_;
    lock.unlock();
    {
      std::lock_guard<std::mutex> db(mutex_);
      try {
        Transaction transaction(db_);
        for (const InspectedRequest& r : batch) Write(r);
        transaction.Commit();
      } catch (const DatabaseError&) {
        // The inspector shows what it could keep; a request is never failed for its row.
      }
    }
    lock.lock();
    // Counts the batch even when its transaction was rolled back, so readers in Flush do not wait
    // for rows that are lost.
    writtenCount_ += batch.size();
    written_.notify_all();
    if (ending && queue_.empty()) return;
  }
}

void Inspector::Write(const InspectedRequest& r) {
  {
    std::int64_t newest = 0;
    {
      // Compares with the newest row only: requests A, A, B, A become three rows, A counted twice,
      // then B, then A.
      Query last(db_,
                 "SELECT id FROM requests WHERE id = (SELECT max(id) FROM requests) AND account = ?1 AND call = ?2 "
                 "AND method = ?3 AND path = ?4 AND status = ?5 AND scenario = ?6");
      last.Bind(1, r.account).Bind(2, r.call).Bind(3, r.method).Bind(4, r.path).Bind(5, std::int64_t{r.status});
      last.Bind(6, r.scenario);
      if (last.Step()) newest = last.Int(0);
    }
    if (newest != 0) {
      // The same request again: the row counts it and shows the latest one.
      Query update(db_,
                   "UPDATE requests SET count = count + 1, last_ms = ?1, duration_ms = ?2, request_headers = ?3, "
                   "form = ?4, response_status = ?5, response_headers = ?6, response_body = ?7 WHERE id = ?8");
      update.Bind(1, r.lastMs).Bind(2, r.durationMs).Bind(3, r.requestHeaders).Bind(4, r.form);
      update.Bind(5, r.responseStatus).Bind(6, r.responseHeaders).Bind(7, r.responseBody).Bind(8, newest);
      update.Run();
    } else {
      Query insert(db_,
                   "INSERT INTO requests (first_ms, last_ms, count, account, call, method, path, status, duration_ms, "
                   "request_headers, form, response_status, response_headers, response_body, scenario) "
                   "VALUES (?1, ?1, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
      insert.Bind(1, r.lastMs).Bind(2, r.account).Bind(3, r.call).Bind(4, r.method).Bind(5, r.path);
      insert.Bind(6, std::int64_t{r.status}).Bind(7, r.durationMs).Bind(8, r.requestHeaders).Bind(9, r.form);
      insert.Bind(10, r.responseStatus).Bind(11, r.responseHeaders).Bind(12, r.responseBody).Bind(13, r.scenario);
      insert.Run();
      // Only an insert adds a row, so only it trims. With 1000 rows kept and newest id 1500, ids
      // up to 500 go and 501 to 1500 stay.
      Query trim(db_, "DELETE FROM requests WHERE id <= (SELECT max(id) FROM requests) - ?1");
      trim.Bind(1, static_cast<std::int64_t>(maxRows_));
      trim.Run();
    }
  }
}

std::vector<InspectedRequest> Inspector::Latest(const std::string& account, const std::string& call,
                                                std::size_t limit) const {
  Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<InspectedRequest> rows;
  if (!open_) return rows;
  try {
    const std::string sql = "SELECT " + RequestColumns(kInList) +
                            " FROM requests WHERE (?1 = '' OR account = ?1) AND (?2 = '' OR call = ?2) "
                            "ORDER BY id DESC LIMIT ?3";
    Query q(db_, sql.c_str());
    q.Bind(1, account).Bind(2, call).Bind(3, static_cast<std::int64_t>(limit));
    while (q.Step()) {
      InspectedRequest r;
      ReadRequest(q, kInList, r);
      rows.push_back(std::move(r));
    }
  } catch (const DatabaseError&) {
  }
  return rows;
}

std::vector<std::string> Inspector::Distinct(const char* column) const {
  Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> values;
  // A column name cannot be bound as a parameter, so the argument only chooses between two fixed
  // statements; any other name gives an empty list.
  if (!open_ || (std::strcmp(column, "account") != 0 && std::strcmp(column, "call") != 0)) return values;
  try {
    Query q(db_, std::strcmp(column, "account") == 0 ? "SELECT DISTINCT account FROM requests ORDER BY account"
                                                     : "SELECT DISTINCT call FROM requests ORDER BY call");
    while (q.Step()) values.push_back(q.Text(0));
  } catch (const DatabaseError&) {
  }
  return values;
}

}  // namespace lsvc
