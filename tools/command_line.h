// What the tools share in reading a command line with getopt_long (--opt=VALUE and --opt VALUE,
// -- ends the options): the usage error for an option it refused, naming the option as written.
#ifndef CLOUDPRINT_TOOLS_COMMAND_LINE_H
#define CLOUDPRINT_TOOLS_COMMAND_LINE_H

#include <getopt.h>

#include <cstring>
#include <string>

namespace cloudprint::tools {

// Call right after getopt_long returned ':' (a value is missing) or '?' (anything else), with
// what it returned. A known long option given a value it does not take is the one case where
// getopt_long sets optopt for a "--" argument.
inline std::string RefusedOption(char** argv, int returned) {
  const char* arg = optind > 1 ? argv[optind - 1] : "";
  const bool isLong = std::strncmp(arg, "--", 2) == 0;
  // A short option may sit inside a group ("-xv"): its letter is optopt.
  const std::string written =
      isLong || optopt == 0 ? std::string(arg, std::strcspn(arg, "=")) : std::string("-") + static_cast<char>(optopt);
  if (returned == ':') return "missing the value of " + written;
  if (isLong && optopt != 0) return "no value is taken by " + written;
  return "unknown option " + written;
}

}  // namespace cloudprint::tools

#endif
