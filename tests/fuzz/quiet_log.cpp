// The library's failure lines would flood the machine's system log at fuzzing speed; the
// targets check results, not lines, so the log is dropped here (this definition takes the place
// of the C library's).
#include <syslog.h>

extern "C" __attribute__((visibility("default"))) void syslog(int, const char*, ...) {}
