/*
 * Holds the accounts and the tokens given to them, and decides whom a call comes from. Login and
 * Token each make a token and store it as a map key, with the account's email and an expiry;
 * Authorize looks up the header's credential in those maps. Accounts, sessions, access tokens and
 * revocations share one mutex; FindAccount and Prune don't take it and rely on their caller to
 * hold it.
 */
#include "state/signin.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "base/text.h"

namespace lsvc {
void SignIns::SetAccounts(std::vector<AccountConfig> accounts) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Sessions and access tokens carry their own copy of the email, so those already given stay
  // valid after the accounts change.
  accounts_ = std::move(accounts);
}

const AccountConfig* SignIns::FindAccount(const std::string& email) const {
  for (const AccountConfig& account : accounts_) {
    if (EqualsIgnoreCase(account.email, email)) return &account;
  }
  return nullptr;
}

template <typename Entry>
void SignIns::Prune(std::map<std::string, Entry>& entries, const std::string& email, Clock::time_point now) {
  // Callers run this just before they add an entry, so making room for one keeps the account
  // within kMaxPerAccount. Expired entries go for every account, but only this one's are counted,
  // by exact comparison of the email.
  std::size_t held = 0;
  auto oldest = entries.end();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.expires <= now) {
      it = entries.erase(it);
      continue;
    }
    if (it->second.email == email) {
      ++held;
      if (oldest == entries.end() || it->second.expires < oldest->second.expires) oldest = it;
    }
    ++it;
  }
  // Every entry of one kind has the same lifetime, so the one that expires first is the oldest.
  if (held >= kMaxPerAccount && oldest != entries.end()) entries.erase(oldest);
}

std::optional<LoginTokens> SignIns::Login(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  const AccountConfig* account = FindAccount(email);
  // An account without a password can't sign in this way, even with an empty one.
  if (account == nullptr || account->password.empty() || account->password != password) return std::nullopt;
  const Clock::time_point now = Clock::now();
  Prune(sessions_, account->email, now);
  LoginTokens tokens{NewToken(32), NewToken(32), NewToken(48)};
  // Only tokens.auth is kept, so it alone is accepted later. The email is stored in the configured
  // spelling, whatever the client typed, as Prune needs it.
  sessions_[tokens.auth] = Session{account->email, now + std::chrono::seconds(config_.loginSessionLifetime), 0};
  return tokens;
}

Grant SignIns::Token(const std::string& grantType, const std::string& clientId, const std::string& clientSecret,
                     const std::string& refreshToken) {
  Grant grant;
  // 400 stands for every refusal but a bad client, which gets 401; only the last step sets 200.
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
  for (const AccountConfig& a : accounts_) {
    if (!a.refreshToken.empty() && a.refreshToken == refreshToken) account = &a;
  }
  if (account == nullptr) {
    grant.error = "invalid_grant";
    grant.description = "Bad refresh token";
    return grant;
  }
  for (const std::string& email : revoked_) {
    if (email.empty() || EqualsIgnoreCase(email, account->email)) {
      grant.email = account->email;
      grant.error = "invalid_grant";
      grant.description = "Token has been expired or revoked.";
      return grant;
    }
  }
  const Clock::time_point now = Clock::now();
  Prune(accessTokens_, account->email, now);
  grant.status = 200;
  grant.email = account->email;
  grant.accessToken = NewToken(32);
  grant.expiresIn = config_.accessTokenLifetime;
  accessTokens_[grant.accessToken] = AccessToken{account->email, now + std::chrono::seconds(grant.expiresIn)};
  return grant;
}

void SignIns::ExpireAccessTokens() {
  std::lock_guard<std::mutex> lock(mutex_);
  const Clock::time_point now = Clock::now();
  // The entries stay, so Authorize answers "Access token expired" and not "Unknown access token";
  // min keeps one that ran out earlier from being moved forward.
  for (auto& entry : accessTokens_) entry.second.expires = std::min(entry.second.expires, now);
}

void SignIns::Revoke(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One entry per call, duplicates included, as each Unrevoke takes one away again. Login sessions
  // are not touched.
  revoked_.push_back(email);
  // A revoked grant takes the access tokens it gave with it.
  for (auto it = accessTokens_.begin(); it != accessTokens_.end();) {
    it = email.empty() || EqualsIgnoreCase(it->second.email, email) ? accessTokens_.erase(it) : std::next(it);
  }
}

void SignIns::Unrevoke(const std::string& email) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Access tokens that Revoke erased do not come back; the client has to get a new one through
  // Token.
  const auto it = std::find(revoked_.begin(), revoked_.end(), email);
  if (it != revoked_.end()) revoked_.erase(it);
}

Caller SignIns::Authorize(const std::string& authorization, bool hasProxyHeader, bool mayRotate,
                          const std::function<bool()>& rotateNow) {
  Caller caller;
  const std::string value = Trim(authorization);
  if (value.empty()) {
    caller.refusal = "Missing Authorization header";
    return caller;
  }
  // "GoogleLogin auth=abc" splits into the scheme GoogleLogin and the credential auth=abc; the 5
  // used below is the length of "auth=", which leaves abc as the key.
  const std::size_t blank = value.find(' ');
  const std::string scheme = value.substr(0, blank);
  const std::string credential = blank == std::string::npos ? "" : Trim(value.substr(blank));
  std::lock_guard<std::mutex> lock(mutex_);
  if (EqualsIgnoreCase(scheme, "GoogleLogin")) {
    if (!StartsWithIgnoreCase(credential, "auth=") || credential.size() == 5) {
      caller.refusal = "Malformed GoogleLogin credential";
      return caller;
    }
    auto it = sessions_.find(credential.substr(5));
    if (it == sessions_.end()) {
      caller.refusal = "Unknown or replaced login token";
      return caller;
    }
    if (it->second.expires <= Clock::now()) {
      sessions_.erase(it);
      caller.refusal = "Login session expired";
      return caller;
    }
    if (!hasProxyHeader) {
      caller.refusal = "Calls signed in with a password must carry X-CloudPrint-Proxy";
      return caller;
    }
    caller.ok = true;
    caller.kind = "password";
    caller.email = it->second.email;
    // Calls are counted only where rotation is allowed and configured, since && stops before the
    // ++. With 3 configured, the 3rd, 6th and 9th such calls rotate.
    const bool due =
        mayRotate && config_.rotateLoginTokenEvery > 0 && ++it->second.calls % config_.rotateLoginTokenEvery == 0;
    // rotateNow is not run when a rotation is due anyway. It runs under this lock, so it must not
    // call back into the sign-ins.
    if (mayRotate && (due || (rotateNow && rotateNow()))) {
      // The token is the key, so replacing it means a new entry. The copy keeps expiry and call
      // count, and the old token stops working at once.
      Session session = it->second;
      sessions_.erase(it);
      caller.rotatedAuth = NewToken(48);
      sessions_[caller.rotatedAuth] = session;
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

}  // namespace lsvc
