/*
 * Keeps accounts, printers and jobs in memory, backed by database tables, with one PDF file per
 * job in a folder. Load has to come first: it merges the configuration, fills the memory from the
 * tables and sweeps leftover files. Afterwards reads are answered from memory as copies. A new job
 * passes through Submit or ConsoleSubmit, AddJobInTransaction and AddJob; a status change through
 * Control or Cancel, ChangeStatus and SaveStatus. The private helpers take no lock and rely on
 * their caller holding it; the mutex is not recursive, so a method that locks must not call
 * another that does.
 */
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

#include "atomic_file.h"
#include "text.h"
#include "util/libc_handles.h"

namespace lsvc {
namespace {

// Wall-clock time, because the values are stored and must still mean something after a restart. It
// can jump backwards when the clock is set, so the queue's order comes from the position column
// and not from these times.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Job ids are hex digits: they go into URLs and file names as they are.
constexpr std::size_t kJobIdBytes = 8;

// An empty string from RandomHex counts as failure and throws, so no job can end up with an empty
// id. It also keeps the retry loop in NewJobId from spinning on a broken generator.
std::string NewToken(std::size_t bytes) {
  std::string token = RandomHex(bytes);
  if (token.empty()) throw std::runtime_error("the random generator failed");
  return token;
}

// The columns of JobFields() as a list, and as many placeholders, for a whole job's queries.
std::string JobColumns(bool placeholders) {
  // With the ten fields of JobFields() this gives "id, printer_id, ..., submitter" or "?1, ?2,
  // ..., ?10". Both follow the list's order, which is what lets BindJob and ReadJob go by position
  // alone.
  std::string list;
  for (std::size_t i = 0; i < JobFields().size(); ++i) {
    if (i > 0) list += ", ";
    list += placeholders ? "?" + std::to_string(i + 1) : std::string(JobFields()[i].column);
  }
  return list;
}

void BindJob(Query& query, const Job& job) {
  int index = 0;
  for (const JobField& field : JobFields()) {
    // Placeholders count from 1, so the index is raised before it is used; ReadJob counts result
    // columns from 0 and raises its counter last.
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

// Expects a row selected with JobColumns(false); any other column order would fill the wrong
// members.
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
        // A status text that is not one of the four known names reads as ERROR. Such a job counts
        // as ended, so Fetch does not hand it out for printing.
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
  // Two endings are accepted: the one of a finished document and the one TemporaryName makes for a
  // file still being written. For "0123456789abcdef.pdf" (20 characters) the last 4 are cut and
  // the 16 left must all be lower-case hex digits; "report.pdf" leaves 6 and is refused. The size
  // checks before each subtraction keep the unsigned lengths from wrapping on short names.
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

// Counts characters of UTF-8 text: every byte but a continuation byte starts one.
std::size_t Characters(const std::string& text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. An "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0
  // is 80 and does not, so it makes one character.
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

JobResult StorageIsFull() {
  JobResult result;
  result.status = 507;
  result.message = "The service's storage is full: the job was not stored";
  return result;
}

JobResult Refuse(int status, const std::string& message) {
  JobResult result;
  result.status = status;
  result.message = message;
  return result;
}

}  // namespace

// These names are stored in the status column as well as sent to callers. Renaming one would make
// ReadJob take the rows already stored under the old name for ERROR.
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

const std::vector<JobField>& JobFields() {
  using Kind = JobField::Kind;
  // Built once, on first use. Each row gives the text member, then the number member, then
  // omitWhenEmpty, so the message row needs a nullptr in the number's place to reach its flag. The
  // status row names no member: BindJob and ReadJob handle it by its kind.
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

// The match is exact and case-sensitive: "done" or an empty string gives nullopt. Control turns
// that into a 400, ReadJob into kError.
std::optional<JobStatus> ParseJobStatus(const std::string& name) {
  for (JobStatus s : {JobStatus::kQueued, JobStatus::kInProgress, JobStatus::kDone, JobStatus::kError}) {
    if (name == JobStatusName(s)) return s;
  }
  return std::nullopt;
}

Store::Store(const Config& config, Database& db, std::string documentsDir, SpaceReserve& reserve)
    : config_(config), db_(db), documentsDir_(std::move(documentsDir)), reserve_(reserve) {}

bool Store::Load(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    // The order matters. MergeConfig commits first, so ReadState sees the merged rows, and the
    // sweep deletes each document whose job is not in jobs_, so it may only run once jobs_ is
    // complete. An exception in either earlier step skips the sweep.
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
    // IS NOT also compares NULL as a value; with <> a stored NULL would never count as different
    // and would not be replaced. Accounts that are stored but absent from the configuration are
    // not touched.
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
  for (const PrinterConfig& p : config_.printers) {
    // A known id keeps its stored name and owner, so editing those in the configuration has no
    // effect on a printer stored earlier.
    Query(db_, "INSERT INTO printers (id, name, owner) VALUES (?1, ?2, ?3) ON CONFLICT (id) DO NOTHING")
        .Bind(1, p.id)
        .Bind(2, p.name)
        .Bind(3, p.owner)
        .Run();
  }
  // The configuration's jobs seed an empty state only: on later starts they were queued already.
  if (db_.created()) {
    // AddJob takes a job's owner from printers_, so the printers inserted above must be loaded
    // before the first job is added.
    ReadState();
    for (const JobConfig& j : config_.jobs) {
      // AddJob is called directly, not through AddJobInTransaction, because this method's own
      // transaction is already open.
      const JobResult added = AddJob(j.printer, j.title, j.content, "configuration");
      if (added.status != 200) throw DatabaseError(added.message);
    }
  }
  transaction.Commit();
}

void Store::ReadState() {
  // From here on config_.accounts holds the stored accounts, including those the configuration
  // lacks, and Accounts() returns these. It is cleared only after MergeConfig has written the
  // configured ones.
  config_.accounts.clear();
  for (Query q(db_, "SELECT email, password, refresh_token FROM accounts ORDER BY rowid"); q.Step();) {
    config_.accounts.push_back(AccountConfig{q.Text(0), q.Text(1), q.Text(2)});
  }
  printers_.clear();
  for (Query q(db_, "SELECT id, name, owner FROM printers ORDER BY position"); q.Step();) {
    printers_.push_back(Printer{q.Text(0), q.Text(1), q.Text(2)});
  }
  // The vector is rebuilt from the rows, so calling this again, as Load does after a first start's
  // MergeConfig, does not list a job twice.
  jobs_.clear();
  const std::string select = "SELECT " + JobColumns(false) + " FROM jobs ORDER BY position";
  for (Query q(db_, select.c_str()); q.Step();) jobs_.push_back(ReadJob(q));
}

void Store::RemoveStrayDocuments() const {
  // A state made at this start has no strays: whatever its folder held was put there by someone
  // else.
  if (db_.created()) return;
  std::set<std::string> owned;
  // Only finished names go into the set. A temporary file left by an interrupted write is
  // therefore removed even when its job exists.
  for (const Job& job : jobs_) owned.insert(job.id + ".pdf");
  cloudprint::Owned<DIR> dir(opendir(documentsDir_.c_str()));
  // A folder that cannot be opened does not fail the start; there is just nothing to sweep.
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!IsDocumentName(name) || owned.count(name) != 0) continue;
    unlink((documentsDir_ + "/" + name).c_str());
  }
}

// Uses only documentsDir_, which is set in the constructor and not changed here, so it needs no
// lock and can be called by methods that hold it.
std::string Store::DocumentPath(const std::string& jobId) const { return documentsDir_ + "/" + jobId + ".pdf"; }

// The document is on disk, whole and synced, before the transaction that names it commits, so a
// job in the database always has its file.
void Store::WriteDocument(const std::string& jobId, const std::string& content) const {
  const std::string path = DocumentPath(jobId);
  if (WriteFileAtomically(path, content, 0600)) return;
  const std::string reason = path + ": cannot write the document: " + std::strerror(errno);
  // A full disk and an exhausted quota get their own exception type, because AddJobInTransaction
  // answers that one with a 507 and passes the others on.
  if (errno == ENOSPC || errno == EDQUOT) throw StorageFull(reason);
  throw DatabaseError(reason);
}

// `write` may run twice, so it must be harmless to repeat after a failed attempt; the callers here
// each pass a single statement. When Release() has nothing to give, the first StorageFull goes on
// to the caller. Restore() waits until the write is done, as taking the space back earlier would
// leave the file system full again.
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

// The pointer leads into printers_, so it is good only while the lock is held and the vector is
// unchanged. Another account's printer gives nullptr just like an unknown id, so callers answer
// both with the same 404.
const Printer* Store::OwnPrinter(const std::string& email, const std::string& printerId) const {
  for (const Printer& printer : printers_) {
    if (printer.id == printerId && printer.owner == email) return &printer;
  }
  return nullptr;
}

std::string Store::NewJobId() const {
  for (;;) {
    std::string id = NewToken(kJobIdBytes);
    // Compared with the current jobs only. A repeated id would make WriteDocument replace another
    // job's file.
    if (std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; })) return id;
  }
}

JobResult Store::AddJob(const std::string& printerId, const std::string& title, const std::string& content,
                        const std::string& submitter) {
  Job job;
  job.id = NewJobId();
  job.printerId = printerId;
  // The job belongs to the printer's owner, not to whoever submitted it. That is how a job sent
  // from the console turns up in the owner's Jobs and can be reported on through Control.
  for (const Printer& printer : printers_) {
    if (printer.id == printerId) job.owner = printer.owner;
  }
  job.title = title;
  job.createMs = job.updateMs = NowMs();
  job.size = static_cast<std::int64_t>(content.size());
  job.submitter = submitter;
  WriteDocument(job.id, content);
  try {
    const std::string insert = "INSERT INTO jobs (" + JobColumns(false) + ") VALUES (" + JobColumns(true) + ")";
    Query q(db_, insert.c_str());
    BindJob(q, job);
    q.Run();
  } catch (...) {
    // The row was not stored, so the file written just before must go. AddJobInTransaction cannot
    // do it: it learns the id only when this method returns.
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
  // The statement sets fixed values on one row, so running it a second time from WithReserve gives
  // the same result.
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

std::vector<Printer> Store::PrintersOf(const std::string& email) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Printer> out;
  for (const Printer& printer : printers_) {
    if (printer.owner == email) out.push_back(printer);
  }
  return out;
}

JobResult Store::Fetch(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const {
  if (printerId.empty()) return Refuse(400, "Missing parameter: printerid");
  std::lock_guard<std::mutex> lock(mutex_);
  if (OwnPrinter(email, printerId) == nullptr) return Refuse(404, "Printer not found: " + printerId);
  // Noted after the ownership check, so a refused call does not make the printer look alive, but
  // before the jobs are gathered, so a poll that finds none still counts.
  lastSeen_[printerId] = NowMs();
  for (const Job& job : jobs_) {
    // Jobs in progress are handed out again on each fetch until they end, so one whose connector
    // stopped halfway is not lost.
    if (job.printerId == printerId && (job.status == JobStatus::kQueued || job.status == JobStatus::kInProgress)) {
      jobs.push_back(job);
      fetched_.insert(job.id);
    }
  }
  return JobResult{};
}

std::int64_t Store::LastSeen(const std::string& printerId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = lastSeen_.find(printerId);
  return it == lastSeen_.end() ? 0 : it->second;
}

bool Store::Fetched(const std::string& jobId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetched_.count(jobId) != 0;
}

JobResult Store::Jobs(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!printerId.empty() && OwnPrinter(email, printerId) == nullptr) {
    return Refuse(404, "Printer not found: " + printerId);
  }
  for (const Job& job : jobs_) {
    // Goes by the job's own owner and takes every status, ended jobs included. Matches are
    // appended; `jobs` is not cleared first.
    if (job.owner == email && (printerId.empty() || job.printerId == printerId)) jobs.push_back(job);
  }
  return JobResult{};
}

// A job that ended keeps its end; any other takes the new status once it is stored.
JobResult Store::ChangeStatus(Job& job, JobStatus next, const std::string& message) {
  // DONE and ERROR are final, even for the same status again: a second DONE gets 409. This also
  // keeps a connector's late report from overwriting a cancel.
  if (job.status == JobStatus::kDone || job.status == JobStatus::kError) {
    return Refuse(409, std::string("Print job already ended as ") + JobStatusName(job.status));
  }
  // The change is made on a copy. If SaveStatus throws, the job in memory still matches its row.
  Job changed = job;
  changed.status = next;
  changed.message = message;
  changed.updateMs = NowMs();
  SaveStatus(changed);
  job = changed;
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
    // A job of another account is passed over and ends in the same 404 as one that does not exist.
    if (job.id != jobId || job.owner != email) continue;
    return ChangeStatus(job, *next, message);
  }
  return Refuse(404, "Print job not found: " + jobId);
}

JobResult Store::Submit(const std::string& email, const std::string& printerId, const std::string& title,
                        std::string content) {
  if (printerId.empty()) return Refuse(400, "Missing parameter: printerid");
  if (title.empty()) return Refuse(400, "Missing parameter: title");
  // The limit counts characters, not bytes: 1024 two-byte letters are 2048 bytes and still pass.
  if (Characters(title) > kMaxTitleCharacters) {
    return Refuse(400, "title is longer than " + std::to_string(kMaxTitleCharacters) + " characters");
  }
  if (content.empty()) return Refuse(400, "Missing parameter: content");
  if (!LooksLikePdf(content)) return Refuse(400, "content is not a PDF document");
  // The checks above need only the arguments, so they run before the lock and do not hold up other
  // callers while a large document is looked at.
  std::lock_guard<std::mutex> lock(mutex_);
  if (OwnPrinter(email, printerId) == nullptr) return Refuse(404, "Printer not found: " + printerId);
  return AddJobInTransaction(printerId, title, content, email);
}

// Gives the job's record only, not the document's bytes.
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

JobResult Store::ConsoleSubmit(const std::string& printerId, const std::string& title, std::string content) {
  if (printerId.empty()) return Refuse(400, "Choose a printer");
  if (title.empty()) return Refuse(400, "A job needs a title");
  if (Characters(title) > kMaxTitleCharacters) {
    return Refuse(400, "The title is longer than " + std::to_string(kMaxTitleCharacters) + " characters");
  }
  if (!LooksLikePdf(content)) return Refuse(400, "The file is not a PDF document");
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks the printer up by id alone, where Submit also asks for the owner: the console may print
  // to any printer.
  if (std::none_of(printers_.begin(), printers_.end(), [&](const Printer& p) { return p.id == printerId; })) {
    return Refuse(404, "Printer not found: " + printerId);
  }
  return AddJobInTransaction(printerId, title, content, "console");
}

JobResult Store::AddJobInTransaction(const std::string& printerId, const std::string& title, const std::string& content,
                                     const std::string& submitter) {
  Transaction transaction(db_);
  // The lock is held throughout, so anything past this size was added by this call. With 3 jobs
  // before, AddJob makes 4; if Commit then throws, undo cuts back to 3 and unlinks the new
  // document, so memory and folder match the database again.
  const std::size_t before = jobs_.size();
  std::string written;  // the new job's document, until the transaction that names it commits
  const auto undo = [&] {
    jobs_.resize(before);
    if (!written.empty()) unlink(DocumentPath(written).c_str());
  };
  try {
    JobResult result = AddJob(printerId, title, content, submitter);
    // Set only once AddJob has succeeded; when it throws, this stays empty and undo has no file to
    // remove.
    written = result.job.id;
    transaction.Commit();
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
    // ChangeStatus applies its usual rule, so a job that has already ended is refused with 409 and
    // keeps its message.
    return ChangeStatus(job, JobStatus::kError, "Cancelled from the console");
  }
  return Refuse(404, "Print job not found: " + jobId);
}

JobResult Store::Delete(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == jobId; });
  if (it == jobs_.end()) return Refuse(404, "Print job not found: " + jobId);
  // The row goes first. If this throws, the file and the job in memory are still there and the
  // delete can be tried again; removing the file first could leave a stored job without its
  // document.
  WithReserve([&] { Query(db_, "DELETE FROM jobs WHERE id = ?1").Bind(1, jobId).Run(); });
  // Once the row is gone the file is a stray one; a crash before this line leaves it to the next
  // start's sweep.
  unlink(DocumentPath(jobId).c_str());
  JobResult result;
  // Copied before the erase, which invalidates the iterator.
  result.job = *it;
  jobs_.erase(it);
  return result;
}

}  // namespace lsvc
