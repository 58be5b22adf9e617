// The shipped programs behave like tools: --help on standard output ending with where to report
// bugs, --version in the GNU form, options read as getopt_long reads them (--opt=VALUE and
// --opt VALUE, -- ends the options), a usage error that names the option, every option of
// --help in the manual page, and a failure that says why and exits non-zero.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.h"
#include "support/test_env.h"

namespace {

using cptest::ProcessResult;

ProcessResult RunTool(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  return cptest::RunProcess(cptest::CommandLine(std::move(args)), "", env);
}

struct Tool {
  const char* name;
  const char* path;
};
const Tool kTools[] = {
    {"cloudprint-credential", CPTEST_CREDENTIAL_TOOL},
    {"cloudprint-local-service", CPTEST_LOCAL_SERVICE_TOOL},
    {"cloudprint-connector", CPTEST_CONNECTOR_TOOL},
};

std::string UsageError(const std::string& tool, const std::string& what) {
  return tool + ": " + what + "\nTry '" + tool + " --help'.\n";
}

TEST(Tools, HelpVersionAndUnknownOptions) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string name = tool.name;

    const ProcessResult help = RunTool({tool.path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
    const std::string bugs = "\n\nReport bugs to: " CPTEST_BUG_REPORT_ADDRESS "\n";
    EXPECT_EQ(help.out.size() > bugs.size() ? help.out.substr(help.out.size() - bugs.size()) : help.out, bugs);
    EXPECT_EQ(help.err, "");

    const ProcessResult version = RunTool({tool.path, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, name + " (libcloudprint) " CPTEST_PROJECT_VERSION
                                  "\n"
                                  "Copyright (c) 2026 the libcloudprint authors\n"
                                  "License MIT: <https://spdx.org/licenses/MIT.html>.\n"
                                  "This is free software: you are free to change and redistribute it.\n"
                                  "There is NO WARRANTY, to the extent permitted by law.\n");
    EXPECT_EQ(version.err, "");

    for (const char* unknown : {"--frobnicate", "--frobnicate=1", "-Z"}) {
      const ProcessResult refused = RunTool({tool.path, unknown});
      EXPECT_EQ(refused.status, 2) << unknown;
      EXPECT_EQ(refused.out, "") << unknown;
      EXPECT_EQ(refused.err,
                UsageError(name, std::string("unknown option ") + (unknown[1] == 'Z' ? "-Z" : "--frobnicate")));
    }
    const ProcessResult valued = RunTool({tool.path, "--version=2"});
    EXPECT_EQ(valued.status, 2);
    EXPECT_EQ(valued.err, UsageError(name, "no value is taken by --version"));
  }
}

// The same command line in each spelling a user may write, and what each one gets: the value
// reaches the program (the failure it causes names it) whether it is joined by "=" or follows,
// "--" ends the options, and a value the option cannot take is a usage error that says why.
TEST(Tools, OptionSpellings) {
  cptest::TempDir dir;
  const std::string missing = dir.File("no-such-folder") + "/";
  const std::string credentialFile = dir.File("client-id");
  cptest::WriteFile(credentialFile, "client-id.apps.example\n");
  const std::string connector = "cloudprint-connector";
  const std::string service = "cloudprint-local-service";
  const std::string noFolder = "! setup: local problem: download folder " + missing + ": not an existing folder\n";
  const std::string goodUrl = "--service-url=https://127.0.0.1:9/cloudprint/";
  struct Case {
    const char* what;
    const char* path;
    std::vector<std::string> args;
    int status;
    std::string err;  // exactly
  };
  const std::vector<Case> kCases = {
      {"value after =", CPTEST_CONNECTOR_TOOL, {"--download-dir=" + missing, goodUrl}, 1, noFolder},
      {"value as the next word", CPTEST_CONNECTOR_TOOL, {"--download-dir", missing, goodUrl}, 1, noFolder},
      {"-- ends the options",
       CPTEST_CONNECTOR_TOOL,
       {"--", "--download-dir", missing},
       2,
       UsageError(connector, "unexpected argument --download-dir")},
      {"value missing",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir"},
       2,
       UsageError(connector, "missing the value of --download-dir")},
      {"interval of 0",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--watch", "--interval=0"},
       2,
       UsageError(connector, "a number of seconds (more than 0, at most 86400) is the value of --interval")},
      {"interval below 0",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--watch", "--interval", "-1"},
       2,
       UsageError(connector, "a number of seconds (more than 0, at most 86400) is the value of --interval")},
      {"interval not a number",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--watch", "--interval", "5s"},
       2,
       UsageError(connector, "a number of seconds (more than 0, at most 86400) is the value of --interval")},
      {"interval without --watch",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--interval", "1"},
       2,
       UsageError(connector, "--watch is needed by --interval and --max-backoff")},
      {"service URL of another scheme",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--service-url=ftp://h/"},
       2,
       UsageError(connector, "an https:// (or http://) URL is the value of --service-url, not ftp://h/")},
      {"service URL without a scheme",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--service-url", "h/cp/"},
       2,
       UsageError(connector, "an https:// (or http://) URL is the value of --service-url, not h/cp/")},
      {"service URL without a host",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--service-url", "https:///"},
       2,
       UsageError(connector, "an https:// (or http://) URL is the value of --service-url, not https:///")},
      {"printer configuration without CUPS",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--printer-conf=p"},
       2,
       UsageError(connector, "--print-with-cups is needed by --printer-conf")},
      {"CUPS wait without CUPS",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--cups-wait=30"},
       2,
       UsageError(connector, "--print-with-cups is needed by --cups-wait")},
      {"proxy without sharing",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--proxy", "nas-1"},
       2,
       UsageError(connector, "--share is needed by --proxy")},
      // The value is refused before --share, which a build without CUPS refuses too.
      {"empty proxy",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--proxy=", "--share"},
       2,
       UsageError(connector, "a name of 1 to 256 bytes is the value of --proxy")},
      {"CUPS wait of 0",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", missing, "--cups-wait", "0", "--print-with-cups"},
       2,
       UsageError(connector, "a number of seconds (more than 0, at most 86400) is the value of --cups-wait")},
      {"state folder that is not there",
       CPTEST_CONNECTOR_TOOL,
       {"--download-dir", dir.path(), "--state-dir", missing, goodUrl},
       1,
       "! setup: local problem: state folder " + missing + ": cannot be written (No such file or directory)\n"},
      {"service: value after =",
       CPTEST_LOCAL_SERVICE_TOOL,
       {"--config=c", "--state=s", "--idle-timeout=0"},
       2,
       UsageError(service, "--idle-timeout takes a number of seconds from 1 to 86400")},
      {"service: value as the next word",
       CPTEST_LOCAL_SERVICE_TOOL,
       {"--port", "65536"},
       2,
       UsageError(service, "--port takes a number from 0 to 65535")},
      {"service: -- ends the options",
       CPTEST_LOCAL_SERVICE_TOOL,
       {"--", "--help"},
       2,
       UsageError(service, "unexpected argument --help")},
      {"credential: -- before the file", CPTEST_CREDENTIAL_TOOL, {"encode", "--", credentialFile}, 0, ""},
      {"credential: option after the command",
       CPTEST_CREDENTIAL_TOOL,
       {"encode", "--frobnicate"},
       2,
       UsageError("cloudprint-credential", "unknown option --frobnicate")},
      {"credential: two files",
       CPTEST_CREDENTIAL_TOOL,
       {"encode", "--", credentialFile, "-x"},
       2,
       UsageError("cloudprint-credential", "one input file at most, not also -x")},
  };
  const std::vector<std::string> env = {"DEVICE_PLATFORM_ACCOUNT_FILE=" + dir.File("no-account.conf")};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), c.path);
    const ProcessResult run = RunTool(args, env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
  // The file after "--" was read: its text decodes back to the credential.
  const ProcessResult encoded = RunTool({CPTEST_CREDENTIAL_TOOL, "encode", "--", credentialFile});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  const std::string stored = dir.File("stored");
  cptest::WriteFile(stored, encoded.out);
  const ProcessResult decoded = RunTool({CPTEST_CREDENTIAL_TOOL, "decode", "--", stored});
  EXPECT_EQ(decoded.out, "client-id.apps.example\n");
}

// The options --help lists: the "--name" that starts each line of its option list.
std::set<std::string> HelpOptions(const std::string& help) {
  static const std::regex option("^ +(?:-[a-zA-Z], )?(--[a-z][a-z0-9-]*)");
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (std::regex_search(line, found, option)) options.insert(found[1]);
  }
  return options;
}

// Every option --help lists is described in the tool's manual page, where roff writes "-" as "\-".
TEST(Tools, EveryOptionOfTheHelpIsInTheManualPage) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    std::ifstream file(std::string(CPTEST_MAN_DIR) + "/" + tool.name + ".1");
    ASSERT_TRUE(file.good());
    std::stringstream page;
    page << file.rdbuf();
    const std::string text = std::regex_replace(page.str(), std::regex(R"(\\-)"), "-");
    const std::set<std::string> options = HelpOptions(RunTool({tool.path, "--help"}).out);
    EXPECT_GE(options.size(), 2u) << "--help and --version at least";
    for (const std::string& option : options) {
      EXPECT_TRUE(std::regex_search(text, std::regex("(^|[^a-z-])" + option + "([^a-z-]|$)"))) << option;
    }
  }
}

TEST(Connector, UsageNamesWhatIsRequired) {
  const ProcessResult missing = RunTool({CPTEST_CONNECTOR_TOOL, "--verbose"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "cloudprint-connector: missing --download-dir DIR/\nTry 'cloudprint-connector --help'.\n");
  const ProcessResult help = RunTool({CPTEST_CONNECTOR_TOOL, "--help"});
  EXPECT_NE(help.out.find("  --download-dir DIR/  where print jobs are saved (required)\n"), std::string::npos)
      << help.out;
}

// With the account gone the cycle fails at its first step; the library's reason reaches standard
// error only when asked for (standard error here is a file, not a terminal).
TEST(Connector, VerboseShowsTheLibrarysLogLinesOnStandardError) {
  cptest::TempDir dir;
  const std::vector<std::string> env = {"DEVICE_PLATFORM_ACCOUNT_FILE=" + dir.File("no-account.conf")};
  const std::vector<std::string> args = {CPTEST_CONNECTOR_TOOL, "--download-dir", dir.path() + "/", "--service-url",
                                         "https://127.0.0.1:9/cloudprint/"};
  const std::regex libraryLine("(^|\n)cloudprint-connector: google_cloud:[0-9]+ get google account failed\\.");

  std::vector<std::string> verboseArgs = args;
  verboseArgs.push_back("--verbose");
  const ProcessResult verbose = RunTool(verboseArgs, env);
  EXPECT_EQ(verbose.status, 1);
  EXPECT_TRUE(std::regex_search(verbose.err, libraryLine)) << verbose.err;

  // With --json standard error holds objects only, each with its time: the library's line comes
  // as one, before the failure it explains.
  verboseArgs.push_back("--json");
  const ProcessResult json = RunTool(verboseArgs, env);
  EXPECT_EQ(json.status, 1);
  const std::regex time(R"(^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z",)");
  std::vector<std::string> lines;
  std::istringstream err(json.err);
  for (std::string line; std::getline(err, line);) {
    EXPECT_TRUE(std::regex_search(line, time)) << line;
    lines.push_back(std::regex_replace(line, time, "{"));
  }
  ASSERT_EQ(lines.size(), 2u) << json.err;
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(\{"library":"google_cloud:[0-9]+ get google account failed\..*"\})")))
      << lines[0];
  EXPECT_EQ(
      lines[1],
      R"json({"failure":"sign-in","cause":"local","message":"no registered account (the account record cannot be read)"})json");

  // Without it, standard error holds the connector's own failure line alone, with its cause, and
  // no summary follows on standard output.
  const ProcessResult quiet = RunTool(args, env);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "! sign-in: local problem: no registered account (the account record cannot be read)\n");
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
