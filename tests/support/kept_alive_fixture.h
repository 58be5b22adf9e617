// The fixture of the kept-alive handle's tests: each starts with no kept handle, no scripted
// host lookup and no log line of an earlier test, and leaves no handle or response file behind.
#ifndef CPTEST_KEPT_ALIVE_FIXTURE_H
#define CPTEST_KEPT_ALIVE_FIXTURE_H

#include <gtest/gtest.h>

#include "cloudprint.h"
#include "support/log_capture.h"
#include "support/lookup_double.h"

namespace cptest {

// Base is ::testing::Test, or ::testing::TestWithParam<Case> for a table of cases.
template <typename Base = ::testing::Test>
class FreshKeptAlive : public Base {
 protected:
  void SetUp() override {
    ORVACurlFree();
    ResetLookup();
    ClearLog();
  }
  void TearDown() override {
    ORVACurlFree();
    ORVACurlCleanTmpFile();
    ResetLookup();
  }
};

}  // namespace cptest

#endif  // CPTEST_KEPT_ALIVE_FIXTURE_H
