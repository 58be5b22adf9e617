// The web console: a page that shows the printers, the jobs and the latest requests, and submits,
// cancels and deletes jobs. It is served beside the cloud print calls, over the same TLS, to a
// browser that shows the console token once; the page's own files are plain files in a folder.
#ifndef CLOUDPRINT_LOCAL_SERVICE_CONSOLE_H
#define CLOUDPRINT_LOCAL_SERVICE_CONSOLE_H

#include <httplib.h>

#include <map>
#include <string>

#include "http/recent_requests.h"
#include "routes/api.h"
#include "state/inspector.h"
#include "state/scenarios.h"
#include "state/store.h"

namespace lsvc {

struct ConsoleFiles {
  std::map<std::string, std::pair<std::string, std::string>> byName;  // name -> content type, bytes
};

// Reads index.html, console.css and console.js from `dir`.
bool LoadConsoleFiles(const std::string& dir, ConsoleFiles& files, std::string& error);

// The console token kept in the state folder as "console-token" (mode 0600): made at the first
// start, the same at every later one, so a console URL keeps working across restarts. Delete
// the file for a new one.
bool LoadConsoleToken(const std::string& stateDir, std::string& token, std::string& error);

// The URL that opens the console, and the file in the state folder that keeps it (mode 0600).
std::string ConsoleUrl(int port, const std::string& token);
bool WriteConsoleUrl(const std::string& stateDir, const std::string& url, std::string& error);

// Adds the console's routes. Returns the check its requests pass before their body is read.
RequestGate InstallConsole(httplib::Server& server, Store& store, RecentRequests& recent, Scenarios& scenarios,
                           Inspector& inspector, std::string token, ConsoleFiles files);

}  // namespace lsvc

#endif
