/*
 * Keeps accounts, printers and print jobs in an SQLite database and in memory, with each job's PDF
 * as a file in a documents folder. Load must run first: it merges the configuration into the
 * database, reads the rows into the lists that calls are answered from, then sweeps stray
 * documents. The public calls take the one mutex and work on those lists, and the private helpers
 * expect it to be held already. A change goes to the database first and to memory after, except a
 * new job, which is listed before its commit and taken off again if that fails. Status changes,
 * printer updates and deletions may use up the space reserve on a full file system, while new jobs
 * and new printers are refused with 507. Numbered changes let a console ask for just what is new
 * since its last look.
 */
#include "state/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/text.h"
#include "util/libc_handles.h"

namespace lsvc {
namespace {

// Job ids are hex digits: they go into URLs and file names as they are.
constexpr std::size_t kJobIdBytes = 8;

// The columns of JobFields() as a list, and as many placeholders, for a whole job's queries.
std::string JobColumns(bool placeholders) {
  // With placeholders this gives "?1, ?2, ..., ?10" for the ten fields, otherwise the column names
  // in the same order. BindJob and ReadJob count through the same table, so names, placeholders
  // and values stay in step.
  std::string list;
  for (std::size_t i = 0; i < JobFields().size(); ++i) {
    if (i > 0) list += ", ";
    list += placeholders ? "?" + std::to_string(i + 1) : std::string(JobFields()[i].column);
  }
  return list;
}

void BindJob(Query& query, const Job& job) {
  // SQLite numbers parameters from 1, so the index goes up before its first use. ReadJob's result
  // columns count from 0 and go up afterwards.
  int index = 0;
  for (const JobField& field : JobFields()) {
    ++index;
    switch (field.kind) {
      case JobField::Kind::kText:
        query.Bind(index, job.*field.text);
        break;
      case JobField::Kind::kNumber:
        query.Bind(index, job.*field.number);
        break;
      case JobField::Kind::kStatus:
        query.Bind(index, std::string(JobStatusName(job.status)));
        break;
    }
  }
}

// The query must have selected JobColumns(false), since values are taken by position and not by
// column name.
Job ReadJob(const Query& query) {
  Job job;
  int column = 0;
  for (const JobField& field : JobFields()) {
    switch (field.kind) {
      case JobField::Kind::kText:
        job.*field.text = query.Text(column);
        break;
      case JobField::Kind::kNumber:
        job.*field.number = query.Int(column);
        break;
      case JobField::Kind::kStatus:
        // A status text that no longer parses becomes kError. Such a job counts as ended, so Fetch
        // does not hand it out and ChangeStatus refuses to move it.
        job.status = ParseJobStatus(query.Text(column)).value_or(JobStatus::kError);
        break;
    }
    ++column;
  }
  return job;
}

// A document's file name: its job id (16 hex digits) and ".pdf", as NewJobId and DocumentPath
// make them. The start-up sweep touches no other name.
bool IsDocumentName(const std::string& name) {
  // Both a finished document and one still under its temporary name count. "0123456789abcdef.pdf"
  // loses 4 characters and leaves 16 hex digits, so it matches; "notes.pdf" leaves 5 characters
  // and does not.
  std::string base = name;
  const std::string temp = TemporaryName(".pdf");
  if (base.size() > temp.size() && base.compare(base.size() - temp.size(), temp.size(), temp) == 0) {
    base.resize(base.size() - temp.size());
  } else if (base.size() > 4 && base.compare(base.size() - 4, 4, ".pdf") == 0) {
    base.resize(base.size() - 4);
  } else {
    return false;
  }
  return base.size() == kJobIdBytes * 2 && base.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A refused job's or printer's result: its status and what is wrong.
template <typename Result>
Result Refusal(int status, const std::string& message) {
  Result result;
  result.status = status;
  result.message = message;
  return result;
}
JobResult Refuse(int status, const std::string& message) { return Refusal<JobResult>(status, message); }

JobResult StorageIsFull() { return Refuse(507, "The service's storage is full: the job was not stored"); }

// The deletions the console's change answers can name; a look from before them gets every job.
constexpr std::size_t kRememberedDeletions = 1000;

}  // namespace

// These words are stored in the status column as well as used in answers. Changing one would make
// rows already stored under the old word read back as kError.
const char* JobStatusName(JobStatus status) {
  switch (status) {
    case JobStatus::kQueued:
      return "QUEUED";
    case JobStatus::kInProgress:
      return "IN_PROGRESS";
    case JobStatus::kDone:
      return "DONE";
    case JobStatus::kError:
      return "ERROR";
  }
  return "?";
}

// The one list of a job's stored columns: adding a row here adds the column to the insert and the
// select, so the jobs table must have it too. A text or number row carries the pointer to its
// member; the status row has none because it is converted by name. The ticket is absent since it
// lives in a table of its own.
const std::vector<JobField>& JobFields() {
  using Kind = JobField::Kind;
  static const std::vector<JobField> kFields{
      {"id", "id", Kind::kText, &Job::id},
      {"printer_id", "printerid", Kind::kText, &Job::printerId},
      {"title", "title", Kind::kText, &Job::title},
      {"status", "status", Kind::kStatus},
      {"message", "message", Kind::kText, &Job::message, nullptr, true},
      {"owner", "ownerId", Kind::kText, &Job::owner},
      {"create_ms", "createTime", Kind::kNumber, nullptr, &Job::createMs},
      {"update_ms", "updateTime", Kind::kNumber, nullptr, &Job::updateMs},
      {"size", "size", Kind::kNumber, nullptr, &Job::size},
      {"submitter", "submitter", Kind::kText, &Job::submitter},
  };
  return kFields;
}

// Being cancelled is not a status of its own but kError with exactly this message. If the message
// text changed, jobs cancelled and stored earlier would look like plain errors.
bool IsCancelled(const Job& job) { return job.status == JobStatus::kError && job.message == kCancelledMessage; }

// The match is exact, case included: "DONE" gives kDone, "done" gives nothing.
std::optional<JobStatus> ParseJobStatus(const std::string& name) {
  for (JobStatus s : {JobStatus::kQueued, JobStatus::kInProgress, JobStatus::kDone, JobStatus::kError}) {
    if (name == JobStatusName(s)) return s;
  }
  return std::nullopt;
}

// The start time serves as this run's instance number. Change numbers are not stored, so
// ChangesSince needs it to recognise a cursor that was handed out by an earlier run.
Store::Store(const Config& config, Database& db, std::string documentsDir, SpaceReserve& reserve)
    : config_(config), db_(db), documentsDir_(std::move(documentsDir)), reserve_(reserve), instance_(NowMs()) {}

bool Store::Load(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // The order matters: the merge puts the rows in place, the read fills the lists from them, and
    // the sweep deletes every document that the job list does not name. Sweeping before the read
    // would take all documents for strays.
    MergeConfig();
    ReadState();
    RemoveStrayDocuments();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  config_.jobs.clear();  // their bytes now live in the documents folder
  return true;
}

void Store::MergeConfig() {
  Transaction transaction(db_);
  for (const AccountConfig& a : config_.accounts) {
    Query(db_,
          "INSERT INTO accounts (email, password, refresh_token) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (email) DO UPDATE SET password = ?2, refresh_token = ?3 "
          // Unchanged accounts are not written, so a start on a full file system needs no room.
          "WHERE password IS NOT ?2 OR refresh_token IS NOT ?3")
        .Bind(1, a.email)
        .Bind(2, a.password)
        .Bind(3, a.refreshToken)
        .Run();
  }
  // A printer already in the database keeps its stored name and owner, whereas an account takes
  // the configuration's password and refresh token at each start.
  for (const PrinterConfig& p : config_.printers) {
    Query(db_, "INSERT INTO printers (id, name, owner) VALUES (?1, ?2, ?3) ON CONFLICT (id) DO NOTHING")
        .Bind(1, p.id)
        .Bind(2, p.name)
        .Bind(3, p.owner)
        .Run();
  }
  // The configuration's jobs seed an empty state only: on later starts they were queued already.
  if (db_.created()) {
    // AddJob looks up the owner in printers_, so the rows just inserted must be read first. Load
    // reads everything once more after the commit.
    ReadState();
    for (const JobConfig& j : config_.jobs) {
      // AddJob opens no transaction, which lets the seeded jobs share the one opened above:
      // accounts, printers and jobs are committed together.
      const JobResult added = AddJob(j.printer, j.title, j.content, "configuration");
      if (added.status != 200) throw DatabaseError(added.message);
    }
  }
  transaction.Commit();
}

void Store::ReadState() {
  // Each list is emptied before it is filled, because this runs twice on the start that creates
  // the database.
  config_.accounts.clear();
  for (Query q(db_, "SELECT email, password, refresh_token FROM accounts ORDER BY rowid"); q.Step();) {
    config_.accounts.push_back(AccountConfig{q.Text(0), q.Text(1), q.Text(2)});
  }
  printers_.clear();
  for (Query q(db_, "SELECT id, name, owner FROM printers ORDER BY position"); q.Step();) {
    Printer printer;
    printer.id = q.Text(0);
    printer.name = q.Text(1);
    printer.owner = q.Text(2);
    printers_.push_back(std::move(printer));
  }
  jobs_.clear();
  const std::string select = "SELECT " + JobColumns(false) + " FROM jobs ORDER BY position";
  for (Query q(db_, select.c_str()); q.Step();) jobs_.push_back(ReadJob(q));
  // This comes last because it adds to printers and jobs that must already be in their lists.
  ReadRegistrationsAndTickets();
}

void Store::RemoveStrayDocuments() const {
  // A state made at this start has no strays: whatever its folder held was put there by someone
  // else.
  if (db_.created()) return;
  // Holds finished names only, so a temporary file left by an interrupted write is removed even
  // when its job exists.
  std::set<std::string> owned;
  for (const Job& job : jobs_) owned.insert(job.id + ".pdf");
  cloudprint::Owned<DIR> dir(opendir(documentsDir_.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsDocumentName(name) || owned.count(name) != 0) continue;
    unlink((documentsDir_ + "/" + name).c_str());
  }
}

std::string Store::DocumentPath(const std::string& jobId) const { return documentsDir_ + "/" + jobId + ".pdf"; }

// The lock covers only the check that the job exists, so reading a large document does not hold up
// other calls. A job deleted in between makes the open fail, or, once the file is open, leaves it
// readable to its end. The check also means that only ids from the job list become part of a path.
bool Store::ReadDocument(const std::string& jobId, std::string& content) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == jobId; })) return false;
  }
  // A FIFO planted under the job's name would hold the open: it is not waited on.
  const int fd = open(DocumentPath(jobId).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  cloudprint::Owned<FILE> file(fdopen(fd, "rb"));
  if (!file) {
    // Once fdopen succeeds, closing the stream closes the descriptor too; when it fails, the
    // descriptor is still ours to close.
    close(fd);
    return false;
  }
  struct stat st {};
  // O_NONBLOCK lets a FIFO open at once, so it is turned away here, along with anything else that
  // is not a regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string read;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) read.append(chunk, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells a whole
  // document from a cut-off one. The caller's `content` is left as it was until the read is known
  // to be complete.
  if (std::ferror(file.get())) return false;
  content = std::move(read);
  return true;
}

// The document is on disk, whole and synced, before the transaction that names it commits, so a
// job in the database always has its file.
void Store::WriteDocument(const std::string& jobId, const std::string& content) const {
  const std::string path = DocumentPath(jobId);
  if (WriteFileAtomically(path, content, 0600)) return;
  const std::string reason = path + ": cannot write the document: " + std::strerror(errno);
  // A full disk and a used-up quota get a type of their own, which callers turn into a 507 answer;
  // any other failure is reported as a database error.
  if (errno == ENOSPC || errno == EDQUOT) throw StorageFull(reason);
  throw DatabaseError(reason);
}

// Runs `write`, and if there is no room, gives up the reserve and runs it once more. `write` must
// therefore be repeatable from its start. With no reserve left to free, the first failure goes on
// to the caller; a second failure does too, and the reserve is then not taken back here.
template <typename Write>
void Store::WithReserve(Write write) {
  try {
    write();
  } catch (const StorageFull&) {
    if (!reserve_.Release()) throw;
    write();
    reserve_.Restore();
  }
}

// An unknown printer and another account's printer both give null, so callers answer 404 for
// either and do not reveal that the id exists. The pointer points into printers_ and holds only
// while the lock is kept and the list is unchanged.
const Printer* Store::OwnPrinter(const std::string& email, const std::string& printerId) const {
  for (const Printer& printer : printers_) {
    if (printer.id == printerId && printer.owner == email) return &printer;
  }
  return nullptr;
}

// Draws again until the id is unused, since it names both the row and the document file.
std::string Store::NewJobId() const {
  for (;;) {
    std::string id = NewToken(kJobIdBytes);
    if (std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; })) return id;
  }
}

// Needs the lock and an open transaction, which the caller commits. The document is written first,
// then the rows, then the list entry. If a row fails, the document is removed here; if the commit
// fails later, the caller must remove both the document and the list entry.
JobResult Store::AddJob(const std::string& printerId, const std::string& title, const std::string& content,
                        const std::string& submitter, const std::string& ticket) {
  Job job;
  job.id = NewJobId();
  job.printerId = printerId;
  // The job belongs to the printer's owner, whoever submitted it, so a job sent from the console
  // still shows up in that account's Fetch, Jobs and Control.
  for (const Printer& printer : printers_) {
    if (printer.id == printerId) job.owner = printer.owner;
  }
  job.title = title;
  job.createMs = job.updateMs = NowMs();
  job.size = static_cast<std::int64_t>(content.size());
  job.submitter = submitter;
  job.ticket = ticket;
  WriteDocument(job.id, content);
  try {
    const std::string insert = "INSERT INTO jobs (" + JobColumns(false) + ") VALUES (" + JobColumns(true) + ")";
    Query q(db_, insert.c_str());
    BindJob(q, job);
    q.Run();
    // An empty ticket gets no row, and the job then reads back with its ticket left at the
    // default.
    if (!ticket.empty()) {
      Query(db_, "INSERT INTO tickets (job_id, ticket) VALUES (?1, ?2)").Bind(1, job.id).Bind(2, ticket).Run();
    }
  } catch (...) {
    unlink(DocumentPath(job.id).c_str());
    throw;
  }
  jobs_.push_back(job);
  JobResult result;
  result.job = std::move(job);
  return result;
}

// A status change must work on a full file system too: it may use the reserve.
void Store::SaveStatus(const Job& job) {
  // Writes just the columns a status change touches. The update gives the same result when
  // repeated, as WithReserve requires.
  WithReserve([&] {
    Query(db_, "UPDATE jobs SET status = ?2, message = ?3, update_ms = ?4 WHERE id = ?1")
        .Bind(1, job.id)
        .Bind(2, std::string(JobStatusName(job.status)))
        .Bind(3, job.message)
        .Bind(4, job.updateMs)
        .Run();
  });
}

std::vector<AccountConfig> Store::Accounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.accounts;
}

// Although const, this notes the time for each printer it returns, which LastListed reports. Fetch
// does the same for LastSeen; both give 0 for a printer not asked about since the start.
std::vector<Printer> Store::PrintersOf(const std::string& email) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Printer> out;
  const std::int64_t now = NowMs();
  for (const Printer& printer : printers_) {
    if (printer.owner != email) continue;
    out.push_back(printer);
    lastListed_[printer.id] = now;
  }
  return out;
}

JobResult Store::Fetch(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const {
  if (printerId.empty()) return Refuse(400, "Missing parameter: printerid");
  std::lock_guard<std::mutex> lock(mutex_);
  if (OwnPrinter(email, printerId) == nullptr) return Refuse(404, "Printer not found: " + printerId);
  lastSeen_[printerId] = NowMs();
  for (const Job& job : jobs_) {
    // Jobs in progress are handed out again together with the queued ones, so a connector that
    // restarted in the middle of a job still finds it. Fetching leaves the status alone; that is
    // Control's work.
    if (job.printerId == printerId && (job.status == JobStatus::kQueued || job.status == JobStatus::kInProgress)) {
      jobs.push_back(job);
      // insert reports true only the first time an id goes in, so a connector that polls again and
      // again makes a single change for the console.
      if (fetched_.insert(job.id).second) Touch(job.id);
    }
  }
  return JobResult{};
}

std::int64_t Store::LastSeen(const std::string& printerId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lastSeen_.find(printerId);
  return it == lastSeen_.end() ? 0 : it->second;
}

std::int64_t Store::LastListed(const std::string& printerId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lastListed_.find(printerId);
  return it == lastListed_.end() ? 0 : it->second;
}

// Gives the job the next change number and keeps only its latest. With changes_ at 4, the job gets
// 5, and a look whose cursor is 4 or less will include it.
void Store::Touch(const std::string& jobId) const { changedAt_[jobId] = ++changes_; }

bool Store::Fetched(const std::string& jobId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetched_.count(jobId) != 0;
}

JobResult Store::Jobs(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty printer id means all the account's jobs; a given one must be a printer the account
  // owns.
  if (!printerId.empty() && OwnPrinter(email, printerId) == nullptr) {
    return Refuse(404, "Printer not found: " + printerId);
  }
  for (const Job& job : jobs_) {
    if (job.owner == email && (printerId.empty() || job.printerId == printerId)) jobs.push_back(job);
  }
  return JobResult{};
}

// A job that ended keeps its end; any other takes the new status once it is stored.
JobResult Store::ChangeStatus(Job& job, JobStatus next, const std::string& message) {
  // Ended jobs are refused with 409, even when the same end is reported twice. Between queued and
  // in progress a job may move either way.
  if (job.status == JobStatus::kDone || job.status == JobStatus::kError) {
    return Refuse(409, std::string("Print job already ended as ") + JobStatusName(job.status));
  }
  // The change is made on a copy and saved first. If saving throws, the listed job still matches
  // its row.
  Job changed = job;
  changed.status = next;
  changed.message = message;
  changed.updateMs = NowMs();
  SaveStatus(changed);
  job = changed;
  Touch(job.id);
  JobResult result;
  result.job = job;
  return result;
}

JobResult Store::Control(const std::string& email, const std::string& jobId, const std::string& status,
                         const std::string& message) {
  if (jobId.empty()) return Refuse(400, "Missing parameter: jobid");
  // QUEUED hands a job back: a connector that could not print it for now leaves it to be fetched again.
  const std::optional<JobStatus> next = ParseJobStatus(status);
  if (!next) return Refuse(400, "status must be QUEUED, IN_PROGRESS, DONE or ERROR, not \"" + status + "\"");
  std::lock_guard<std::mutex> lock(mutex_);
  for (Job& job : jobs_) {
    // Another account's job is passed over like an unknown one, so both end in the 404 below.
    if (job.id != jobId || job.owner != email) continue;
    return ChangeStatus(job, *next, message);
  }
  return Refuse(404, "Print job not found: " + jobId);
}

// The checks that need no shared state run before the lock is taken, so a bad request is refused
// without waiting. The title limit counts characters, not bytes.
JobResult Store::Submit(const std::string& email, const std::string& printerId, const std::string& title,
                        std::string content, const std::string& ticket) {
  if (printerId.empty()) return Refuse(400, "Missing parameter: printerid");
  if (title.empty()) return Refuse(400, "Missing parameter: title");
  if (Characters(title) > kMaxTitleCharacters) {
    return Refuse(400, "title is longer than " + std::to_string(kMaxTitleCharacters) + " characters");
  }
  if (content.empty()) return Refuse(400, "Missing parameter: content");
  if (!LooksLikePdf(content)) return Refuse(400, "content is not a PDF document");
  std::lock_guard<std::mutex> lock(mutex_);
  if (OwnPrinter(email, printerId) == nullptr) return Refuse(404, "Printer not found: " + printerId);
  return AddJobInTransaction(printerId, title, content, email, ticket);
}

// Gives the job's data only; the document's bytes come from ReadDocument, which does not check the
// owner itself, so this check has to come first for an account's call.
JobResult Store::Download(const std::string& email, const std::string& jobId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Job& job : jobs_) {
    if (job.id == jobId && job.owner == email) {
      JobResult result;
      result.job = job;
      return result;
    }
  }
  return Refuse(404, "Print job not found: " + jobId);
}

std::vector<Printer> Store::AllPrinters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return printers_;
}

std::vector<Job> Store::AllJobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_;
}

// The console may print to any printer, so it is checked for existence and not for its owner.
// "console" is recorded as the submitter.
JobResult Store::ConsoleSubmit(const std::string& printerId, const std::string& title, std::string content,
                               const std::string& ticket) {
  if (printerId.empty()) return Refuse(400, "Choose a printer");
  if (title.empty()) return Refuse(400, "A job needs a title");
  if (Characters(title) > kMaxTitleCharacters) {
    return Refuse(400, "The title is longer than " + std::to_string(kMaxTitleCharacters) + " characters");
  }
  if (!LooksLikePdf(content)) return Refuse(400, "The file is not a PDF document");
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::none_of(printers_.begin(), printers_.end(), [&](const Printer& p) { return p.id == printerId; })) {
    return Refuse(404, "Printer not found: " + printerId);
  }
  return AddJobInTransaction(printerId, title, content, "console", ticket);
}

JobResult Store::AddJobInTransaction(const std::string& printerId, const std::string& title, const std::string& content,
                                     const std::string& submitter, const std::string& ticket) {
  Transaction transaction(db_);
  const std::size_t before = jobs_.size();
  std::string written;  // the new job's document, until the transaction that names it commits
  // With 12 jobs and a failed commit, the list holds 13 and is cut back to 12, and the document is
  // removed. If AddJob itself threw, `written` is still empty, because AddJob has already removed
  // its own file.
  const auto undo = [&] {
    jobs_.resize(before);
    if (!written.empty()) unlink(DocumentPath(written).c_str());
  };
  try {
    JobResult result = AddJob(printerId, title, content, submitter, ticket);
    written = result.job.id;
    transaction.Commit();
    // Numbered only after the commit, so a job that was rolled back leaves no trace in the
    // changes.
    Touch(result.job.id);
    return result;
  } catch (const StorageFull&) {
    undo();
    return StorageIsFull();
  } catch (...) {
    undo();
    throw;
  }
}

JobResult Store::Cancel(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Job& job : jobs_) {
    if (job.id != jobId) continue;
    return ChangeStatus(job, JobStatus::kError, kCancelledMessage);
  }
  return Refuse(404, "Print job not found: " + jobId);
}

JobResult Store::CancelQueued(const std::string& printerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::none_of(printers_.begin(), printers_.end(), [&](const Printer& p) { return p.id == printerId; })) {
    return Refuse(404, "Printer not found: " + printerId);
  }
  int cancelled = 0;
  for (Job& job : jobs_) {
    // Jobs already in progress are left alone, as a connector may be printing them. Each cancelled
    // job is saved by itself and gets its own change number.
    if (job.printerId != printerId || job.status != JobStatus::kQueued) continue;
    if (ChangeStatus(job, JobStatus::kError, kCancelledMessage).status == 200) ++cancelled;
  }
  JobResult result;
  // Gives "1 queued job cancelled." for one and "0 queued jobs cancelled." for none; finding
  // nothing to cancel is not an error.
  result.message = std::to_string(cancelled) + (cancelled == 1 ? " queued job" : " queued jobs") + " cancelled.";
  return result;
}

// Adds a new job with its own id from the old one's document and leaves the old job as it was,
// whatever its status. The file is read here and not through ReadDocument, which would lock the
// mutex a second time and hang. Holding the lock throughout also keeps the job from being deleted
// during the read.
JobResult Store::Reprint(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == jobId; });
  if (it == jobs_.end()) return Refuse(404, "Print job not found: " + jobId);
  std::string content;
  {
    cloudprint::Owned<FILE> file(std::fopen(DocumentPath(jobId).c_str(), "rb"));
    if (!file) return Refuse(404, "The job's document is gone");
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) content.append(chunk, n);
    if (std::ferror(file.get())) return Refuse(500, "The job's document cannot be read");
  }
  const Job original = *it;  // the new job may move the list
  return AddJobInTransaction(original.printerId, original.title, content, "console", original.ticket);
}

JobChanges Store::ChangesSince(std::int64_t instance, std::int64_t cursor) const {
  std::lock_guard<std::mutex> lock(mutex_);
  JobChanges changes;
  changes.instance = instance_;
  changes.cursor = changes_;
  // The whole list is sent when the cursor cannot be trusted to name a point in this run: it is
  // from another run, out of range, or older than the last deletion dropped from memory.
  changes.everything = instance != instance_ || cursor < 0 || cursor > changes_ || cursor < forgotten_;
  for (const Job& job : jobs_) {
    if (!changes.everything) {
      const auto at = changedAt_.find(job.id);
      // A job without a number has not changed since the start. With a cursor of 7, jobs numbered
      // 8 and 9 are sent and one numbered 7 is not.
      if (at == changedAt_.end() || at->second <= cursor) continue;
    }
    changes.jobs.push_back(job);
    // One entry for each entry in `jobs`, at the same index.
    changes.fetched.push_back(fetched_.count(job.id) != 0);
  }
  // Deletions are named only in a partial answer; a full one lists every job there is, so a
  // missing id is already known to be gone.
  if (!changes.everything) {
    for (const auto& [at, id] : deleted_) {
      if (at > cursor) changes.deleted.push_back(id);
    }
  }
  return changes;
}

JobResult Store::Delete(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == jobId; });
  if (it == jobs_.end()) return Refuse(404, "Print job not found: " + jobId);
  WithReserve([&] { Query(db_, "DELETE FROM jobs WHERE id = ?1").Bind(1, jobId).Run(); });
  // Once the row is gone the file is a stray one; a crash before this line leaves it to the next
  // start's sweep.
  unlink(DocumentPath(jobId).c_str());
  JobResult result;
  // The job is copied before erase makes the iterator invalid.
  result.job = *it;
  jobs_.erase(it);
  changedAt_.erase(jobId);
  // A deletion draws from the same counter as Touch, so one cursor covers both kinds of change.
  deleted_.emplace_back(++changes_, jobId);
  if (deleted_.size() > kRememberedDeletions) {
    // The 1001st remembered deletion pushes out the oldest. If that one had number 7, a cursor of
    // 6 now gets every job, while a cursor of 7 has already seen it and still gets a partial
    // answer.
    forgotten_ = deleted_.front().first;
    deleted_.pop_front();
  }
  return result;
}

}  // namespace lsvc

// ---- Printers that connectors register -----------------------------------------------------------

namespace lsvc {
namespace {

// Printer ids a connector gets are hex digits, as job ids are, and never meet a configured one's.
constexpr std::size_t kPrinterIdBytes = 16;

PrinterResult RefusePrinter(int status, const std::string& message) { return Refusal<PrinterResult>(status, message); }

}  // namespace

void Store::ReadRegistrationsAndTickets() {
  // The maps point into printers_ and jobs_, which must not grow or shrink while they are in use.
  // Rows that match no listed printer or job are skipped.
  std::map<std::string, Printer*> printers;
  for (Printer& printer : printers_) printers[printer.id] = &printer;
  for (Query q(db_,
               "SELECT printer_id, proxy, capabilities, state, state_message, state_reasons, create_ms, update_ms "
               "FROM registrations");
       q.Step();) {
    const auto it = printers.find(q.Text(0));
    if (it == printers.end()) continue;
    Printer& printer = *it->second;
    printer.proxy = q.Text(1);
    printer.capabilities = q.Text(2);
    printer.state = q.Text(3);
    printer.stateMessage = q.Text(4);
    printer.stateReasons = q.Text(5);
    printer.createMs = q.Int(6);
    printer.updateMs = q.Int(7);
  }
  std::map<std::string, Job*> jobs;
  for (Job& job : jobs_) jobs[job.id] = &job;
  for (Query q(db_, "SELECT job_id, ticket FROM tickets"); q.Step();) {
    const auto it = jobs.find(q.Text(0));
    if (it != jobs.end()) it->second->ticket = q.Text(1);
  }
}

std::string Store::NewPrinterId() const {
  for (;;) {
    std::string id = NewToken(kPrinterIdBytes);
    // printers_ holds configured printers as well as registered ones, so a new id differs from
    // both.
    if (std::none_of(printers_.begin(), printers_.end(), [&](const Printer& p) { return p.id == id; })) return id;
  }
}

// Inserts the row or updates the one there. An update leaves proxy and create_ms as first stored,
// since only a new registration sets them.
void Store::SaveRegistration(const Printer& printer) {
  Query(db_,
        "INSERT INTO registrations (printer_id, proxy, capabilities, state, state_message, state_reasons, create_ms, "
        "update_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (printer_id) DO UPDATE SET capabilities = ?3, "
        "state = ?4, state_message = ?5, state_reasons = ?6, update_ms = ?8")
      .Bind(1, printer.id)
      .Bind(2, printer.proxy)
      .Bind(3, printer.capabilities)
      .Bind(4, printer.state)
      .Bind(5, printer.stateMessage)
      .Bind(6, printer.stateReasons)
      .Bind(7, printer.createMs)
      .Bind(8, printer.updateMs)
      .Run();
}

// A state report must get through on a full file system too, as a job's does: it may use the
// reserve.
PrinterResult Store::ChangePrinter(Printer& printer, const PrinterChange& change) {
  Printer changed = printer;
  // Empty means "leave as it is". The message and reasons are taken only along with a state, and
  // then even when empty, so a new state clears the old one's message.
  if (!change.capabilities.empty()) changed.capabilities = change.capabilities;
  if (!change.state.empty()) {
    changed.state = change.state;
    changed.stateMessage = change.stateMessage;
    changed.stateReasons = change.stateReasons;
  }
  changed.updateMs = NowMs();
  try {
    WithReserve([&] { SaveRegistration(changed); });
  } catch (const StorageFull&) {
    return RefusePrinter(507, "The service's storage is full: the printer was not updated");
  }
  // The listed printer changes only once the row is saved, so a 507 leaves both as they were.
  printer = changed;
  PrinterResult result;
  result.printer = printer;
  return result;
}

PrinterResult Store::Register(const std::string& email, const std::string& proxy, const std::string& name,
                              const PrinterChange& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t registered = 0;
  for (Printer& printer : printers_) {
    if (printer.owner != email || !printer.registered()) continue;
    // The same account, proxy and name is the same printer: registering it again updates it and
    // keeps its id. This returns before the limit is checked, so an account at its limit can still
    // register its existing printers again.
    if (printer.proxy == proxy && printer.name == name) return ChangePrinter(printer, change);
    ++registered;
  }
  if (registered >= kMaxRegisteredPrinters) {
    return RefusePrinter(409, "An account registers at most " + std::to_string(kMaxRegisteredPrinters) + " printers");
  }
  Printer printer;
  printer.id = NewPrinterId();
  printer.name = name;
  printer.owner = email;
  printer.proxy = proxy;
  printer.capabilities = change.capabilities;
  // Without a state in the request, the printer keeps the default one of its type.
  if (!change.state.empty()) printer.state = change.state;
  printer.stateMessage = change.stateMessage;
  printer.stateReasons = change.stateReasons;
  printer.createMs = printer.updateMs = NowMs();
  try {
    // The printer and its registration are committed together, so no half-registered printer is
    // left in the database. The list gets the new printer only afterwards.
    Transaction transaction(db_);
    Query(db_, "INSERT INTO printers (id, name, owner) VALUES (?1, ?2, ?3)")
        .Bind(1, printer.id)
        .Bind(2, printer.name)
        .Bind(3, printer.owner)
        .Run();
    SaveRegistration(printer);
    transaction.Commit();
  } catch (const StorageFull&) {
    return RefusePrinter(507, "The service's storage is full: the printer was not registered");
  }
  printers_.push_back(printer);
  PrinterResult result;
  result.printer = std::move(printer);
  result.created = true;
  return result;
}

// The caller's printer that a connector registered; null, with `refusal` set, for another one.
Printer* Store::OwnRegisteredPrinter(const std::string& email, const std::string& printerId, PrinterResult& refusal) {
  // Looks for the printer the way OwnPrinter does, but also tells why it may not be changed: 404
  // when the account has no such printer, 409 when it has one that no connector registered. The
  // pointer ends with the next change to printers_.
  if (printerId.empty()) {
    refusal = RefusePrinter(400, "Missing parameter: printerid");
    return nullptr;
  }
  for (Printer& printer : printers_) {
    if (printer.id != printerId || printer.owner != email) continue;
    if (printer.registered()) return &printer;
    // It would come back at the next start, and its settings are the configuration's.
    refusal = RefusePrinter(409, "Printer " + printerId + " is in the service's configuration: change it there");
    return nullptr;
  }
  refusal = RefusePrinter(404, "Printer not found: " + printerId);
  return nullptr;
}

PrinterResult Store::UpdatePrinter(const std::string& email, const std::string& printerId,
                                   const PrinterChange& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrinterResult refusal;
  Printer* printer = OwnRegisteredPrinter(email, printerId, refusal);
  return printer != nullptr ? ChangePrinter(*printer, change) : refusal;
}

PrinterResult Store::DeletePrinter(const std::string& email, const std::string& printerId) {
  std::lock_guard<std::mutex> lock(mutex_);
  PrinterResult result;
  Printer* printer = OwnRegisteredPrinter(email, printerId, result);
  if (printer == nullptr) return result;
  try {
    WithReserve([&] {
      // The transaction is opened inside the repeated step, so a second try with the reserve freed
      // starts afresh and deletes jobs and printer together.
      Transaction transaction(db_);
      Query(db_, "DELETE FROM jobs WHERE printer_id = ?1").Bind(1, printerId).Run();
      Query(db_, "DELETE FROM printers WHERE id = ?1").Bind(1, printerId).Run();
      transaction.Commit();
    });
  } catch (const StorageFull&) {
    return RefusePrinter(507, "The service's storage is full: the printer was not deleted");
  }
  // Its jobs' documents are strays now; a crash before they go leaves them to the next start's
  // sweep.
  for (const Job& job : jobs_) {
    // Files are removed only after the commit; had it failed, the jobs would still be listed and
    // need their documents.
    if (job.printerId != printerId) continue;
    unlink(DocumentPath(job.id).c_str());
    fetched_.erase(job.id);
  }
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [&](const Job& job) { return job.printerId == printerId; }),
              jobs_.end());
  lastSeen_.erase(printerId);
  result.printer = *printer;
  // `printer` still points into printers_, as only jobs_ has shrunk so far. Its distance from the
  // first element is the index to erase, and it is copied into the result before that.
  printers_.erase(printers_.begin() + (printer - printers_.data()));
  return result;
}

std::vector<Printer> Store::PrintersOfProxy(const std::string& email, const std::string& proxy) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Printer> out;
  for (const Printer& printer : printers_) {
    // Only printers registered under this proxy count; the account's configured ones are left out,
    // and no listing time is noted.
    if (printer.owner == email && printer.registered() && printer.proxy == proxy) out.push_back(printer);
  }
  return out;
}

// Finds configured and registered printers alike, unlike UpdatePrinter and DeletePrinter, because
// it changes nothing.
PrinterResult Store::PrinterOf(const std::string& email, const std::string& printerId) const {
  if (printerId.empty()) return RefusePrinter(400, "Missing parameter: printerid");
  std::lock_guard<std::mutex> lock(mutex_);
  const Printer* printer = OwnPrinter(email, printerId);
  if (printer == nullptr) return RefusePrinter(404, "Printer not found: " + printerId);
  PrinterResult result;
  result.printer = *printer;
  return result;
}

}  // namespace lsvc
