#include "store.h"

#include <algorithm>
#include <stdexcept>

#include "text.h"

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
    case JobStatus::kQueued: return "QUEUED";
    case JobStatus::kInProgress: return "IN_PROGRESS";
    case JobStatus::kDone: return "DONE";
    case JobStatus::kError: return "ERROR";
  }
  return "?";
}

std::optional<JobStatus> ParseJobStatus(const std::string& name) {
  for (JobStatus s : {JobStatus::kQueued, JobStatus::kInProgress, JobStatus::kDone, JobStatus::kError}) {
    if (name == JobStatusName(s)) return s;
  }
  return std::nullopt;
}

Store::Store(const Config& config) : config_(config) {
  for (const PrinterConfig& p : config.printers) printers_.push_back(Printer{p.id, p.name, p.owner});
  for (const JobConfig& j : config.jobs) AddJob(j.printer, j.title, j.content);
  config_.jobs.clear();  // their bytes now live in jobs_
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

void Store::AddJob(const std::string& printerId, const std::string& title, std::string content) {
  Job job;
  job.id = NewJobId();
  job.printerId = printerId;
  for (const Printer& printer : printers_) {
    if (printer.id == printerId) job.owner = printer.owner;
  }
  job.title = title;
  job.createMs = job.updateMs = NowMs();
  job.content = std::make_shared<const std::string>(std::move(content));
  jobs_.push_back(std::move(job));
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
    if (job.status == JobStatus::kDone || job.status == JobStatus::kError) {
      return Refuse(409, std::string("Print job already ended as ") + JobStatusName(job.status));
    }
    job.status = *next;
    job.message = message;
    job.updateMs = NowMs();
    JobResult result;
    result.job = job;
    return result;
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
  AddJob(printerId, title, std::move(content));
  JobResult result;
  result.job = jobs_.back();
  return result;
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

}  // namespace lsvc
