// The service's configuration file: its accounts, OAuth client, printers, first jobs and knobs.
#ifndef CLOUDPRINT_LOCAL_SERVICE_CONFIG_H
#define CLOUDPRINT_LOCAL_SERVICE_CONFIG_H

#include <string>
#include <vector>

namespace lsvc {

inline constexpr const char* kDefaultClientId = "placeholder-client-id.apps.example";
inline constexpr const char* kDefaultClientSecret = "placeholder-client-secret";

struct AccountConfig {
  std::string email;
  std::string password;      // empty: the account cannot use the password login
  std::string refreshToken;  // empty: the account cannot use the token endpoint
};

struct PrinterConfig {
  std::string id;
  std::string name;
  std::string owner;  // an account's e-mail address
};

struct JobConfig {
  std::string printer;
  std::string title;
  std::string content;  // the PDF bytes, read when the configuration is loaded
};

struct Config {
  long accessTokenLifetime = 3600;    // seconds; the "expires_in" of every access token
  long rotateLoginTokenEvery = 0;     // every Nth call of a login session gets a new token; 0: never
  long loginSessionLifetime = 86400;  // seconds a password login session is honoured
  long logMaxBytes = 10L << 20;       // a --log file this long is moved to "<file>.1" and begun anew
  long inspectorRows = 1000;          // the request inspector keeps this many rows, the newest
  std::string clientId = kDefaultClientId;
  std::string clientSecret = kDefaultClientSecret;
  std::vector<AccountConfig> accounts;
  std::vector<PrinterConfig> printers;
  std::vector<JobConfig> jobs;
};

// Reads and checks the file at `path`. On failure returns false and sets `error` to
// "<path>:<line>: <reason>" (or "<path>: <reason>" for the file as a whole).
bool LoadConfig(const std::string& path, Config& config, std::string& error);

// A document the service accepts as a print job: it starts the way every PDF file does.
bool LooksLikePdf(const std::string& content);

}  // namespace lsvc

#endif
