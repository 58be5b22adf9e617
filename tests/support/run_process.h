// Runs a program as a user would and keeps what it printed. Header-only, so a test linked
// without the support library (one that must not see the library under test) can use it too.
#ifndef CPTEST_RUN_PROCESS_H
#define CPTEST_RUN_PROCESS_H

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace cptest {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

inline std::string ReadAllOf(FILE* f) {
  std::string text;
  std::rewind(f);
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  return text;
}

// Runs args[0] with `input` on its standard input and `env` ("NAME=value") added to this
// process's environment; its output goes to unnamed files, so no pipe can fill up and stall it.
inline ProcessResult RunProcess(const std::vector<std::string>& args, const std::string& input,
                                const std::vector<std::string>& env = {}) {
  ProcessResult result;
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (in == nullptr || out == nullptr || err == nullptr) {
    ADD_FAILURE() << "tmpfile failed";
  } else {
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fileno(in), 0);
    posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    } else {
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
      result.out = ReadAllOf(out);
      result.err = ReadAllOf(err);
    }
  }
  for (FILE* f : {in, out, err}) {
    if (f != nullptr) std::fclose(f);
  }
  return result;
}

}  // namespace cptest

#endif
