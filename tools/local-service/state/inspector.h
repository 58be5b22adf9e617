// The request inspector: the latest requests the service answered, in detail (headers, fields,
// the answer's head and the start of its body, every secret masked), kept in the state database
// so they survive a restart, at most `inspector_rows` of them. A run of the same request (a
// device polling) is one row with its count and the time of its latest. It has a connection to
// the database of its own, so its writes never mix with the store's transactions. A request
// only queues its row: one writer thread writes what came in, many rows per transaction, at
// most every kWriteInterval, so no request waits for the disk and a crash loses at most the
// rows of that interval (never a job: the store commits those itself before it answers).
// What is read waits for the rows queued before it. Any worker thread may call in.
#ifndef CLOUDPRINT_LOCAL_SERVICE_INSPECTOR_H
#define CLOUDPRINT_LOCAL_SERVICE_INSPECTOR_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state/database.h"

namespace lsvc {

struct InspectedRequest {
  std::int64_t id = 0;
  std::int64_t firstMs = 0;  // milliseconds since the epoch
  std::int64_t lastMs = 0;
  std::int64_t count = 1;
  std::string account;  // the e-mail address, "console", or ""
  std::string call;     // "search", ..., "login", "token", or the path
  std::string method;
  std::string path;
  std::int64_t status = 0;
  std::int64_t durationMs = 0;
  std::string requestHeaders;  // header lines, masked
  std::string form;            // "name=value" lines, masked
  std::string responseStatus;  // "HTTP/1.1 200 OK"
  std::string responseHeaders;
  std::string responseBody;  // its first 4 KiB, masked
  std::string scenario;      // the armed scenarios that fired on it, or ""
};

// An inspector row's columns, written once: what the queries select and read back, and the names
// the console shows them by. A column is a text or a number.
// Which of the console's views show a column: the list of requests, one request in detail, a run.
inline constexpr unsigned kInList = 1;
inline constexpr unsigned kInDetail = 2;
inline constexpr unsigned kInRun = 4;
inline constexpr unsigned kInAnyView = kInList | kInDetail | kInRun;
struct RequestField {
  const char* column;
  const char* json;
  unsigned views;
  std::string InspectedRequest::*text = nullptr;
  std::int64_t InspectedRequest::*number = nullptr;
};
const std::vector<RequestField>& RequestFields();
// The columns of the fields in any of `views`, for a SELECT, in RequestFields' order; and a row so
// selected read back.
std::string RequestColumns(unsigned views);
void ReadRequest(const Query& q, unsigned views, InspectedRequest& r);

// What the console's request view shows: "" in a field matches every row; `status` is a status
// code, or "failed" for every answer from 400 up.
struct InspectorFilter {
  std::string account;
  std::string call;
  std::string status;
};

// A run of the same request (account, call, method, path, status and scenario) as one line of the
// console, however many other requests came between its members, until it pauses for longer
// than kRunPauseMs. `id` is its first row's: it stays while the run goes on.
struct RequestRun : InspectedRequest {
  std::int64_t latestId = 0;  // the row whose details the line opens; durationMs is its request's
};

// Where the rows a poll reads stand: any new or counted request moves it, and so does the oldest
// of them leaving. A request is counted only on
// the newest row, so the runs changed since a cursor are those whose latest row is its newest or
// a newer one.
struct InspectorCursor {
  std::int64_t newestId = 0;
  std::int64_t requests = 0;  // the kept rows' counts, summed
  std::int64_t oldestId = 0;
};

class Inspector {
 public:
  static constexpr std::size_t kBodyBytes = 4096;
  static constexpr auto kWriteInterval = std::chrono::milliseconds(250);
  // Rows waiting for the writer, at most; more are dropped (the disk is that far behind).
  static constexpr std::size_t kMaxQueuedBytes = 16u << 20;

  Inspector() = default;
  ~Inspector();  // writes what is queued
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Opens its own connection to the state database the store opened (and brought up to date).
  bool Open(const std::string& path, std::size_t maxRows, std::string& error);
  // Queues the row. Best effort: a row that cannot be written (a full disk) is dropped, the
  // request stands.
  void Record(InspectedRequest request);
  // Newest first; "" matches every account or call.
  std::vector<InspectedRequest> Latest(const std::string& account, const std::string& call, std::size_t limit) const;
  // The accounts and calls among the kept rows, for the filters.
  std::vector<std::string> Distinct(const char* column) const;

  // The console's side (inspector_runs.cpp): the runs among the kept rows that pass the filter,
  // newest first; one row in detail; where the rows stand.
  static constexpr std::int64_t kRunPauseMs = 10 * 60 * 1000;
  std::vector<RequestRun> Runs(const InspectorFilter& filter) const;
  bool Detail(std::int64_t id, InspectedRequest& row) const;
  InspectorCursor Cursor() const;
  // The statuses among the kept rows, for the filter.
  std::vector<int> Statuses() const;

 private:
  void Write(const InspectedRequest& request);  // with mutex_ held
  void Writer();
  // Waits (briefly) until the rows queued so far are written.
  void Flush() const;

  mutable std::mutex mutex_;  // the connection
  mutable Database db_;
  std::size_t maxRows_ = 0;
  bool open_ = false;

  mutable std::mutex queueMutex_;
  mutable std::condition_variable queued_;
  mutable std::condition_variable written_;
  std::deque<InspectedRequest> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t queuedCount_ = 0;  // rows queued since the start
  std::uint64_t writtenCount_ = 0;
  mutable bool hurry_ = false;  // a reader waits
  bool ending_ = false;
  std::thread writer_;
};

}  // namespace lsvc

#endif
