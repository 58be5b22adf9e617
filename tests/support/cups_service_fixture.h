// The fixture of the connector tests that print through CUPS: a cupsd of the test's own beside the
// local service on the endpoint port, both reached by the connector and by the test's own CUPS
// calls, and the connector run in-process through CUPS with its output captured. Each test's
// SetUp calls StartBoth with its service configuration and queues; both stop at the end.
// For test programs given LOCAL_SERVICE_BIN.
#ifndef CPTEST_CUPS_SERVICE_FIXTURE_H
#define CPTEST_CUPS_SERVICE_FIXTURE_H

#include <cups/cups.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector.h"
#include "support/captured_output.h"
#include "support/cups_daemon.h"
#include "support/endpoints.h"
#include "support/local_service_fixture.h"
#include "support/local_service_process.h"
#include "support/service_config.h"
#include "support/test_env.h"

namespace cptest {

struct ConnectorRun {
  int result = -1;
  connector_summary summary{};
  std::string said;
};

class CupsServiceTest : public ::testing::Test {
 protected:
  // Skips the test where no cupsd can be started here; the caller returns when IsSkipped().
  void SetUp() override {
    const std::string why = CupsdUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
  }

  // The service from `config`, then the cupsd with `queues` (after `prepare`, which may give a
  // queue its own driver), and `email`'s account record for the connector.
  void StartBoth(const ServiceConfig& config, const std::vector<CupsQueue>& queues, const std::string& defaultQueue,
                 const std::string& email, const std::string& password,
                 const std::function<void(CupsDaemon&)>& prepare = nullptr) {
    WriteFile(dir_.File("service.conf"), config.Text());
    ASSERT_TRUE(StartService());
    // The test's folder stays closed to other users (as a checkout in a private home folder is):
    // the cupsd keeps what its filters read in a run folder of its own.
    cupsDir_ = dir_.File("cups");
    mkdir(cupsDir_.c_str(), 0755);
    cups_ = std::make_unique<CupsDaemon>(cupsDir_);
    if (prepare) prepare(*cups_);
    ASSERT_TRUE(cups_->Start(queues, defaultQueue)) << cups_->Log();
    // Both the connector and the checks reach this cupsd, whichever thread asks.
    setenv("CUPS_SERVER", cups_->Socket().c_str(), 1);
    cupsSetServer(cups_->Socket().c_str());
    WriteAccount(email, password, "");
    downloads_ = dir_.File("downloads") + "/";
    mkdir(downloads_.c_str(), 0700);
  }

  void TearDown() override {
    if (cups_ != nullptr) {
      EXPECT_EQ(cups_->Stop(), 0) << cups_->Log();
    }
    if (service_.running()) {
      EXPECT_EQ(service_.Stop(), 0) << service_.Stderr();
    }
    curl_global_cleanup();
  }

  bool StartService() {
    std::vector<std::string> args = EndpointServiceArgs();
    args.insert(args.end(), {"--config", dir_.File("service.conf"), "--state", dir_.File("state")});
    if (service_.StartOnFixedPort(args)) return true;
    ADD_FAILURE() << service_.Stderr();
    return false;
  }

  // One in-process connector run through CUPS: the common options, then what `adjust` sets.
  ConnectorRun RunThroughCups(long cupsWaitMs, const std::function<void(connector_options&)>& adjust = nullptr) {
    ConnectorRun run;
    CapturedOutput out;
    const std::string serviceUrl = ServiceUrl();
    connector_options options{};
    options.service_url = serviceUrl.c_str();
    options.download_dir = downloads_.c_str();
    options.out = out.stream();
    options.print_with_cups = 1;
    options.printer_conf = printerConf_.c_str();
    options.cups_wait_ms = cupsWaitMs;
    if (adjust) adjust(options);
    run.result = connector_run(&options, &run.summary);
    run.said = out.Take();
    return run;
  }

  TempDir dir_;
  LocalServiceProcess service_{LOCAL_SERVICE_BIN, dir_.path()};
  std::unique_ptr<CupsDaemon> cups_;
  std::string cupsDir_;
  std::string downloads_;
  std::string printerConf_ = PrinterConfPath();
};

}  // namespace cptest

#endif
