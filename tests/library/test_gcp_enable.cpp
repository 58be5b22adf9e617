// Printer eligibility over real printer configuration files, with the core library's table
// calls counted (and made to fail) by interposing them in this executable.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cloudprint.h"
#include "device_platform.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/test_env.h"

using cptest::WithoutLineNumbers;

namespace {

struct TableCalls {
  int allocs = 0;
  int frees = 0;
  int lastCapacity = 0;
  bool failAlloc = false;
};
TableCalls g_calls;

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
// The library's calls bind to these first; each hands on to the stand-in.
__attribute__((visibility("default"))) OLIBCSzHash* OLIBCSzHashAlloc(int capacity) {
  static auto real = Real<OLIBCSzHash* (*)(int)>("OLIBCSzHashAlloc");
  ++g_calls.allocs;
  g_calls.lastCapacity = capacity;
  // A capacity of 0 makes the stand-in itself fail, so the error triple is its own.
  return real(g_calls.failAlloc ? 0 : capacity);
}
__attribute__((visibility("default"))) void OLIBCSzHashFree(OLIBCSzHash* table) {
  static auto real = Real<void (*)(OLIBCSzHash*)>("OLIBCSzHashFree");
  if (table != nullptr) ++g_calls.frees;
  real(table);
}
}

namespace {

// The triple the core library holds now, as the log line shows it.
std::string CoreErrorText() {
  char text[128];
  std::snprintf(text, sizeof text, "[0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrorGetFile(), OLIBCErrorGetLine());
  return text;
}

class GcpEnableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cptest::ClearLog();
    g_calls = TableCalls();
  }
  void TearDown() override { unlink(cptest::PrinterConfPath().c_str()); }
};

const char* const kPrinterConf =
    "# one section per printer\n"
    "[on]\nenable google cloud print = on\ndriver = gutenprint\ndriver brand = Epson\n"
    "[ON]\nenable google cloud print = ON\ndriver = gutenprint\ndriver brand = Epson\n"
    "[On]\nenable google cloud print = On\ndriver = gutenprint\ndriver brand = Epson\n"
    "[only]\nenable google cloud print = only\ndriver = gutenprint\ndriver brand = Epson\n"
    "[One]\nenable google cloud print = One\ndriver = gutenprint\ndriver brand = Epson\n"
    "[o]\nenable google cloud print = o\ndriver = gutenprint\ndriver brand = Epson\n"
    "[off]\nenable google cloud print = off\ndriver = gutenprint\ndriver brand = Epson\n"
    "[yes]\nenable google cloud print = yes\ndriver = gutenprint\ndriver brand = Epson\n"
    "[1]\nenable google cloud print = 1\ndriver = gutenprint\ndriver brand = Epson\n"
    "[empty]\nenable google cloud print =\ndriver = gutenprint\ndriver brand = Epson\n"
    "[no key]\ndriver = gutenprint\ndriver brand = Epson\n"
    "; neither driver field counts once the driver is missing\n"
    "[empty driver]\nenable google cloud print = on\ndriver =\ndriver brand =\n"
    "[no driver]\nenable google cloud print = on\ndriver brand = Epson\n"
    "[empty brand]\nenable google cloud print = on\ndriver = gutenprint\ndriver brand =\n"
    "[no brand]\nenable google cloud print = on\ndriver = gutenprint\n"
    "[tab\there]\nenable google cloud print = on\n";

TEST_F(GcpEnableTest, AnswersFromThePrinterSection) {
  struct Case {
    const char* printer;
    int enabled;
    const char* line;  // the one log line without its number, or nullptr for none
  };
  const Case kCases[] = {
      {"on", 1, nullptr},
      {"ON", 1, nullptr},
      {"On", 1, nullptr},
      {"only", 1, nullptr},
      {"One", 1, nullptr},
      {"o", 0, nullptr},
      {"off", 0, nullptr},
      {"yes", 0, nullptr},
      {"1", 0, nullptr},
      {"empty", 0, nullptr},
      {"no key", 0, nullptr},
      {"empty driver", 0, "util: printer=empty driver, no driver"},
      {"no driver", 0, "util: printer=no driver, no driver"},
      {"empty brand", 0, "util: printer=empty brand, no driver brand."},
      {"no brand", 0, "util: printer=no brand, no driver brand."},
      // A name is text of the caller's and the file's: a control character in it is shown escaped.
      {"tab\there", 0, "util: printer=tab\\x09here, no driver"},
  };
  cptest::WritePrinterConf(kPrinterConf);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.printer);
    cptest::ClearLog();
    g_calls = TableCalls();
    EXPECT_EQ(ORVAIsGCPEnable(c.printer), c.enabled);
    const std::vector<std::string> expected = c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
    EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()), expected);
    for (const auto& line : cptest::LogLines()) EXPECT_EQ(line.priority, LOG_ERR);
    EXPECT_EQ(g_calls.allocs, 1);
    EXPECT_EQ(g_calls.lastCapacity, 1024);
    EXPECT_EQ(g_calls.frees, 1);
  }
}

TEST_F(GcpEnableTest, SectionThatCannotBeReadIsNotEnabled) {
  struct Case {
    const char* what;
    const char* conf;  // nullptr: no configuration file at all
    const char* printer;
    unsigned int code;  // the reader's failure, so a stale triple would show
  };
  const Case kCases[] = {
      {"printer not in the file", "[other]\nenable google cloud print = on\n", "missing", OLIBC_ERR_NOSECTION},
      {"no configuration file", nullptr, "on", OLIBC_ERR_OPEN},
      // An empty name is asked of the reader like any other.
      {"empty printer name", "[other]\nenable google cloud print = on\n", "", OLIBC_ERR_NOSECTION},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    cptest::ClearLog();
    g_calls = TableCalls();
    if (c.conf != nullptr) {
      cptest::WritePrinterConf(c.conf);
    } else {
      unlink(cptest::PrinterConfPath().c_str());
    }
    EXPECT_EQ(ORVAIsGCPEnable(c.printer), 0);
    EXPECT_EQ(OLIBCErrGet(), c.code);
    EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
              std::vector<std::string>{"util: cannot open printer section. " + CoreErrorText()});
    EXPECT_EQ(g_calls.allocs, 1);
    EXPECT_EQ(g_calls.frees, 1);
  }
}

TEST_F(GcpEnableTest, TableThatCannotBeMadeIsNotEnabled) {
  cptest::WritePrinterConf(kPrinterConf);
  g_calls.failAlloc = true;
  EXPECT_EQ(ORVAIsGCPEnable("on"), 0);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()),
            std::vector<std::string>{"util: malloc failed. " + CoreErrorText()});
  EXPECT_EQ(OLIBCErrGet(), static_cast<unsigned int>(OLIBC_ERR_PARAM));
  EXPECT_EQ(g_calls.frees, 0);
}

TEST_F(GcpEnableTest, NullPrinterNameIsABadParameterAndMakesNoTable) {
  cptest::WritePrinterConf(kPrinterConf);
  EXPECT_EQ(ORVAIsGCPEnable(nullptr), 0);
  EXPECT_EQ(WithoutLineNumbers(cptest::LogTexts()), std::vector<std::string>{"util: Bad parameter"});
  EXPECT_EQ(g_calls.allocs, 0);
}

}  // namespace
