// The device build links its own copy of the C++ runtime. That runtime's default terminate
// handler spells out the exception's type through the demangler, which alone is about a quarter
// of the stripped library. This handler says the same things without it: the type as the
// compiler names it, the what() text of a standard exception, then abort(), as the default does.
// Nothing thrown inside the library is meant to reach it; it is the last word if one ever does.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace {

void WriteError(const char* text) noexcept {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;
  if (terminating) {
    WriteError("terminate called recursively\n");
    std::abort();
  }
  terminating = true;
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    WriteError("terminate called without an active exception\n");
    std::abort();
  }
  WriteError("terminate called after throwing an instance of '");
  WriteError(type->name());
  WriteError("'\n");
  try {
    throw;
  } catch (const std::exception& e) {
    WriteError("  what():  ");
    WriteError(e.what());
    WriteError("\n");
  } catch (...) {
  }
  std::abort();
}

}  // namespace __gnu_cxx
