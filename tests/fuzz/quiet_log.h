// The system log lines the library wrote, as the targets' stand-in for syslog keeps them.
#ifndef CPFUZZ_QUIET_LOG_H
#define CPFUZZ_QUIET_LOG_H

#include <string>
#include <vector>

namespace cpfuzz {
void ClearLoggedLines();
// The lines since the last clear (the first few dozen).
const std::vector<std::string>& LoggedLines();
}  // namespace cpfuzz

#endif
