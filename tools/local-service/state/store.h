// What the service stores: accounts, printers and print jobs, in the state database (the
// documents as files beside it), so they survive a restart. Sign-ins are not stored (signin.h).
// Every operation takes one lock, so the HTTP layer may call in from any worker thread, and every
// change is written to the database, in one transaction, before it is taken in memory.
#ifndef CLOUDPRINT_LOCAL_SERVICE_STORE_H
#define CLOUDPRINT_LOCAL_SERVICE_STORE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "state/config.h"
#include "state/database.h"
#include "state/space_reserve.h"

namespace lsvc {

// A title longer than this many characters is refused: every poll of the console carries them all.
inline constexpr std::size_t kMaxTitleCharacters = 1024;
// A submitted document's most bytes, and so that of a submit's request body.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;

enum class JobStatus { kQueued, kInProgress, kDone, kError };
const char* JobStatusName(JobStatus status);
std::optional<JobStatus> ParseJobStatus(const std::string& name);

struct Printer {
  std::string id;
  std::string name;
  std::string owner;
  // Set for a printer a connector registered, not for the configuration's: the proxy (the
  // device) that, with the name, identifies it, its capabilities document and its state.
  std::string proxy;
  std::string capabilities;
  std::string state = "idle";  // or "printing" or "stopped"
  std::string stateMessage;    // what the device says of its state
  std::string stateReasons;    // the device's keywords for it, comma-separated
  std::int64_t createMs = 0;
  std::int64_t updateMs = 0;
  bool registered() const { return !proxy.empty(); }
};

struct Job {
  std::string id;
  std::string printerId;
  std::string owner;
  std::string title;
  std::string message;  // the latest message given with a status change
  JobStatus status = JobStatus::kQueued;
  std::int64_t createMs = 0;  // milliseconds since the epoch
  std::int64_t updateMs = 0;
  std::int64_t size = 0;  // the document's bytes
  std::string submitter;  // the account that submitted it, "console", or "configuration"
  // The job ticket (JSON) it was submitted with, or "". Stored in a table of its own, not as one
  // of JobFields(): it is read back and shown as JSON, not as a text.
  std::string ticket;
};

// A job's stored fields, in one list that every query and every view of a job uses: the jobs
// table's column, the member it fills, and its name in the JSON the calls and the console show.
// A field is added here (and to the schema, by a migration), nowhere else.
struct JobField {
  enum class Kind { kText, kNumber, kStatus };
  const char* column;
  const char* json;
  Kind kind;
  std::string Job::*text = nullptr;     // kText
  std::int64_t Job::*number = nullptr;  // kNumber
  bool omitWhenEmpty = false;           // left out of the JSON when the text is empty
};
const std::vector<JobField>& JobFields();

// A job the console cancelled ends as ERROR, as the cloud print calls know no other end, with
// this message; the console tells it from a failed one by it.
inline constexpr const char* kCancelledMessage = "Cancelled from the console";
bool IsCancelled(const Job& job);

// What changed among the jobs since the console's last look, by the store's change counter: every
// job when the look was from before what the store still remembers (or from another start).
struct JobChanges {
  std::int64_t instance = 0;  // this start of the store: a counter from another start means nothing
  std::int64_t cursor = 0;    // the counter now, for the next look
  bool everything = false;    // `jobs` holds every job, in queue order; else only changed ones
  std::vector<Job> jobs;
  std::vector<bool> fetched;         // per job in `jobs`: handed to a connector since this start
  std::vector<std::string> deleted;  // ids of jobs deleted since the last look
};

// The result of a job operation: an HTTP status, a message when it failed, the job when it did not.
struct JobResult {
  int status = 200;
  std::string message;
  Job job;
};

// The most printers one account may register; they and their capabilities are stored for good.
inline constexpr std::size_t kMaxRegisteredPrinters = 1000;

// What a register or an update sets: its capabilities document (checked by print_formats.h),
// and its state with the message and reasons that go with it; an empty one is left as it is.
struct PrinterChange {
  std::string capabilities;
  std::string state;
  std::string stateMessage;
  std::string stateReasons;
};

// The result of a printer operation, as JobResult is of a job's; `created` for a new printer.
struct PrinterResult {
  int status = 200;
  std::string message;
  Printer printer;
  bool created = false;
};

class Store {
 public:
  // `documentsDir` holds one "<job id>.pdf" per job. `reserve` is given up when a cancel or a
  // delete finds the file system full.
  Store(const Config& config, Database& db, std::string documentsDir, SpaceReserve& reserve);

  // Seeds an empty state from the configuration, or merges the configuration into a stored one:
  // accounts and printers it lacks are added, stored accounts take the configuration's password
  // and refresh token, stored printers and every stored job stay as they are. Then reads the state
  // and removes document files no job owns (left by a crash between file and transaction): only
  // files named as its documents are, and only in a state it had before this start.
  // Returns false and sets `error` when the database cannot be read or written.
  bool Load(std::string& error);

  // The accounts as stored, for signing in.
  std::vector<AccountConfig> Accounts() const;

  std::vector<Printer> PrintersOf(const std::string& email) const;
  // The jobs still to print (queued or in progress) of one of the caller's printers.
  JobResult Fetch(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const;
  // Every job of the caller's printers, or of one of them when printerId is not empty.
  JobResult Jobs(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const;
  JobResult Control(const std::string& email, const std::string& jobId, const std::string& status,
                    const std::string& message);
  // 507 when the file system is full; nothing of the job is left then. `ticket` was checked by
  // the caller (print_formats.h).
  JobResult Submit(const std::string& email, const std::string& printerId, const std::string& title,
                   std::string content, const std::string& ticket = "");
  JobResult Download(const std::string& email, const std::string& jobId) const;
  std::string DocumentPath(const std::string& jobId) const;
  // The stored job's document: only the file the store keeps for that job, opened without
  // following a link, and only a regular file. False when there is no such job or file.
  bool ReadDocument(const std::string& jobId, std::string& content) const;

  // When a connector last fetched the printer's jobs (milliseconds since the epoch; 0: not since
  // this start), and whether a job was ever handed to one since this start. Kept in memory only.
  std::int64_t LastSeen(const std::string& printerId) const;
  // When a connector's search last listed the printer (0: not since this start).
  std::int64_t LastListed(const std::string& printerId) const;
  bool Fetched(const std::string& jobId) const;

  // The console's view and actions: every printer and job, whoever owns them.
  std::vector<Printer> AllPrinters() const;
  std::vector<Job> AllJobs() const;
  JobResult ConsoleSubmit(const std::string& printerId, const std::string& title, std::string content,
                          const std::string& ticket = "");
  // A job still to print ends as ERROR with kCancelledMessage.
  JobResult Cancel(const std::string& jobId);
  // Cancels every QUEUED job of the printer (one in progress is left to its device); the result's
  // message says how many.
  JobResult CancelQueued(const std::string& printerId);
  // A new job of the same printer and title from the same document.
  JobResult Reprint(const std::string& jobId);
  // A cursor below 0 asks for every job.
  JobChanges ChangesSince(std::int64_t instance, std::int64_t cursor) const;
  // The job and its document are gone; a connector that still reports on it gets "not found".
  JobResult Delete(const std::string& jobId);

  // ---- Printers that connectors register -------------------------------------------------------
  // Registers the caller's printer `name` of `proxy` with `change` (its capabilities, which it
  // needs, and its state, idle when not given), or, when the caller has that printer already,
  // updates it: a device that registers again (after a restart, or a request sent twice) makes
  // no second printer. At most kMaxRegisteredPrinters per account: 409 past it.
  PrinterResult Register(const std::string& email, const std::string& proxy, const std::string& name,
                         const PrinterChange& change);
  // Sets what `change` names of one of the caller's registered printers.
  PrinterResult UpdatePrinter(const std::string& email, const std::string& printerId, const PrinterChange& change);
  // The registered printer and its jobs, with their documents, are gone.
  PrinterResult DeletePrinter(const std::string& email, const std::string& printerId);
  // The caller's printers that `proxy` registered, in the order they were registered.
  std::vector<Printer> PrintersOfProxy(const std::string& email, const std::string& proxy) const;
  // One of the caller's printers, registered or from the configuration.
  PrinterResult PrinterOf(const std::string& email, const std::string& printerId) const;

 private:
  const Printer* OwnPrinter(const std::string& email, const std::string& printerId) const;
  std::string NewJobId() const;
  JobResult AddJob(const std::string& printerId, const std::string& title, const std::string& content,
                   const std::string& submitter, const std::string& ticket = "");
  JobResult AddJobInTransaction(const std::string& printerId, const std::string& title, const std::string& content,
                                const std::string& submitter, const std::string& ticket = "");
  void MergeConfig();
  void ReadState();
  void RemoveStrayDocuments() const;
  void WriteDocument(const std::string& jobId, const std::string& content) const;
  void SaveStatus(const Job& job);
  // Runs `write`; when it finds the file system full, gives up the reserve and runs it again.
  template <typename Write>
  void WithReserve(Write write);
  JobResult ChangeStatus(Job& job, JobStatus next, const std::string& message);
  // Counts a change of the job for the console's next look.
  void Touch(const std::string& jobId) const;
  void ReadRegistrationsAndTickets();
  std::string NewPrinterId() const;
  Printer* OwnRegisteredPrinter(const std::string& email, const std::string& printerId, PrinterResult& refusal);
  void SaveRegistration(const Printer& printer);
  PrinterResult ChangePrinter(Printer& printer, const PrinterChange& change);

  mutable std::mutex mutex_;
  Config config_;
  Database& db_;
  std::string documentsDir_;
  SpaceReserve& reserve_;
  std::vector<Printer> printers_;
  std::vector<Job> jobs_;                                     // in the order they were queued
  mutable std::map<std::string, std::int64_t> lastSeen_;      // printer id -> when its jobs were last fetched
  mutable std::set<std::string> fetched_;                     // the jobs handed to a connector
  mutable std::map<std::string, std::int64_t> lastListed_;    // printer id -> when a search last listed it
  std::int64_t instance_;                                     // when this store was made, in ms
  mutable std::int64_t changes_ = 0;                          // the change counter
  mutable std::map<std::string, std::int64_t> changedAt_;     // job id -> the counter at its latest change
  std::deque<std::pair<std::int64_t, std::string>> deleted_;  // the latest deletions, with the counter
  std::int64_t forgotten_ = 0;  // the counter at the latest deletion no longer in `deleted_`
};

}  // namespace lsvc

#endif
