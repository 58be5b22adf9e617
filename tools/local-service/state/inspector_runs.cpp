// The request inspector as the console reads it: runs of the same request, one row in detail, and
// a cursor, so a poll that finds nothing new costs a few bytes.
#include <map>
#include <tuple>

#include "state/inspector.h"

namespace lsvc {
namespace {

bool Passes(const InspectorFilter& filter, const RequestRun& row) {
  if (!filter.account.empty() && row.account != filter.account) return false;
  if (!filter.call.empty() && row.call != filter.call) return false;
  if (filter.status.empty()) return true;
  if (filter.status == "failed") return row.status >= 400;
  return std::to_string(row.status) == filter.status;
}

using RunKey = std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::string>;

// The newest rows a poll reads at most, whatever `inspector_rows` keeps: enough for hours of a
// polling device, few enough for a poll a second.
constexpr std::int64_t kRowsRead = 20000;

}  // namespace

std::vector<RequestRun> Inspector::Runs(const InspectorFilter& filter) const {
  Flush();  // rows still queued for the writer belong in the answer
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RequestRun> runs;
  if (!open_) return runs;
  try {
    // Oldest first, so each row joins the run its key has open, or opens one.
    const std::string sql =
        "SELECT * FROM (SELECT " + RequestColumns(kInRun) + " FROM requests ORDER BY id DESC LIMIT ?1) ORDER BY id";
    Query q(db_, sql.c_str());
    q.Bind(1, kRowsRead);
    std::map<RunKey, std::size_t> open;  // key -> its latest run in `runs`
    while (q.Step()) {
      RequestRun row;
      ReadRequest(q, kInRun, row);
      row.latestId = row.id;
      if (!Passes(filter, row)) continue;
      RunKey key{row.account, row.call, row.method, row.path, row.status, row.scenario};
      const auto it = open.find(key);
      if (it != open.end() && row.firstMs - runs[it->second].lastMs <= kRunPauseMs) {
        RequestRun& run = runs[it->second];
        run.latestId = row.id;
        run.lastMs = row.lastMs;
        run.count += row.count;
        run.durationMs = row.durationMs;
        continue;
      }
      open[key] = runs.size();
      runs.push_back(std::move(row));
    }
  } catch (const DatabaseError&) {
    runs.clear();
  }
  return {runs.rbegin(), runs.rend()};
}

bool Inspector::Detail(std::int64_t id, InspectedRequest& r) const {
  Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  try {
    const std::string sql = "SELECT " + RequestColumns(kInAnyView) + " FROM requests WHERE id = ?1";
    Query q(db_, sql.c_str());
    q.Bind(1, id);
    if (!q.Step()) return false;
    ReadRequest(q, kInAnyView, r);
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

InspectorCursor Inspector::Cursor() const {
  Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  InspectorCursor cursor;
  if (!open_) return cursor;
  try {
    Query q(db_,
            "SELECT coalesce(max(id), 0), coalesce(sum(count), 0), coalesce(min(id), 0) FROM "
            "(SELECT id, count FROM requests ORDER BY id DESC LIMIT ?1)");
    q.Bind(1, kRowsRead);
    if (q.Step()) cursor = {q.Int(0), q.Int(1), q.Int(2)};
  } catch (const DatabaseError&) {
  }
  return cursor;
}

std::vector<int> Inspector::Statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> values;
  if (!open_) return values;
  try {
    Query q(db_, "SELECT DISTINCT status FROM requests ORDER BY status");
    while (q.Step()) values.push_back(static_cast<int>(q.Int(0)));
  } catch (const DatabaseError&) {
  }
  return values;
}

}  // namespace lsvc
