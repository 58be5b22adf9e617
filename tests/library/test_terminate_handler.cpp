// What a process shows when an exception is never caught: the runtime's messages, with the type
// named as the compiler names it, and an abort.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace {

struct NotAnException {};

[[noreturn]] void Throw(bool standard) {
  if (standard) throw std::runtime_error("the probe's reason");
  throw NotAnException();
}

// Under a user-mode emulator (the device build's tests) the emulator adds a line of its own when
// the program aborts.
#define END_OF_OUTPUT "(qemu: [^\n]*\n)?$"

// An exception leaving a noexcept function ends the process through the terminate handler.
void Escape(bool standard) noexcept { Throw(standard); }

TEST(TerminateHandlerDeathTest, standard_exception_is_named_with_its_what_text_then_aborts) {
  EXPECT_EXIT(Escape(true), testing::KilledBySignal(SIGABRT),
              "^terminate called after throwing an instance of 'St13runtime_error'\n"
              "  what\\(\\):  the probe's reason\n" END_OF_OUTPUT);
}

TEST(TerminateHandlerDeathTest, other_exception_is_named_without_what_text) {
  EXPECT_EXIT(Escape(false), testing::KilledBySignal(SIGABRT),
              "^terminate called after throwing an instance of 'N12_GLOBAL__N_114NotAnExceptionE'\n" END_OF_OUTPUT);
}

TEST(TerminateHandlerDeathTest, terminate_without_exception_says_so) {
  EXPECT_EXIT(std::terminate(), testing::KilledBySignal(SIGABRT),
              "^terminate called without an active exception\n" END_OF_OUTPUT);
}

}  // namespace
