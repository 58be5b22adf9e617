// Files a test works with: a temp folder of its own, the registered account the stand-in
// printer service reads, and the printer configuration the library under test reads.
#ifndef CPTEST_TEST_ENV_H
#define CPTEST_TEST_ENV_H

#include <cstddef>
#include <string>
#include <vector>

namespace cptest {

// A new empty folder under the test run's folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Writes the registered account (mode 0600) and points the stand-in printer service at it.
void WriteAccount(const std::string& email, const std::string& password, const std::string& refreshToken);
// Makes the printer service fail: the account file is gone.
void RemoveAccount();

// The printer configuration file the library under test reads.
std::string PrinterConfPath();
void WritePrinterConf(const std::string& content);

// A helper program's command line as it must be started here: behind the emulator in a cross
// build (programs of the target cannot run on the build machine by themselves), unchanged otherwise.
std::vector<std::string> CommandLine(std::vector<std::string> args);

// A form value as a client escapes it (%XX for everything but letters, digits and "-._~").
std::string Escape(const std::string& text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// The names in a folder that do not start with a dot, sorted; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& dir);
// How often `what` stands in `text`, counted without overlaps.
std::size_t Occurrences(const std::string& text, const std::string& what);
// Permission bits of a file, or -1 when it does not exist.
int FileMode(const std::string& path);

}  // namespace cptest

#endif
