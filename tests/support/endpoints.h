// The endpoints the library under test was built with, the address that reaches the same server
// directly, and the options that put the local service on them: the one place a test forms these
// (client_fixture.h offers them to the client's tests; the kept-alive, connector and end-to-end
// tests include this alone).
#ifndef CPTEST_ENDPOINTS_H
#define CPTEST_ENDPOINTS_H

#include <string>
#include <vector>

#include "support/test_pki.h"

namespace cptest {

// The endpoint port, as a service is told to listen on it.
inline std::string Port() { return std::to_string(CPTEST_PORT); }
inline std::string LoginUrl() { return CPTEST_LOGIN_URL; }
// The service's base URL (what the connector is given) with `path` after it.
inline std::string ServiceUrl(const std::string& path = "") { return CPTEST_SERVICE_URL + path; }
inline std::string TokenUrl() { return CPTEST_OAUTH_TOKEN_URL; }
// The endpoint port by its address, as any client on the machine reaches it.
inline std::string DirectUrl(const std::string& path) { return "https://127.0.0.1:" + Port() + path; }

// The local service's options that put it where the library under test calls: the endpoint port
// under both endpoint host names, with a certificate of the run's CA (which the library trusts);
// with `runCa` false the service makes a CA of its own, which the library does not trust.
inline std::vector<std::string> EndpointServiceArgs(bool runCa = true) {
  std::vector<std::string> args{"--port", Port(), "--name", CPTEST_LOGIN_HOST, "--name", CPTEST_SERVICE_HOST};
  if (runCa) args.insert(args.end(), {"--ca-cert", PkiDir() + "/ca.pem", "--ca-key", PkiDir() + "/ca.key"});
  return args;
}

}  // namespace cptest

#endif
