// cloudprint-credential: turns an OAuth client credential into the stored text that the library
// is built with, and reads a stored text back through the library's own Decrypt.
//
// The credential is read from a file or from standard input, never from the command line, where
// any user of the machine could read it in the process list.
#include <getopt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloudprint.h"
#include "cloudprint_tool_notice.h"
#include "tools/command_line.h"
#include "util/libc_handles.h"
#include "util/openssl_handles.h"
#include "util/stored_form.h"
#include "util/wiped.h"

using cloudprint::Owned;

namespace {

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: cloudprint-credential encode [FILE]\n"
               "       cloudprint-credential decode [FILE]\n"
               "       cloudprint-credential --help | --version\n"
               "\n"
               "encode  reads a credential (an OAuth client id or secret) and prints its stored text,\n"
               "        for CLOUDPRINT_OAUTH_CLIENT_ID or CLOUDPRINT_OAUTH_CLIENT_SECRET.\n"
               "decode  reads a stored text and prints the credential it holds.\n"
               "\n"
               "The input is FILE, or standard input when FILE is absent or \"-\" (a FILE that starts\n"
               "with \"-\" follows \"--\", which ends the options). One line break at the end of the\n"
               "input is not part of it. Stored texts use this build's codec addends (key %d, IV %d);\n"
               "a library built with other addends cannot read them.\n"
               "\n"
               "  -h, --help     show this text\n"
               "      --version  show the version\n"
               "\n" CLOUDPRINT_TOOL_BUG_REPORT_TEXT,
               CLOUDPRINT_CODEC_KEY_ADDEND, CLOUDPRINT_CODEC_IV_ADDEND);
}

using cloudprint::stored::kHeaderSize;
using cloudprint::stored::kMaxCipherLength;  // what the decoder reads after the header
// The plaintext is the credential and one byte more; PKCS#7 always adds 1 to 16 bytes.
constexpr size_t kMaxCredentialLength = kMaxCipherLength - 1 - 1;
constexpr size_t kMaxInputLength = 64 * 1024;

// Bytes that held a credential are wiped before their memory is given back.
using Secret = cloudprint::WipedOnExit<std::vector<char>>;

void Fail(const char* message) { std::fprintf(stderr, "cloudprint-credential: %s\n", message); }

// A terminal gets one line with echo off; a pipe or a file is read whole.
bool ReadTerminalLine(const char* prompt, Secret& input) {
  termios saved{};
  const bool canHide = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (canHide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fputs(prompt, stderr);
  int c;
  bool ok = true;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    if (input.value.size() >= kMaxInputLength) {
      ok = false;
      break;
    }
    input.value.push_back(static_cast<char>(c));
  }
  if (canHide) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::fputc('\n', stderr);
  if (!ok) Fail("the input is too long");
  return ok;
}

bool ReadStream(FILE* in, Secret& input) {
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    if (input.value.size() + got > kMaxInputLength) {
      OPENSSL_cleanse(chunk, sizeof chunk);
      Fail("the input is too long");
      return false;
    }
    input.value.insert(input.value.end(), chunk, chunk + got);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (std::ferror(in)) {
    Fail("cannot read the input");
    return false;
  }
  // One line break ends a file or an echo; it is not part of the credential.
  if (!input.value.empty() && input.value.back() == '\n') {
    input.value.pop_back();
    if (!input.value.empty() && input.value.back() == '\r') input.value.pop_back();
  }
  return true;
}

bool ReadInput(const char* path, const char* prompt, Secret& input) {
  // Room for the most we accept, so no growth leaves a copy of the input in freed memory.
  input.value.reserve(kMaxInputLength);
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    if (isatty(STDIN_FILENO)) return ReadTerminalLine(prompt, input);
    return ReadStream(stdin, input);
  }
  Owned<FILE> file(std::fopen(path, "rb"));
  if (!file) {
    // The path is not repeated: a credential typed there by mistake stays off the screen.
    std::fprintf(stderr, "cloudprint-credential: cannot open the input file: %s\n", std::strerror(errno));
    return false;
  }
  return ReadStream(file.get(), input);
}

int Encode(const Secret& credential) {
  // An empty vector's data() may be null; a view of "" stands in for it.
  const std::string_view given(credential.value.empty() ? "" : credential.value.data(), credential.value.size());
  if (given.find('\0') != std::string_view::npos) {
    Fail("the credential holds a NUL byte");
    return 1;
  }
  if (credential.value.empty()) {
    // Decrypt answers every failure with an empty credential: an empty one could not be told apart.
    Fail("the credential is empty");
    return 1;
  }
  if (credential.value.size() > kMaxCredentialLength) {
    std::fprintf(stderr, "cloudprint-credential: the credential is longer than %zu bytes\n", kMaxCredentialLength);
    return 1;
  }
  // The plaintext carries the string's terminator: the decoder drops its last byte.
  Secret plain;
  plain.value.assign(credential.value.begin(), credential.value.end());
  plain.value.push_back('\0');

  unsigned char random[kHeaderSize] = {};
  if (RAND_bytes(random, 12) != 1) {
    Fail("no random bytes for the header");
    return 1;
  }
  // Selector, key start and IV start are random; the cipher length is the encryption's.
  const std::string text = cloudprint::stored::MakeStoredText(
      cloudprint::stored::ReadHeader(random), reinterpret_cast<const unsigned char*>(plain.value.data()),
      static_cast<int>(plain.value.size()), CLOUDPRINT_CODEC_KEY_ADDEND, CLOUDPRINT_CODEC_IV_ADDEND);
  if (text.empty()) {
    Fail("cannot encrypt the credential");
    return 1;
  }

  // The library must read back what was written, or the text is of no use to it.
  Secret check;
  check.value.assign(1024, '\0');
  Decrypt(text.c_str(), check.value.data(), static_cast<int>(check.value.size()));
  if (std::string_view(check.value.data()) != given) {
    Fail("the library does not decode the stored text to the credential");
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int DecodeText(Secret& input) {
  // Surrounding blanks and line breaks come from editors and cache files, not from the text.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!input.value.empty() && blank(input.value.back())) input.value.pop_back();
  size_t first = 0;
  while (first < input.value.size() && blank(input.value[first])) ++first;
  Secret text;
  text.value.assign(input.value.begin() + static_cast<std::ptrdiff_t>(first), input.value.end());
  text.value.push_back('\0');
  Secret credential;
  credential.value.assign(1024, '\0');
  Decrypt(text.value.data(), credential.value.data(), static_cast<int>(credential.value.size()));
  // The decoder answers every failure with an empty credential, and no credential is empty.
  if (credential.value[0] == '\0') {
    Fail("the input is not a stored text this build can read (other codec addends, or not one at all)");
    return 1;
  }
  std::printf("%s\n", credential.value.data());
  return 0;
}

int BadUsage(const std::string& what) {
  std::fprintf(stderr, "cloudprint-credential: %s\nTry 'cloudprint-credential --help'.\n", what.c_str());
  return 2;
}

int Run(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;  // the messages are ours, in the form of the other usage errors
  for (int opt; (opt = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1;) {
    if (opt == 'h') {
      PrintUsage(stdout);
      return 0;
    }
    if (opt == 'V') {
      std::fputs(CLOUDPRINT_TOOL_VERSION_TEXT("cloudprint-credential"), stdout);
      return 0;
    }
    return BadUsage(cloudprint::tools::RefusedOption(argv, opt));
  }
  // What is left: the command and at most one input file.
  if (optind >= argc) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string_view command = argv[optind];
  if (command != "encode" && command != "decode") return BadUsage("unknown command " + std::string(command));
  if (argc - optind > 2) return BadUsage("one input file at most, not also " + std::string(argv[optind + 2]));
  const char* path = argc - optind == 2 ? argv[optind + 1] : nullptr;
  Secret input;
  const bool encode = command == "encode";
  if (!ReadInput(path, encode ? "credential: " : "stored text: ", input)) return 1;
  const int status = encode ? Encode(input) : DecodeText(input);
  if (std::fflush(stdout) != 0) {
    Fail("cannot write the output");
    return 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 1;
}
