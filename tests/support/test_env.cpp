/*
 * Keeps the files of a test under CPTEST_DIR and offers small helpers to read, write and inspect
 * them. The account file is named by process id and announced through an environment variable, so
 * test processes running side by side keep separate accounts, while printer.conf is one path for
 * them all. The writers of both create the folder first, because WriteFile does not.
 */
#include "support/test_env.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cptest {

TempDir::TempDir() {
  std::filesystem::create_directories(CPTEST_DIR "/tmp");
  // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards.
  std::string pattern = CPTEST_DIR "/tmp/t.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

namespace {
std::string AccountPath() { return std::string(CPTEST_DIR "/account.") + std::to_string(getpid()) + ".conf"; }
}  // namespace

void WriteAccount(const std::string& email, const std::string& password, const std::string& refreshToken) {
  std::filesystem::create_directories(CPTEST_DIR);
  const std::string path = AccountPath();
  WriteFile(path, "email = " + email + "\npassword = " + password + "\nrefresh_token = " + refreshToken + "\n");
  chmod(path.c_str(), 0600);
  setenv("DEVICE_PLATFORM_ACCOUNT_FILE", path.c_str(), 1);
}

void RemoveAccount() {
  unlink(AccountPath().c_str());
  // Set here too, so that the variable names the missing file even when WriteAccount never ran in
  // this process.
  setenv("DEVICE_PLATFORM_ACCOUNT_FILE", AccountPath().c_str(), 1);
}

std::string PrinterConfPath() { return CPTEST_DIR "/printer.conf"; }

void WritePrinterConf(const std::string& content) {
  std::filesystem::create_directories(CPTEST_DIR);
  WriteFile(PrinterConfPath(), content);
}

std::vector<std::string> CommandLine(std::vector<std::string> args) {
  std::vector<std::string> command;
  // Splits at white space: an emulator given as "emu -L root" becomes three arguments ahead of the
  // program. A path containing blanks would be torn apart.
  std::istringstream words(CPTEST_EMULATOR);
  for (std::string word; words >> word;) command.push_back(word);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string Escape(const std::string& text) {
  // The result belongs to libcurl and must go back through curl_free, which accepts null. A failed
  // escape yields "".
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing here while FileMode
  // returns -1 for it.
  return lstat(path.c_str(), &st) == 0;
}

int FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Resumes after the whole match: "aa" is found twice in "aaaa", at 0 and 2. `what` must not be
  // empty, or the search would never advance.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace cptest
