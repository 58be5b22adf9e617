// cptest-connector-once: one cycle of the example connector, against the library built with the
// test endpoints, as the device would run it. For tests in other languages (the browser test)
// that need a device to take the jobs. Usage: cptest-connector-once EMAIL PASSWORD DOWNLOAD_DIR
// [PRINTER...] (a password account; the printer configuration enables "Office Laser" only, or
// the printers named).
#include <cstdio>
#include <string>

#include "connector.h"
#include "support/endpoints.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s EMAIL PASSWORD DOWNLOAD_DIR [PRINTER...]\n", argv[0]);
    return 2;
  }
  cptest::WriteAccount(argv[1], argv[2], "");
  if (argc == 4) {
    cptest::WritePrinterConf(
        "[Office Laser]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n"
        "[Front Desk]\nenable google cloud print = off\ndriver = laser-ps\ndriver brand = Example\n");
  } else {
    std::string conf;
    for (int i = 4; i < argc; ++i) {
      conf +=
          std::string("[") + argv[i] + "]\nenable google cloud print = on\ndriver = laser-ps\ndriver brand = Example\n";
    }
    cptest::WritePrinterConf(conf);
  }
  const std::string serviceUrl = cptest::ServiceUrl();
  connector_options options{};
  options.service_url = serviceUrl.c_str();
  options.download_dir = argv[3];
  options.out = stdout;
  connector_summary summary{};
  const int result = connector_run(&options, &summary);
  std::printf("summary: %d job(s) done, %d failed\n", summary.jobs_done, summary.jobs_failed);
  return result == 0 ? 0 : 1;
}
