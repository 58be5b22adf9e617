// Sign-in: the password login and its sessions, the token endpoint and its access tokens, and
// the check of every service call's credential. Sessions and access tokens live in memory only
// and end: a session after its lifetime, an access token after its own, and the oldest of an
// account's sessions or tokens once it holds too many, so no number of sign-ins makes the
// service grow without end. One lock; any worker thread may call in.
#ifndef CLOUDPRINT_LOCAL_SERVICE_SIGNIN_H
#define CLOUDPRINT_LOCAL_SERVICE_SIGNIN_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/config.h"

namespace lsvc {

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

class SignIns {
 public:
  using Clock = std::chrono::steady_clock;
  // Sessions and access tokens one account may hold at once; a new one ends its oldest.
  static constexpr std::size_t kMaxPerAccount = 100;

  explicit SignIns(const Config& config) : config_(config) {}

  // The accounts that may sign in, as the state holds them.
  void SetAccounts(std::vector<AccountConfig> accounts);

  // The password login: a new session, or nothing when the account or its password is wrong.
  std::optional<LoginTokens> Login(const std::string& email, const std::string& password);

  // The refresh-token grant of the token endpoint.
  Grant Token(const std::string& grantType, const std::string& clientId, const std::string& clientSecret,
              const std::string& refreshToken);

  // Checks an Authorization header value. A login session's calls must also carry the proxy
  // header. `mayRotate`: this call's answer can carry a new login token (a download's cannot,
  // since its caller does not read the header back).
  // `rotateNow`, asked only when this call could carry a new login token, says whether it must
  // carry one now, whatever the session's count.
  Caller Authorize(const std::string& authorization, bool hasProxyHeader, bool mayRotate,
                   const std::function<bool()>& rotateNow = nullptr);

  // Faults on demand: every access token handed out so far expires now; a revoked account's
  // refresh token is refused (and its access tokens end) until it is restored. "" is every account.
  void ExpireAccessTokens();
  void Revoke(const std::string& email);
  void Unrevoke(const std::string& email);

 private:
  struct Session {
    std::string email;
    Clock::time_point expires;
    long calls = 0;
  };
  struct AccessToken {
    std::string email;
    Clock::time_point expires;
  };

  const AccountConfig* FindAccount(const std::string& email) const;
  // Drops what has expired, then the oldest of `email`'s entries while it holds too many.
  template <typename Entry>
  static void Prune(std::map<std::string, Entry>& entries, const std::string& email, Clock::time_point now);

  mutable std::mutex mutex_;
  Config config_;
  std::vector<AccountConfig> accounts_;
  std::map<std::string, Session> sessions_;  // by the current login token
  std::map<std::string, AccessToken> accessTokens_;
  std::vector<std::string> revoked_;  // e-mail addresses, "" for every account; one entry per armed revocation
};

}  // namespace lsvc

#endif
