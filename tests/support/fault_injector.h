// Failure injection: linked into a test executable, it stands in for the C library's allocation
// and file functions and for operator new, and can fail the k-th such call that the test's own
// thread makes while it is armed. Calls are counted only between Arm and Disarm, only on the
// thread that armed it, and not while held (HoldFaults), so the test server's threads and the
// test's own bookkeeping never see a failure.
#ifndef CPTEST_FAULT_INJECTOR_H
#define CPTEST_FAULT_INJECTOR_H

#include <string>

namespace cptest::faults {

// Fails the `k`-th counted call from now (k >= 1), and only that one. A failed allocation
// returns null (operator new throws std::bad_alloc); a failed open or fopen returns -1 or null
// with errno EMFILE; a failed read, getline or getdelim returns -1 with errno EIO and leaves the
// stream in error.
void Arm(long k);
// Stops counting; returns how many calls were counted since Arm.
long Disarm();
// True when the armed call was reached and failed.
bool Fired();
// The function whose call was failed ("malloc", "getdelim", ...), or "" when none was.
std::string FiredAt();

// While one of these lives, nothing is counted on its thread.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

}  // namespace cptest::faults

// The same hold for code that cannot include this header or link the injector: a test support
// file calls it only when the injector is linked in (a weak reference otherwise null).
extern "C" void cptest_faults_hold(int on) __attribute__((weak));

#endif
