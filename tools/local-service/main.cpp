// cloudprint-local-service: a loopback HTTPS stand-in for the cloud print service, its password
// login and its OAuth token endpoint. See docs/local-service.md.
#include <getopt.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/pki.h"
#include "base/service_log.h"
#include "base/worker_pool.h"
#include "cloudprint.h"
#include "cloudprint_tool_notice.h"
#include "http/bounded_server.h"
#include "http/recent_requests.h"
#include "routes/api.h"
#include "routes/calls.h"
#include "routes/console.h"
#include "routes/paths.h"
#include "state/config.h"
#include "state/database.h"
#include "state/inspector.h"
#include "state/signin.h"
#include "state/space_reserve.h"
#include "state/store.h"
#include "tools/command_line.h"

namespace {

constexpr const char* kProgram = "cloudprint-local-service";
constexpr const char* kAddress = "127.0.0.1";
constexpr int kDefaultPort = 8443;
// A client that sends nothing for this long is dropped: before its TLS handshake is done, in its
// request's headers or in its body.
constexpr int kReadTimeoutSeconds = 5;
// A stop waits this long for the requests under way, then ends without them.
constexpr auto kStopGrace = std::chrono::seconds(3);
// Connections that may wait to be accepted, so that a burst of clients is not turned away.
constexpr int kListenBacklog = 4096;
// As long as the front ends of real services keep an idle connection open.
constexpr long kDefaultIdleTimeout = 60;

struct Options {
  std::string config;
  std::string state;
  int port = kDefaultPort;
  long idleTimeout = kDefaultIdleTimeout;
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  std::string caCert;
  std::string caKey;
  std::string readyFile;
  std::string logFile;
  std::string consoleDir;
  std::vector<std::string> scenarios;
};

// The console's files: given, installed beside the program (share/cloudprint/console), or those
// of the source tree for a program run from its build folder.
std::string DefaultConsoleDir() {
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length > 0) {
    exe[length] = '\0';
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/') + 1) + LSVC_CONSOLE_INSTALLED_RELDIR;
    struct stat st {};
    if (stat((dir + "/index.html").c_str(), &st) == 0) return dir;
  }
  return LSVC_CONSOLE_SOURCE_DIR;
}

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: %s --config FILE --state DIR [options]\n"
               "  --config FILE     accounts, OAuth client, printers and first jobs\n"
               "  --state DIR       keeps state.db, the job documents, ca.pem, ca.key, console-token, ...\n"
               "  --port N          port on %s (default %d; 0: any free port)\n"
               "  --idle-timeout S  close a kept-alive connection idle for S seconds (default %ld)\n"
               "  --name HOST       one more name for the server certificate (repeatable;\n"
               "                    localhost and 127.0.0.1 are always in it)\n"
               "  --ca-cert FILE    sign the server certificate with this CA instead of the state\n"
               "  --ca-key FILE     folder's own (both or neither)\n"
               "  --ready-file PATH written with the port number once the service listens\n"
               "  --log FILE        append the log there instead of writing it to stderr\n"
               "  --console-dir DIR the web console's files (default: the installed ones)\n"
               "  --scenario SPEC   arm a fault scenario at start, e.g. 'kind=status&call=fetch&status=503'\n"
               "                    (repeatable; see docs/local-service.md)\n"
               "  -h, --help        show this text\n"
               "      --version     show the version\n"
               "\n"
               "An option's value follows it as --opt=VALUE or --opt VALUE; -- ends the options.\n"
               "\n" CLOUDPRINT_TOOL_BUG_REPORT_TEXT,
               kProgram, kAddress, kDefaultPort, kDefaultIdleTimeout);
}

int BadUsage(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, what.c_str(), kProgram);
  return 2;
}

// A whole number from `low` to `high`, or -1 when the text is not one.
long WholeNumber(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return -1;
  return value;
}

// Returns 0 to go on, or the exit status to end with.
int ParseOptions(int argc, char** argv, Options& options) {
  enum {
    kConfig = 256,
    kState,
    kPort,
    kIdleTimeout,
    kName,
    kCaCert,
    kCaKey,
    kLog,
    kReadyFile,
    kConsoleDir,
    kScenario,
    kVersion
  };
  static const option kOptions[] = {{"config", required_argument, nullptr, kConfig},
                                    {"state", required_argument, nullptr, kState},
                                    {"port", required_argument, nullptr, kPort},
                                    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
                                    {"name", required_argument, nullptr, kName},
                                    {"ca-cert", required_argument, nullptr, kCaCert},
                                    {"ca-key", required_argument, nullptr, kCaKey},
                                    {"log", required_argument, nullptr, kLog},
                                    {"ready-file", required_argument, nullptr, kReadyFile},
                                    {"console-dir", required_argument, nullptr, kConsoleDir},
                                    {"scenario", required_argument, nullptr, kScenario},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, kVersion},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages are ours, in the form of the other usage errors
  for (int opt; (opt = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'h':
        Usage(stdout);
        return -1;
      case kVersion:
        std::fputs(CLOUDPRINT_TOOL_VERSION_TEXT("cloudprint-local-service"), stdout);
        return -1;
      case kConfig:
        options.config = optarg;
        break;
      case kState:
        options.state = optarg;
        break;
      case kPort: {
        const long port = WholeNumber(optarg, 0, 65535);
        if (port < 0) return BadUsage("--port takes a number from 0 to 65535");
        options.port = static_cast<int>(port);
        break;
      }
      case kIdleTimeout: {
        const long seconds = WholeNumber(optarg, 1, 86400);
        if (seconds < 0) return BadUsage("--idle-timeout takes a number of seconds from 1 to 86400");
        options.idleTimeout = seconds;
        break;
      }
      case kName:
        if (std::find(options.names.begin(), options.names.end(), optarg) == options.names.end()) {
          options.names.push_back(optarg);
        }
        break;
      case kCaCert:
        options.caCert = optarg;
        break;
      case kCaKey:
        options.caKey = optarg;
        break;
      case kReadyFile:
        options.readyFile = optarg;
        break;
      case kLog:
        options.logFile = optarg;
        break;
      case kConsoleDir:
        options.consoleDir = optarg;
        break;
      case kScenario:
        options.scenarios.push_back(optarg);
        break;
      default:
        return BadUsage(cloudprint::tools::RefusedOption(argv, opt));
    }
  }
  if (optind < argc) return BadUsage(std::string("unexpected argument ") + argv[optind]);
  if (options.config.empty() || options.state.empty()) {
    std::fprintf(stderr, "%s: --config and --state are required\n", kProgram);
    Usage(stderr);
    return 2;
  }
  if (options.caCert.empty() != options.caKey.empty()) {
    std::fprintf(stderr, "%s: --ca-cert and --ca-key go together\n", kProgram);
    return 2;
  }
  return 0;
}

bool WriteReadyFile(const std::string& path, int port) {
  return lsvc::WriteFileAtomically(path, std::to_string(port) + "\n", 0644);
}

bool SetUpTls(SSL_CTX& ctx, const lsvc::ServerIdentity& identity) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(&ctx, identity.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(&ctx, identity.key.get()) != 1 || SSL_CTX_check_private_key(&ctx) != 1) {
    return false;
  }
  // A given CA may itself be an intermediate: send it along so clients that trust its root can chain.
  if (X509_check_issued(identity.issuer.get(), identity.issuer.get()) != X509_V_OK) {
    return SSL_CTX_add1_chain_cert(&ctx, identity.issuer.get()) == 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = ParseOptions(argc, argv, options); status != 0) return status < 0 ? 0 : status;

  lsvc::Config config;
  lsvc::ServiceLog log;
  lsvc::ServerIdentity identity;
  std::string error;
  lsvc::Database database;
  lsvc::ConsoleFiles consoleFiles;
  std::string consoleToken;
  const std::string documents = options.state + "/jobs";
  if (options.consoleDir.empty()) options.consoleDir = DefaultConsoleDir();
  // A start writes files into the state folder (server certificate, console URL, database); on a
  // full file system the room kept back for that is given up first, and taken again after.
  lsvc::SpaceReserve reserve(options.state);
  reserve.Release();
  if (!lsvc::LoadConfig(options.config, config, error) || !log.Open(options.logFile, config.logMaxBytes, error) ||
      !lsvc::PrepareIdentity({options.state, options.caCert, options.caKey, options.names}, identity, error) ||
      !lsvc::LoadConsoleFiles(options.consoleDir, consoleFiles, error) ||
      !lsvc::LoadConsoleToken(options.state, consoleToken, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  if (mkdir(documents.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, documents.c_str(), std::strerror(errno));
    return 1;
  }
  lsvc::Store store(config, database, documents, reserve);
  if (!database.Open(options.state + "/state.db", error) || !store.Load(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  lsvc::Inspector inspector;
  if (!inspector.Open(options.state + "/state.db", static_cast<std::size_t>(config.inspectorRows), error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  lsvc::SignIns signIns(config);
  signIns.SetAccounts(store.Accounts());
  lsvc::Scenarios scenarios(signIns, lsvc::ScenarioCallNames());
  for (const std::string& spec : options.scenarios) {
    lsvc::Scenario armed;
    if (!scenarios.Arm(spec, armed, error)) {
      std::fprintf(stderr, "%s: --scenario %s: %s\n", kProgram, spec.c_str(), error.c_str());
      return 2;
    }
  }

  // Signals are taken by one thread with sigwait, so stopping happens outside a signal handler;
  // they are blocked before any other thread exists so that every thread inherits the mask.
  // A parent may have left them ignored (a shell's background job ignores SIGINT), and an ignored
  // signal never reaches sigwait.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  lsvc::BoundedServer server([&identity](SSL_CTX& ctx) { return SetUpTls(ctx, identity); },
                             [&log](int status, const std::string& peer) {
                               log.Line(peer + " (request head refused) " + std::to_string(status));
                             });
  if (!server.is_valid()) {
    std::fprintf(stderr, "%s: cannot set up TLS with the server certificate\n", kProgram);
    return 1;
  }
  // Replies go out as a head and a body in two writes: without this each body waits for the
  // client's delayed acknowledgement of its head, some 40 ms per call.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  // An idle kept-alive connection is closed after the idle time-out (--idle-timeout).
  server.set_keep_alive_timeout(options.idleTimeout);
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_payload_max_length(lsvc::kSubmitBodyBytes);
  lsvc::RecentRequests recent;
  lsvc::RequestGate consoleGate =
      lsvc::InstallConsole(server, store, recent, scenarios, inspector, consoleToken, std::move(consoleFiles));
  lsvc::InstallRoutes(server, store, signIns, scenarios, log, recent, inspector, consoleGate);
  // SO_REUSEADDR alone: a restart binds over connections still in TIME_WAIT, while a second
  // service on the same port is refused instead of sharing it (SO_REUSEPORT would allow that).
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(kAddress);
  } else if (!server.bind_to_port(kAddress, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", kProgram, kAddress, options.port, std::strerror(errno));
    return 1;
  }
  server.WidenBacklog(kListenBacklog);
  const std::string consoleUrl = lsvc::ConsoleUrl(port, consoleToken);
  // Without room for it, the file keeps the URL of an earlier start: its token is the same.
  if (!lsvc::WriteConsoleUrl(options.state, consoleUrl, error)) {
    const bool full = errno == ENOSPC || errno == EDQUOT;
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    if (!full) return 1;
  }
  if (!options.readyFile.empty() && !WriteReadyFile(options.readyFile, port)) {
    std::fprintf(stderr, "%s: cannot write %s\n", kProgram, options.readyFile.c_str());
    return 1;
  }
  log.Line(std::string("listening on https://") + kAddress + ":" + std::to_string(port) + " (CA certificate " +
           identity.caFile + "; " + std::to_string(config.accounts.size()) + " accounts, " +
           std::to_string(store.AllPrinters().size()) + " printers, " + std::to_string(store.AllJobs().size()) +
           " jobs, state " + options.state + "/state.db)");
  // Not the URL itself: its token opens the console, and a log is read by more people than the
  // state folder.
  log.Line("console: https://" + std::string(kAddress) + ":" + std::to_string(port) + lsvc::paths::kConsolePage +
           " (its URL with the token is in " + options.state + "/console-url)");
  reserve.Restore();

  std::atomic<bool> listenEnded{false};
  std::atomic<bool> stopRequested{false};
  std::thread signalThread([&] {
    int signo = 0;
    if (sigwait(&stopSignals, &signo) != 0 || listenEnded) return;
    stopRequested = true;
    log.Line(std::string("stopping on ") + (signo == SIGINT ? "SIGINT" : "SIGTERM"));
    lsvc::StopReadingBodies();
    // The signal may come before the accept loop has started; stop() only acts on a running
    // server, and must be called once.
    while (!listenEnded && !server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!listenEnded) server.Stop();
    // A client that keeps a request going without sending (or a connection that stays) does not
    // hold the stop longer than the grace: what it asked for is not answered. Every answer that
    // was confirmed is in the database already.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!listenEnded && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (listenEnded) return;
    if (!options.readyFile.empty()) unlink(options.readyFile.c_str());
    log.Line("stopped, without the requests still under way");
    std::_Exit(0);
  });

  server.listen_after_bind();
  listenEnded = true;
  pthread_kill(signalThread.native_handle(), SIGTERM);  // wakes the waiter if no signal came
  signalThread.join();

  if (!options.readyFile.empty()) unlink(options.readyFile.c_str());
  if (!stopRequested) {
    log.Line("the server stopped unexpectedly");
    return 1;
  }
  log.Line("stopped");
  return 0;
}
