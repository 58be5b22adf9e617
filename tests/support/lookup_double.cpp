/*
 * Answers host lookups in place of the network library by defining ORVANetLookupIP itself. A call
 * is first recorded, then served from the script table or, for a host not in it, passed on to the
 * next definition the dynamic linker finds. The table and the call list share one mutex, so tests
 * can script and inspect while other threads look up.
 */
#include "support/lookup_double.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "device_platform.h"
#include "support/fault_injector.h"

namespace cptest {
namespace {
struct State {
  std::mutex lock;
  std::map<std::string, std::vector<std::string>> scripts{{CPTEST_LOGIN_HOST, {"127.0.0.1"}},
                                                          {CPTEST_SERVICE_HOST, {"127.0.0.1"}}};
  std::vector<LookupCall> calls;
};
// Built on first use, so a lookup made during another file's static initialization finds the
// default scripts in place.
State& Get() {
  static State state;
  return state;
}
}  // namespace

void ScriptLookup(const std::map<std::string, std::vector<std::string>>& scripts) {
  std::lock_guard<std::mutex> guard(Get().lock);
  // The whole table goes, defaults included: a test endpoint host missing from `scripts` is then
  // forwarded. Recorded calls stay.
  Get().scripts = scripts;
}

void ResetLookup() {
  std::lock_guard<std::mutex> guard(Get().lock);
  Get().scripts = {{CPTEST_LOGIN_HOST, {"127.0.0.1"}}, {CPTEST_SERVICE_HOST, {"127.0.0.1"}}};
  Get().calls.clear();
}

std::vector<LookupCall> LookupCalls() {
  std::lock_guard<std::mutex> guard(Get().lock);
  return Get().calls;
}

}  // namespace cptest

extern "C" __attribute__((visibility("default"))) int ORVANetLookupIP(const char* host, ORVANetIPRecord* records,
                                                                      int capacity, int families) {
  using Real = int (*)(const char*, ORVANetIPRecord*, int, int);
  // The double's bookkeeping is the test's: a failure injector linked in spares it.
  if (cptest_faults_hold != nullptr) cptest_faults_hold(1);
  // Lifts the hold on every return path. Declared before `addresses`, it is destroyed after it,
  // and the hold also spans a forwarded call.
  struct Release {
    ~Release() {
      if (cptest_faults_hold != nullptr) cptest_faults_hold(0);
    }
  } release;
  std::vector<std::string> addresses;
  bool scripted = false;
  {
    auto& state = cptest::Get();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.push_back({host != nullptr ? host : "", families});
    // A null host is recorded as "" but matches no script, not even one for "".
    auto it = host != nullptr ? state.scripts.find(host) : state.scripts.end();
    if (it != state.scripts.end()) {
      scripted = true;
      addresses = it->second;
    }
  }
  if (!scripted) {
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "ORVANetLookupIP"));
    return real != nullptr ? real(host, records, capacity, families) : -1;
  }
  int filled = 0;
  for (const auto& address : addresses) {
    // With three addresses and a capacity of 2, two records are filled and 2 is returned.
    if (filled == capacity) break;
    std::memset(&records[filled], 0, sizeof records[filled]);
    // The record was zeroed and the last byte is never copied to, so the text stays terminated
    // even when cut.
    std::strncpy(records[filled].szAddress, address.c_str(), sizeof records[filled].szAddress - 1);
    records[filled].usFamily = address.find(':') != std::string::npos ? 10 : 2;
    ++filled;
  }
  return filled > 0 ? filled : -1;
}
