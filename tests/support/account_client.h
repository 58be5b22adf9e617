// A user of the service on the endpoint port, with real libcurl: signs in as one account (a
// password session it follows through token rotations, or an OAuth grant), submits documents the
// way a user's application does and reads how the account's jobs stand while a connector works.
#ifndef CPTEST_ACCOUNT_CLIENT_H
#define CPTEST_ACCOUNT_CLIENT_H

#include <map>
#include <string>
#include <vector>

#include "support/https_client.h"
#include "support/service_calls.h"

namespace cptest {

class AccountClient {
 public:
  AccountClient();

  bool SignIn(const std::string& email, const std::string& password);
  bool Grant(const std::string& clientId, const std::string& clientSecret, const std::string& refreshToken);

  // Queues a document as a multipart upload, with the job's ticket when one is given. Its job id,
  // or "" when refused.
  std::string Submit(const std::string& printerId, const std::string& title, const std::string& pdf,
                     const std::string& ticket = "");

  // One of the service's calls (`list`, `printer`, ...) as this account, its form as given.
  Response Call(const std::string& call, const std::string& form);

  // How every job of the account's printers stands, by title.
  std::map<std::string, JobView> Jobs();

  // The Authorization value this client sends now, so a test knows it too.
  std::string Authorization() const { return auth_; }

 private:
  std::vector<std::string> Headers() const;
  Response Post(const std::string& path, const std::string& form);
  Response Follow(Response reply);

  HttpsClient http_;
  std::string auth_;
  bool proxy_ = false;
};

}  // namespace cptest

#endif
