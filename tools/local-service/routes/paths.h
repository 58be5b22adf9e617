// Every path the service answers, in one table: the routes are added with these, and the checks
// and the inspector know a request by them. A cloud print call's own name follows kCalls
// (routes/calls.h has the calls).
#ifndef CLOUDPRINT_LOCAL_SERVICE_PATHS_H
#define CLOUDPRINT_LOCAL_SERVICE_PATHS_H

namespace lsvc::paths {

inline constexpr char kLogin[] = "/accounts/ClientLogin";  // the password login
inline constexpr char kToken[] = "/o/oauth2/token";        // the OAuth token endpoint
inline constexpr char kCalls[] = "/cloudprint/";           // + a call's name
inline constexpr char kCallsPattern[] = "/cloudprint/.*";
inline constexpr char kDownload[] = "/cloudprint/download/";  // + a job id: its document

// The console: its page (which takes its token from the URL), then everything below kConsole.
inline constexpr char kConsolePage[] = "/";
inline constexpr char kConsole[] = "/console/";
inline constexpr char kConsoleApi[] = "/console/api/";  // what the page's script asks
inline constexpr char kConsoleFiles[] = "/console/(console\\.css|console\\.js)";
inline constexpr char kConsoleState[] = "/console/api/state";
inline constexpr char kConsoleJobs[] = "/console/api/jobs";
inline constexpr char kConsoleJob[] = "/console/api/jobs/([0-9a-f]+)";
inline constexpr char kConsoleJobCancel[] = "/console/api/jobs/([0-9a-f]+)/cancel";
inline constexpr char kConsoleJobDocument[] = "/console/api/jobs/([0-9a-f]+)/document";
inline constexpr char kConsoleJobReprint[] = "/console/api/jobs/([0-9a-f]+)/reprint";
inline constexpr char kConsolePrinterCancelQueued[] = "/console/api/printers/([^/]+)/cancel-queued";
inline constexpr char kConsoleRequests[] = "/console/api/requests";
inline constexpr char kConsoleRequest[] = "/console/api/requests/([0-9]+)";
inline constexpr char kConsoleRuns[] = "/console/api/runs";
inline constexpr char kConsoleScenarios[] = "/console/api/scenarios";
inline constexpr char kConsoleScenario[] = "/console/api/scenarios/([0-9]+)";

}  // namespace lsvc::paths

#endif
