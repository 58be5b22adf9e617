/*
 * Reads the service's INI-like configuration into a Config, entirely or not at all. ParseSections
 * turns the lines into sections that remember their line numbers, and Load takes each section's
 * keys through a Reader, which refuses what it does not know. Load then goes over the printers and
 * jobs a second time to resolve their references and read the job files. A fault anywhere in this
 * is thrown as a Failure, which LoadConfig turns into its error text.
 */
#include "state/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/text.h"
#include "state/store.h"

namespace lsvc {
namespace {

// The line numbers are kept so that a fault found long after parsing can still name its place in
// the file.
struct Section {
  std::string kind;  // "service", "oauth-client", "account", "printer", "job"
  std::string name;  // the text after the kind: an account's e-mail, a printer's id
  int line = 0;
  std::map<std::string, std::pair<std::string, int>> values;  // key -> value and its line
};

// Not derived from std::exception, so a handler for that type would miss it; LoadConfig catches it
// by name.
class Failure {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Gives the form "service.conf:12: reason".
std::string At(const std::string& path, int line, const std::string& reason) {
  return path + ":" + std::to_string(line) + ": " + reason;
}

// A key or section kind as an error shows it: a very long one is cut, with a mark.
std::string Shown(const std::string& text) { return ForLog(text, 80, true); }

// Judges the syntax only; unknown kinds and keys are left to Load. A comment takes a whole line: a
// "#" after a value belongs to the value. Sections of the same kind stay separate and in file
// order.
std::vector<Section> ParseSections(const std::string& path, std::istream& in) {
  std::vector<Section> sections;
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    // An editor may begin the file with a UTF-8 byte-order mark.
    if (line == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    const std::string text = Trim(raw);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[') {
      if (text.back() != ']') throw Failure(At(path, line, "a section header ends with \"]\""));
      // A lone "[" was refused just above, as it does not end with "]", so the text has at least
      // two characters here and the subtraction cannot wrap.
      const std::string inner = Trim(text.substr(1, text.size() - 2));
      // "[printer p1]" gives the kind "printer" and the name "p1". Without a blank, as in "[job]",
      // substr takes everything as the kind and the name stays empty.
      const std::size_t blank = inner.find_first_of(" \t");
      Section section;
      section.kind = inner.substr(0, blank);
      section.name = blank == std::string::npos ? "" : Trim(inner.substr(blank));
      section.line = line;
      sections.push_back(section);
      continue;
    }
    // The first "=" splits the line, so a value may hold more of them: "password = a=b" sets
    // "a=b".
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos) throw Failure(At(path, line, "expected \"key = value\""));
    if (sections.empty()) throw Failure(At(path, line, "a setting comes before any [section]"));
    const std::string key = Trim(text.substr(0, eq));
    if (key.empty()) throw Failure(At(path, line, "a setting without a key"));
    // emplace leaves an existing key as it is and reports false, which is how a repeated key is
    // noticed, even one whose first value was empty.
    if (!sections.back().values.emplace(key, std::make_pair(Trim(text.substr(eq + 1)), line)).second) {
      throw Failure(At(path, line, "\"" + Shown(key) + "\" is set twice in this section"));
    }
  }
  return sections;
}

// Takes the known keys out of a section and refuses any other, so that a typo is not ignored.
class Reader {
 public:
  // Keeps references, so the path and the section must outlive the reader. Taking a key changes
  // the section itself.
  Reader(const std::string& path, Section& section) : path_(path), section_(section) {}
  // The fallback stands in for a missing key only: "title =" gives an empty text, not the
  // fallback. The key is erased once taken, so what Done() still finds is unknown, and taking it
  // again would give the fallback.
  std::string Take(const std::string& key, const std::string& fallback = "") {
    auto it = section_.values.find(key);
    lastLine_ = section_.line;
    if (it == section_.values.end()) return fallback;
    std::string value = it->second.first;
    lastLine_ = it->second.second;
    section_.values.erase(it);
    return value;
  }
  // A missing key is told by Done(), after any unknown one: "pasword" is named as the typo it is.
  std::string Require(const std::string& key) {
    std::string value = Take(key);
    if (value.empty() && missing_.empty()) missing_ = key;
    return value;
  }
  // An empty value counts as not given here. The fallback is returned without a range check.
  long Number(const std::string& key, long fallback, long min, long max) {
    const std::string text = Take(key);
    if (text.empty()) return fallback;
    // strtol sets errno on overflow but does not clear it on success, so an older error would make
    // a good number look bad. For "10s" `end` stops at the "s", which refuses it.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) {
      FailAt(lastLine_,
             "\"" + key + "\" must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
  }
  // Called once every key of the section was taken, before the checks of what they say.
  void Done() {
    if (!section_.values.empty()) {
      // The map is sorted by key, so of several unknown settings the alphabetically first is
      // named, not the first in the file.
      const auto& [key, value] = *section_.values.begin();
      FailAt(value.second, "unknown setting \"" + Shown(key) + "\" in [" + section_.kind + "]");
    }
    if (!missing_.empty()) Fail("[" + section_.kind + "] needs \"" + missing_ + "\"");
  }
  // The line of the key taken last, or the section's when it was not given.
  int LastLine() const { return lastLine_; }
  [[noreturn]] void Fail(const std::string& reason) const { FailAt(section_.line, reason); }
  [[noreturn]] void FailAt(int line, const std::string& reason) const { throw Failure(At(path_, line, reason)); }

 private:
  const std::string& path_;
  Section& section_;
  int lastLine_ = 0;
  std::string missing_;  // the first required key not given
};

// A section's name is all the text after its kind, so "[printer a b]" arrives here as "a b".
bool HasBlank(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

// Expects a Config without jobs and may leave it half filled when it throws; LoadConfig passes a
// fresh one and drops it then.
void Load(const std::string& path, Config& config) {
  std::ifstream in(path);
  if (!in) throw Failure(path + ": cannot be read");
  std::vector<Section> sections = ParseSections(path, in);
  // Relative job files are looked up beside the configuration, not in the working directory:
  // "docs/a.pdf" named in "conf/service.conf" is "conf/docs/a.pdf".
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  std::set<std::string> seenOnce;
  std::set<std::string> emails;  // lower case
  std::set<std::string> refreshTokens;
  std::set<std::string> printerIds;
  // These pointers lead into `sections`, which must not grow or shrink from here on.
  std::vector<std::pair<Section*, PrinterConfig>> printers;
  // Entry i belongs to config.jobs[i]: both are appended together below, and the second pass
  // relies on the shared index.
  std::vector<std::pair<Section*, std::pair<std::string, std::string>>> jobs;  // printer, file

  for (Section& section : sections) {
    Reader r(path, section);
    if (section.kind == "service" || section.kind == "oauth-client") {
      if (!section.name.empty()) r.Fail("[" + section.kind + "] takes no name");
      if (!seenOnce.insert(section.kind).second) r.Fail("[" + section.kind + "] appears twice");
      if (section.kind == "service") {
        // The fallback is the value the Config already holds, so a setting left out keeps its
        // default.
        config.accessTokenLifetime = r.Number("access_token_lifetime", config.accessTokenLifetime, 1, 31536000);
        config.rotateLoginTokenEvery = r.Number("rotate_login_token_every", config.rotateLoginTokenEvery, 0, LONG_MAX);
        config.loginSessionLifetime = r.Number("login_session_lifetime", config.loginSessionLifetime, 1, 31536000);
        config.logMaxBytes = r.Number("log_max_bytes", config.logMaxBytes, 4096, LONG_MAX);
        config.inspectorRows = r.Number("inspector_rows", config.inspectorRows, 1, 1000000);
      } else {
        config.clientId = r.Take("client_id", config.clientId);
        config.clientSecret = r.Take("client_secret", config.clientSecret);
        // Comes before the check for empty values so that a misspelt key is reported by its name.
        // An id or secret left out keeps the Config's value; one given as empty is refused below.
        r.Done();
        if (config.clientId.empty() || config.clientSecret.empty())
          r.Fail("client_id and client_secret cannot be empty");
      }
    } else if (section.kind == "account") {
      AccountConfig account;
      account.email = section.name;
      if (account.email.empty() || HasBlank(account.email))
        r.Fail("[account EMAIL] needs an e-mail address without blanks");
      // Addresses that differ only in case count as the same account, though the Config keeps the
      // spelling of the header.
      if (!emails.insert(Lower(account.email)).second) r.Fail("account " + account.email + " appears twice");
      account.password = r.Take("password");
      account.refreshToken = r.Take("refresh_token");
      r.Done();
      if (account.password.empty() && account.refreshToken.empty()) {
        r.Fail("account " + account.email + " needs a password or a refresh_token");
      }
      // Only tokens that are given are entered, so any number of accounts can do without one.
      if (!account.refreshToken.empty() && !refreshTokens.insert(account.refreshToken).second) {
        r.Fail("two accounts share one refresh_token");
      }
      config.accounts.push_back(account);
    } else if (section.kind == "printer") {
      PrinterConfig printer;
      printer.id = section.name;
      if (printer.id.empty() || HasBlank(printer.id)) r.Fail("[printer ID] needs an id without blanks");
      // Ids are compared exactly, unlike e-mail addresses: "P1" and "p1" are two printers.
      if (!printerIds.insert(printer.id).second) r.Fail("printer " + printer.id + " appears twice");
      printer.name = r.Take("name", printer.id);
      printer.owner = r.Require("owner");
      // Set aside and not yet added to the Config, because the owner's account may come later in
      // the file.
      printers.emplace_back(&section, printer);
    } else if (section.kind == "job") {
      if (!section.name.empty()) r.Fail("[job] takes no name");
      const std::string printer = r.Require("printer");
      const std::string file = r.Require("file");
      JobConfig job;
      // Must stay the last key taken, since LastLine() below reports its line. Without a title,
      // "docs/report.pdf" gives "report.pdf" and that line is the section's header.
      job.title = r.Take("title", std::filesystem::path(file).filename().string());
      r.Done();
      // Held to what a submit takes, so a job from the configuration is one a client could send.
      if (Characters(job.title) > kMaxTitleCharacters) {
        r.FailAt(r.LastLine(), "\"title\" is longer than " + std::to_string(kMaxTitleCharacters) + " characters");
      }
      config.jobs.push_back(job);
      jobs.emplace_back(&section, std::make_pair(printer, file));
    } else {
      r.Fail("unknown section [" + Shown(section.kind) + "]");
    }
    // For a service or printer section this is the check that counts; the other kinds have passed
    // it already, and repeating it on an emptied section does nothing.
    r.Done();
  }

  // References are checked once everything is read, so sections may come in any order.
  for (auto& [section, printer] : printers) {
    if (emails.count(Lower(printer.owner)) == 0) {
      Reader(path, *section).Fail("owner " + printer.owner + " is not an [account]");
    }
    // The owner takes on the account's own spelling, so later comparisons need not ignore case. At
    // most one account matches, as `emails` kept out duplicates.
    for (const AccountConfig& account : config.accounts) {
      if (EqualsIgnoreCase(account.email, printer.owner)) printer.owner = account.email;
    }
    config.printers.push_back(printer);
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // The section was emptied in the first pass; this reader only supplies its line for the
    // errors.
    Reader r(path, *jobs[i].first);
    const auto& [printer, file] = jobs[i].second;
    if (printerIds.count(printer) == 0) r.Fail("printer " + printer + " is not a [printer]");
    config.jobs[i].printer = printer;
    std::filesystem::path filePath(file);
    if (filePath.is_relative()) filePath = base / filePath;
    // Only a regular file of a document's size: a device would be read without end, a FIFO
    // would hold the start until someone writes to it.
    std::error_code error;
    // The form with an error code does not throw. A file that does not exist passes both checks
    // below and is reported when it cannot be opened.
    const std::filesystem::file_status status = std::filesystem::status(filePath, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
      r.Fail(filePath.string() + " is not a regular file");
    }
    if (!error && std::filesystem::is_regular_file(status) &&
        std::filesystem::file_size(filePath, error) > kMaxDocumentBytes) {
      r.Fail(filePath.string() + " is larger than a document may be (" + std::to_string(kMaxDocumentBytes) + " bytes)");
    }
    std::ifstream pdf(filePath, std::ios::binary);
    if (!pdf) r.Fail("cannot read " + filePath.string());
    std::ostringstream bytes;
    bytes << pdf.rdbuf();
    config.jobs[i].content = bytes.str();
    // An empty file ends here too, as it lacks the PDF signature.
    if (!LooksLikePdf(config.jobs[i].content)) r.Fail(filePath.string() + " is not a PDF file");
  }
}

}  // namespace

// Looks at the first five bytes only, so "%PDF-1.4" passes and a blank before it does not. A
// shorter text simply compares unequal, as compare() stops at its end.
bool LooksLikePdf(const std::string& content) { return content.compare(0, 5, "%PDF-") == 0; }

// On failure `config` keeps what it held and `error` says why; on success `error` is not touched.
bool LoadConfig(const std::string& path, Config& config, std::string& error) {
  Config loaded;
  try {
    Load(path, loaded);
  } catch (const Failure& failure) {
    error = failure.message();
    return false;
  }
  config = std::move(loaded);
  return true;
}

}  // namespace lsvc
