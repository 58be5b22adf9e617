// The cloud print calls, by the name in their path ("/cloudprint/<name>", a download's
// "/cloudprint/download/<job id>"), and the password login and the token endpoint: what each does
// once its caller was let in.
#ifndef CLOUDPRINT_LOCAL_SERVICE_CALLS_H
#define CLOUDPRINT_LOCAL_SERVICE_CALLS_H

#include <httplib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/form.h"
#include "state/scenarios.h"
#include "state/signin.h"
#include "state/store.h"

namespace lsvc {

// What a call is served with: the request, its body once read, and the parts of the service.
struct Context {
  const httplib::Request& req;
  const Form& form;
  Store& store;
  SignIns& signIns;
  Scenarios& scenarios;
  const Caller& caller;
  const std::string& argument;  // the path's last part for a download: the job id
};

struct Call {
  const char* name;
  bool takesJobId;        // the path goes on with "/<job id>"
  bool mayRotate;         // its answer can carry a new login token (a download's caller does not look)
  bool namedByScenarios;  // a scenario's "call" may name it
  std::size_t bodyBytes;
  void (*serve)(const Context&, httplib::Response&);
};

// The names the login and the token endpoint go by, as calls are: in scenarios and the inspector.
inline constexpr char kLoginName[] = "login";
inline constexpr char kTokenName[] = "token";

// The call a path names and its job id, or nothing.
const Call* FindCall(const std::string& path, std::string& argument);
// What a scenario's "call" may name: the calls that say so, the login and the token endpoint.
std::vector<std::string> ScenarioCallNames();

// Serves the call the request's check let in.
void ServeCall(const httplib::Request& req, const Body& body, httplib::Response& res, Store& store, SignIns& signIns,
               Scenarios& scenarios);
void Login(const Form& form, httplib::Response& res, SignIns& signIns);
void TokenGrant(const Form& form, httplib::Response& res, SignIns& signIns);

}  // namespace lsvc

#endif
