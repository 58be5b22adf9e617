// What the service knows and remembers: accounts and their sign-ins, printers and print jobs.
// Accounts, printers and jobs live in the state database (the documents as files beside it) and
// survive a restart; sign-ins and access tokens live in memory only. Every operation takes one
// lock, so the HTTP layer may call in from any worker thread, and every change is written to the
// database, in one transaction, before it is taken in memory.
#ifndef CLOUDPRINT_LOCAL_SERVICE_STORE_H
#define CLOUDPRINT_LOCAL_SERVICE_STORE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "database.h"

namespace lsvc {

enum class JobStatus { kQueued, kInProgress, kDone, kError };
const char* JobStatusName(JobStatus status);
std::optional<JobStatus> ParseJobStatus(const std::string& name);

struct Printer {
  std::string id;
  std::string name;
  std::string owner;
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
};

struct LoginTokens {
  std::string sid;
  std::string lsid;
  std::string auth;
};

struct Grant {
  int status = 0;     // 200, 400 or 401
  std::string error;  // the OAuth error code when status is not 200
  std::string description;
  std::string email;  // whose token it is, when known
  std::string accessToken;
  long expiresIn = 0;
};

// Who a service call comes from, or why it is refused.
struct Caller {
  bool ok = false;
  std::string refusal;  // why not, when !ok
  std::string email;
  std::string kind;         // "password" or "OAuth", once the scheme is known
  std::string rotatedAuth;  // a new login token for "Update-Client-Auth", when this call hands one out
};

// The result of a job operation: an HTTP status, a message when it failed, the job when it did not.
struct JobResult {
  int status = 200;
  std::string message;
  Job job;
};

class Store {
 public:
  using Clock = std::chrono::steady_clock;

  // `documentsDir` holds one "<job id>.pdf" per job.
  Store(const Config& config, Database& db, std::string documentsDir);

  // Seeds an empty state from the configuration, or merges the configuration into a stored one:
  // accounts and printers it lacks are added, stored accounts take the configuration's password
  // and refresh token, stored printers and every stored job stay as they are. Then reads the state
  // and removes document files no job owns (left by a crash between file and transaction).
  // Returns false and sets `error` when the database cannot be read or written.
  bool Load(std::string& error);

  // The password login: a new session, or nothing when the account or its password is wrong.
  std::optional<LoginTokens> Login(const std::string& email, const std::string& password);

  // The refresh-token grant of the token endpoint.
  Grant Token(const std::string& grantType, const std::string& clientId, const std::string& clientSecret,
              const std::string& refreshToken);

  // Checks an Authorization header value. A login session's calls must also carry the proxy
  // header. `mayRotate`: this call's answer can carry a new login token (a download's cannot,
  // since its caller does not read the header back).
  Caller Authorize(const std::string& authorization, bool hasProxyHeader, bool mayRotate);

  std::vector<Printer> PrintersOf(const std::string& email) const;
  // The jobs still to print (queued or in progress) of one of the caller's printers.
  JobResult Fetch(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const;
  // Every job of the caller's printers, or of one of them when printerId is not empty.
  JobResult Jobs(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const;
  JobResult Control(const std::string& email, const std::string& jobId, const std::string& status,
                    const std::string& message);
  JobResult Submit(const std::string& email, const std::string& printerId, const std::string& title,
                   std::string content);
  JobResult Download(const std::string& email, const std::string& jobId) const;
  std::string DocumentPath(const std::string& jobId) const;

  // The console's view and actions: every printer and job, whoever owns them.
  std::vector<Printer> AllPrinters() const;
  std::vector<Job> AllJobs() const;
  JobResult ConsoleSubmit(const std::string& printerId, const std::string& title, std::string content);
  // A job still to print ends as ERROR with a message saying it was cancelled.
  JobResult Cancel(const std::string& jobId);
  // The job and its document are gone; a connector that still reports on it gets "not found".
  JobResult Delete(const std::string& jobId);

 private:
  struct Session {
    std::string email;
    std::string auth;  // the only token the session accepts now
    long calls = 0;
  };
  struct AccessToken {
    std::string email;
    Clock::time_point expires;
  };

  const AccountConfig* FindAccount(const std::string& email) const;
  const Printer* OwnPrinter(const std::string& email, const std::string& printerId) const;
  std::string NewJobId() const;
  JobResult AddJob(const std::string& printerId, const std::string& title, const std::string& content,
                   const std::string& submitter);
  JobResult AddJobInTransaction(const std::string& printerId, const std::string& title, const std::string& content,
                                const std::string& submitter);
  void MergeConfig();
  void ReadState();
  void RemoveStrayDocuments() const;
  void WriteDocument(const std::string& jobId, const std::string& content) const;
  void SaveStatus(const Job& job);
  JobResult ChangeStatus(Job& job, JobStatus next, const std::string& message);

  mutable std::mutex mutex_;
  Config config_;
  Database& db_;
  std::string documentsDir_;
  std::vector<Printer> printers_;
  std::vector<Job> jobs_;  // in the order they were queued
  std::vector<Session> sessions_;
  std::map<std::string, std::size_t> sessionByAuth_;  // current login token -> index into sessions_
  std::map<std::string, AccessToken> accessTokens_;
};

}  // namespace lsvc

#endif
