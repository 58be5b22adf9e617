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

#include "text.h"
#include "util/libc_handles.h"

namespace lsvc {
namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token of only hex digits: the library sends refresh and access tokens unescaped, so they must
// not hold anything a form or a header would read differently.
std::string NewToken(std::size_t bytes) {
  std::string token = RandomHex(bytes);
  if (token.empty()) throw std::runtime_error("the random generator failed");
  return token;
}

JobResult Refuse(int status, const std::string& message) {
  JobResult result;
  result.status = status;
  result.message = message;
  return result;
}

}  // namespace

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

std::optional<JobStatus> ParseJobStatus(const std::string& name) {
  for (JobStatus s : {JobStatus::kQueued, JobStatus::kInProgress, JobStatus::kDone, JobStatus::kError}) {
    if (name == JobStatusName(s)) return s;
  }
  return std::nullopt;
}

Store::Store(const Config& config, Database& db, std::string documentsDir)
    : config_(config), db_(db), documentsDir_(std::move(documentsDir)) {}

bool Store::Load(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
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
          "ON CONFLICT (email) DO UPDATE SET password = ?2, refresh_token = ?3")
        .Bind(1, a.email)
        .Bind(2, a.password)
        .Bind(3, a.refreshToken)
        .Run();
  }
  for (const PrinterConfig& p : config_.printers) {
    Query(db_, "INSERT INTO printers (id, name, owner) VALUES (?1, ?2, ?3) ON CONFLICT (id) DO NOTHING")
        .Bind(1, p.id)
        .Bind(2, p.name)
        .Bind(3, p.owner)
        .Run();
  }
  // The configuration's jobs seed an empty state only: on later starts they were queued already.
  if (db_.created()) {
    ReadState();
    for (const JobConfig& j : config_.jobs) {
      const JobResult added = AddJob(j.printer, j.title, j.content, "configuration");
      if (added.status != 200) throw DatabaseError(added.message);
    }
  }
  transaction.Commit();
}

void Store::ReadState() {
  config_.accounts.clear();
  for (Query q(db_, "SELECT email, password, refresh_token FROM accounts ORDER BY rowid"); q.Step();) {
    config_.accounts.push_back(AccountConfig{q.Text(0), q.Text(1), q.Text(2)});
  }
  printers_.clear();
  for (Query q(db_, "SELECT id, name, owner FROM printers ORDER BY position"); q.Step();) {
    printers_.push_back(Printer{q.Text(0), q.Text(1), q.Text(2)});
  }
  jobs_.clear();
  for (Query q(db_,
               "SELECT id, printer_id, owner, title, status, message, size, submitter, create_ms, update_ms "
               "FROM jobs ORDER BY position");
       q.Step();) {
    Job job;
    job.id = q.Text(0);
    job.printerId = q.Text(1);
    job.owner = q.Text(2);
    job.title = q.Text(3);
    job.status = ParseJobStatus(q.Text(4)).value_or(JobStatus::kError);
    job.message = q.Text(5);
    job.size = q.Int(6);
    job.submitter = q.Text(7);
    job.createMs = q.Int(8);
    job.updateMs = q.Int(9);
    jobs_.push_back(std::move(job));
  }
}

void Store::RemoveStrayDocuments() const {
  std::set<std::string> owned;
  for (const Job& job : jobs_) owned.insert(job.id + ".pdf");
  cloudprint::Owned<DIR> dir(opendir(documentsDir_.c_str()));
  if (!dir) return;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || owned.count(name) != 0) continue;
    unlink((documentsDir_ + "/" + name).c_str());
  }
}

std::string Store::DocumentPath(const std::string& jobId) const { return documentsDir_ + "/" + jobId + ".pdf"; }

// The document is on disk, whole and synced, before the transaction that names it commits, so a
// job in the database always has its file.
void Store::WriteDocument(const std::string& jobId, const std::string& content) const {
  const std::string path = DocumentPath(jobId);
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw DatabaseError(temp + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == content.size() && fsync(fd) == 0;
  close(fd);
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    throw DatabaseError(path + ": cannot write the document");
  }
}

const AccountConfig* Store::FindAccount(const std::string& email) const {
  for (const AccountConfig& account : config_.accounts) {
    if (EqualsIgnoreCase(account.email, email)) return &account;
  }
  return nullptr;
}

const Printer* Store::OwnPrinter(const std::string& email, const std::string& printerId) const {
  for (const Printer& printer : printers_) {
    if (printer.id == printerId && printer.owner == email) return &printer;
  }
  return nullptr;
}

std::string Store::NewJobId() const {
  for (;;) {
    std::string id = NewToken(8);
    if (std::none_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == id; })) return id;
  }
}

JobResult Store::AddJob(const std::string& printerId, const std::string& title, const std::string& content,
                        const std::string& submitter) {
  Job job;
  job.id = NewJobId();
  job.printerId = printerId;
  for (const Printer& printer : printers_) {
    if (printer.id == printerId) job.owner = printer.owner;
  }
  job.title = title;
  job.createMs = job.updateMs = NowMs();
  job.size = static_cast<std::int64_t>(content.size());
  job.submitter = submitter;
  WriteDocument(job.id, content);
  Query(db_,
        "INSERT INTO jobs (id, printer_id, owner, title, status, message, size, submitter, create_ms, update_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")
      .Bind(1, job.id)
      .Bind(2, job.printerId)
      .Bind(3, job.owner)
      .Bind(4, job.title)
      .Bind(5, std::string(JobStatusName(job.status)))
      .Bind(6, job.message)
      .Bind(7, job.size)
      .Bind(8, job.submitter)
      .Bind(9, job.createMs)
      .Bind(10, job.updateMs)
      .Run();
  jobs_.push_back(job);
  JobResult result;
  result.job = std::move(job);
  return result;
}

void Store::SaveStatus(const Job& job) {
  Query(db_, "UPDATE jobs SET status = ?2, message = ?3, update_ms = ?4 WHERE id = ?1")
      .Bind(1, job.id)
      .Bind(2, std::string(JobStatusName(job.status)))
      .Bind(3, job.message)
      .Bind(4, job.updateMs)
      .Run();
}

std::optional<LoginTokens> Store::Login(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  const AccountConfig* account = FindAccount(email);
  if (account == nullptr || account->password.empty() || account->password != password) return std::nullopt;
  LoginTokens tokens{NewToken(32), NewToken(32), NewToken(48)};
  sessionByAuth_[tokens.auth] = sessions_.size();
  sessions_.push_back(Session{account->email, tokens.auth, 0});
  return tokens;
}

Grant Store::Token(const std::string& grantType, const std::string& clientId, const std::string& clientSecret,
                   const std::string& refreshToken) {
  Grant grant;
  grant.status = 400;
  if (grantType.empty()) {
    grant.error = "invalid_request";
    grant.description = "Missing required parameter: grant_type";
    return grant;
  }
  if (grantType != "refresh_token") {
    grant.error = "unsupported_grant_type";
    grant.description = "Only the refresh_token grant is supported";
    return grant;
  }
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"client_id", &clientId},
                                    {"client_secret", &clientSecret},
                                    {"refresh_token", &refreshToken}}) {
    if (value->empty()) {
      grant.error = "invalid_request";
      grant.description = std::string("Missing required parameter: ") + name;
      return grant;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (clientId != config_.clientId || clientSecret != config_.clientSecret) {
    grant.status = 401;
    grant.error = "invalid_client";
    grant.description = "The OAuth client was not found or its secret is wrong";
    return grant;
  }
  const AccountConfig* account = nullptr;
  for (const AccountConfig& a : config_.accounts) {
    if (!a.refreshToken.empty() && a.refreshToken == refreshToken) account = &a;
  }
  if (account == nullptr) {
    grant.error = "invalid_grant";
    grant.description = "Bad refresh token";
    return grant;
  }
  const Clock::time_point now = Clock::now();
  for (auto it = accessTokens_.begin(); it != accessTokens_.end();) {
    it = it->second.expires <= now ? accessTokens_.erase(it) : std::next(it);
  }
  grant.status = 200;
  grant.email = account->email;
  grant.accessToken = NewToken(32);
  grant.expiresIn = config_.accessTokenLifetime;
  accessTokens_[grant.accessToken] = AccessToken{account->email, now + std::chrono::seconds(grant.expiresIn)};
  return grant;
}

Caller Store::Authorize(const std::string& authorization, bool hasProxyHeader, bool mayRotate) {
  Caller caller;
  const std::string value = Trim(authorization);
  if (value.empty()) {
    caller.refusal = "Missing Authorization header";
    return caller;
  }
  const std::size_t blank = value.find(' ');
  const std::string scheme = value.substr(0, blank);
  const std::string credential = blank == std::string::npos ? "" : Trim(value.substr(blank));
  std::lock_guard<std::mutex> lock(mutex_);
  if (EqualsIgnoreCase(scheme, "GoogleLogin")) {
    if (!StartsWithIgnoreCase(credential, "auth=") || credential.size() == 5) {
      caller.refusal = "Malformed GoogleLogin credential";
      return caller;
    }
    auto it = sessionByAuth_.find(credential.substr(5));
    if (it == sessionByAuth_.end()) {
      caller.refusal = "Unknown or replaced login token";
      return caller;
    }
    if (!hasProxyHeader) {
      caller.refusal = "Calls signed in with a password must carry X-CloudPrint-Proxy";
      return caller;
    }
    Session& session = sessions_[it->second];
    caller.ok = true;
    caller.kind = "password";
    caller.email = session.email;
    if (mayRotate && config_.rotateLoginTokenEvery > 0 && ++session.calls % config_.rotateLoginTokenEvery == 0) {
      const std::size_t index = it->second;
      sessionByAuth_.erase(it);
      session.auth = NewToken(48);
      sessionByAuth_[session.auth] = index;
      caller.rotatedAuth = session.auth;
    }
    return caller;
  }
  if (EqualsIgnoreCase(scheme, "OAuth")) {
    auto it = accessTokens_.find(credential);
    if (credential.empty() || it == accessTokens_.end()) {
      caller.refusal = "Unknown access token";
      return caller;
    }
    if (it->second.expires <= Clock::now()) {
      caller.refusal = "Access token expired";
      return caller;
    }
    caller.ok = true;
    caller.kind = "OAuth";
    caller.email = it->second.email;
    return caller;
  }
  caller.refusal = "Unsupported authorization scheme";
  return caller;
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
  for (const Job& job : jobs_) {
    if (job.printerId == printerId && (job.status == JobStatus::kQueued || job.status == JobStatus::kInProgress)) {
      jobs.push_back(job);
    }
  }
  return JobResult{};
}

JobResult Store::Jobs(const std::string& email, const std::string& printerId, std::vector<Job>& jobs) const {
  std::lock_guard<std::mutex> lock(mutex_);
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
  if (job.status == JobStatus::kDone || job.status == JobStatus::kError) {
    return Refuse(409, std::string("Print job already ended as ") + JobStatusName(job.status));
  }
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
  const std::optional<JobStatus> next = ParseJobStatus(status);
  if (!next || *next == JobStatus::kQueued) {
    return Refuse(400, "status must be IN_PROGRESS, DONE or ERROR, not \"" + status + "\"");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (Job& job : jobs_) {
    if (job.id != jobId || job.owner != email) continue;
    return ChangeStatus(job, *next, message);
  }
  return Refuse(404, "Print job not found: " + jobId);
}

JobResult Store::Submit(const std::string& email, const std::string& printerId, const std::string& title,
                        std::string content) {
  if (printerId.empty()) return Refuse(400, "Missing parameter: printerid");
  if (title.empty()) return Refuse(400, "Missing parameter: title");
  if (content.empty()) return Refuse(400, "Missing parameter: content");
  if (!LooksLikePdf(content)) return Refuse(400, "content is not a PDF document");
  std::lock_guard<std::mutex> lock(mutex_);
  if (OwnPrinter(email, printerId) == nullptr) return Refuse(404, "Printer not found: " + printerId);
  return AddJobInTransaction(printerId, title, content, email);
}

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
  if (!LooksLikePdf(content)) return Refuse(400, "The file is not a PDF document");
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::none_of(printers_.begin(), printers_.end(), [&](const Printer& p) { return p.id == printerId; })) {
    return Refuse(404, "Printer not found: " + printerId);
  }
  return AddJobInTransaction(printerId, title, content, "console");
}

JobResult Store::AddJobInTransaction(const std::string& printerId, const std::string& title, const std::string& content,
                                     const std::string& submitter) {
  Transaction transaction(db_);
  const std::size_t before = jobs_.size();
  try {
    JobResult result = AddJob(printerId, title, content, submitter);
    transaction.Commit();
    return result;
  } catch (...) {
    jobs_.resize(before);
    throw;
  }
}

JobResult Store::Cancel(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Job& job : jobs_) {
    if (job.id != jobId) continue;
    return ChangeStatus(job, JobStatus::kError, "Cancelled from the console");
  }
  return Refuse(404, "Print job not found: " + jobId);
}

JobResult Store::Delete(const std::string& jobId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.id == jobId; });
  if (it == jobs_.end()) return Refuse(404, "Print job not found: " + jobId);
  Query(db_, "DELETE FROM jobs WHERE id = ?1").Bind(1, jobId).Run();
  // Once the row is gone the file is a stray one; a crash before this line leaves it to the next
  // start's sweep.
  unlink(DocumentPath(jobId).c_str());
  JobResult result;
  result.job = *it;
  jobs_.erase(it);
  return result;
}

}  // namespace lsvc
