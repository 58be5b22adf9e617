// cptest-connector-once: one cycle of the example connector, against the library built with the
// test endpoints, as the device would run it. For tests in other languages (the browser test)
// that need a device to take the jobs. Usage: cptest-connector-once EMAIL PASSWORD DOWNLOAD_DIR
// (a password account; the printer configuration enables "Office Laser" only).
#include <cstdio>
#include <string>

#include "connector.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s EMAIL PASSWORD DOWNLOAD_DIR\n", argv[0]);
    return 2;
  }
  cptest::WriteAccount(argv[1], argv[2], "");
  cptest::WritePrinterConf(
      "[Office Laser]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n"
      "[Front Desk]\nenable google cloud print = off\ndriver = laser-ps\ndriver brand = Example\n");
  const std::string serviceUrl = "https://" CPTEST_SERVICE_HOST ":" + std::to_string(CPTEST_PORT) + "/cloudprint/";
  connector_options options{};
  options.service_url = serviceUrl.c_str();
  options.download_dir = argv[3];
  options.out = stdout;
  connector_summary summary{};
  const int result = connector_run(&options, &summary);
  std::printf("summary: %d job(s) done, %d failed\n", summary.jobs_done, summary.jobs_failed);
  return result == 0 ? 0 : 1;
}
