// The shipped programs behave like tools: --help on standard output, --version with the
// library's version, an unknown option named, and a failure that says why and exits non-zero.
#include <gtest/gtest.h>

#include <regex>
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

TEST(Tools, HelpVersionAndUnknownOptions) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string name = tool.name;

    const ProcessResult help = RunTool({tool.path, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");

    const ProcessResult version = RunTool({tool.path, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, name + " (libcloudprint " CPTEST_PROJECT_VERSION ")\n");
    EXPECT_EQ(version.err, "");

    const ProcessResult unknown = RunTool({tool.path, "--frobnicate"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, name + ": unknown option --frobnicate\nTry '" + name + " --help'.\n");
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

  // Without it, standard error holds the connector's own failure line alone, with its cause, and
  // no summary follows on standard output.
  const ProcessResult quiet = RunTool(args, env);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "! sign-in: local problem: no registered account (the account record cannot be read)\n");
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
