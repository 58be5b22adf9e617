// A scriptable, counting stand-in for the network library's host lookup. Hosts without a script
// go to the real stand-in (getaddrinfo). By default the two test endpoint hosts resolve to
// 127.0.0.1, which only a pinned entry can tell libcurl.
#ifndef CPTEST_LOOKUP_DOUBLE_H
#define CPTEST_LOOKUP_DOUBLE_H

#include <map>
#include <string>
#include <vector>

namespace cptest {

struct LookupCall {
  std::string host;
  int families;
};

// Replaces the scripts: host -> addresses in the order the lookup returns them (empty: fail).
void ScriptLookup(const std::map<std::string, std::vector<std::string>>& scripts);
// Back to the default scripts, and forgets the calls.
void ResetLookup();
std::vector<LookupCall> LookupCalls();

}  // namespace cptest

#endif
