// cloudprint-credential: turns an OAuth client credential into the stored text that the library
// is built with, and reads a stored text back through the library's own Decrypt.
//
// The credential is read from a file or from standard input, never from the command line, where
// any user of the machine could read it in the process list.
#include <openssl/crypto.h>
#include <openssl/evp.h>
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
#include "util/handles.h"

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
               "The input is FILE, or standard input when FILE is absent or \"-\". One line break at\n"
               "the end of the input is not part of it. Stored texts use this build's codec addends\n"
               "(key %d, IV %d); a library built with other addends cannot read them.\n",
               CLOUDPRINT_CODEC_KEY_ADDEND, CLOUDPRINT_CODEC_IV_ADDEND);
}

constexpr int kHeaderSize = 16;
constexpr int kMaxCipherLength = 1024 - kHeaderSize;  // what the decoder reads after the header
constexpr int kBlockSize = 16;
// The plaintext is the credential and one byte more; PKCS#7 always adds 1 to 16 bytes.
constexpr size_t kMaxCredentialLength = kMaxCipherLength - 1 - 1;
constexpr size_t kMaxInputLength = 64 * 1024;

// Bytes that held a credential are wiped before their memory is given back.
struct Secret {
  std::vector<char> bytes;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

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
    if (input.bytes.size() >= kMaxInputLength) {
      ok = false;
      break;
    }
    input.bytes.push_back(static_cast<char>(c));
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
    if (input.bytes.size() + got > kMaxInputLength) {
      OPENSSL_cleanse(chunk, sizeof chunk);
      Fail("the input is too long");
      return false;
    }
    input.bytes.insert(input.bytes.end(), chunk, chunk + got);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (std::ferror(in)) {
    Fail("cannot read the input");
    return false;
  }
  // One line break ends a file or an echo; it is not part of the credential.
  if (!input.bytes.empty() && input.bytes.back() == '\n') {
    input.bytes.pop_back();
    if (!input.bytes.empty() && input.bytes.back() == '\r') input.bytes.pop_back();
  }
  return true;
}

bool ReadInput(const char* path, const char* prompt, Secret& input) {
  // Room for the most we accept, so no growth leaves a copy of the input in freed memory.
  input.bytes.reserve(kMaxInputLength);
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

void PutWord(std::uint32_t word, unsigned char* at) {
  at[0] = static_cast<unsigned char>(word >> 24);
  at[1] = static_cast<unsigned char>(word >> 16);
  at[2] = static_cast<unsigned char>(word >> 8);
  at[3] = static_cast<unsigned char>(word);
}

// The decoder's chain: MD5 hex digits of the "%u" text of `start`, `iterations` times (at least
// once), then the 32 digits read back as 16 bytes.
bool DeriveChain(std::uint32_t start, int iterations, unsigned char* bytes) {
  char text[33] = {};
  std::snprintf(text, sizeof text, "%u", start);
  if (iterations < 1) iterations = 1;
  for (int i = 0; i < iterations; ++i) {
    char digits[33];
    if (GetMd5String(text, digits, sizeof digits) != 0) return false;
    std::memcpy(text, digits, sizeof text);
  }
  for (int i = 0; i < 16; ++i) {
    const char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
    bytes[i] = static_cast<unsigned char>(std::strtol(pair, nullptr, 16));
  }
  OPENSSL_cleanse(text, sizeof text);
  return true;
}

int Encode(const Secret& credential) {
  // An empty vector's data() may be null; a view of "" stands in for it.
  const std::string_view given(credential.bytes.empty() ? "" : credential.bytes.data(), credential.bytes.size());
  if (given.find('\0') != std::string_view::npos) {
    Fail("the credential holds a NUL byte");
    return 1;
  }
  if (credential.bytes.empty()) {
    // Decrypt answers every failure with an empty credential: an empty one could not be told apart.
    Fail("the credential is empty");
    return 1;
  }
  if (credential.bytes.size() > kMaxCredentialLength) {
    std::fprintf(stderr, "cloudprint-credential: the credential is longer than %zu bytes\n", kMaxCredentialLength);
    return 1;
  }
  // The plaintext carries the string's terminator: the decoder drops its last byte.
  Secret plain;
  plain.bytes.assign(credential.bytes.begin(), credential.bytes.end());
  plain.bytes.push_back('\0');

  unsigned char header[kHeaderSize];
  if (RAND_bytes(header, 12) != 1) {
    Fail("no random bytes for the header");
    return 1;
  }
  auto word = [&header](int offset) {
    return (std::uint32_t{header[offset]} << 24) | (std::uint32_t{header[offset + 1]} << 16) |
           (std::uint32_t{header[offset + 2]} << 8) | std::uint32_t{header[offset + 3]};
  };
  const std::uint32_t selector = word(0);
  unsigned char key[16];
  unsigned char iv[16];
  if (!DeriveChain(word(4), static_cast<int>(selector & 0x0F) + CLOUDPRINT_CODEC_KEY_ADDEND, key) ||
      !DeriveChain(word(8), static_cast<int>((selector >> 4) & 0x0F) + CLOUDPRINT_CODEC_IV_ADDEND, iv)) {
    Fail("cannot compute the key");
    return 1;
  }

  std::vector<unsigned char> stored(kHeaderSize + plain.bytes.size() + kBlockSize);
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int updated = 0;
  int finished = 0;
  const bool encrypted = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                         EVP_EncryptUpdate(ctx.get(), stored.data() + kHeaderSize, &updated,
                                           reinterpret_cast<const unsigned char*>(plain.bytes.data()),
                                           static_cast<int>(plain.bytes.size())) == 1 &&
                         EVP_EncryptFinal_ex(ctx.get(), stored.data() + kHeaderSize + updated, &finished) == 1;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!encrypted) {
    Fail("cannot encrypt the credential");
    return 1;
  }
  const int cipherLength = updated + finished;
  std::memcpy(stored.data(), header, 12);
  PutWord(static_cast<std::uint32_t>(cipherLength), stored.data() + 12);
  stored.resize(static_cast<size_t>(kHeaderSize + cipherLength));

  std::string text(4 * ((stored.size() + 2) / 3) + 1, '\0');
  const int textLength =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), stored.data(), static_cast<int>(stored.size()));
  text.resize(static_cast<size_t>(textLength));

  // The library must read back what was written, or the text is of no use to it.
  Secret check;
  check.bytes.assign(1024, '\0');
  Decrypt(text.c_str(), check.bytes.data(), static_cast<int>(check.bytes.size()));
  if (std::string_view(check.bytes.data()) != given) {
    Fail("the library does not decode the stored text to the credential");
    return 1;
  }
  std::printf("%s\n", text.c_str());
  return 0;
}

int DecodeText(Secret& input) {
  // Surrounding blanks and line breaks come from editors and cache files, not from the text.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!input.bytes.empty() && blank(input.bytes.back())) input.bytes.pop_back();
  size_t first = 0;
  while (first < input.bytes.size() && blank(input.bytes[first])) ++first;
  Secret text;
  text.bytes.assign(input.bytes.begin() + static_cast<std::ptrdiff_t>(first), input.bytes.end());
  text.bytes.push_back('\0');
  Secret credential;
  credential.bytes.assign(1024, '\0');
  Decrypt(text.bytes.data(), credential.bytes.data(), static_cast<int>(credential.bytes.size()));
  // The decoder answers every failure with an empty credential, and no credential is empty.
  if (credential.bytes[0] == '\0') {
    Fail("the input is not a stored text this build can read (other codec addends, or not one at all)");
    return 1;
  }
  std::printf("%s\n", credential.bytes.data());
  return 0;
}

int BadUsage(const char* what, const char* word) {
  std::fprintf(stderr, "cloudprint-credential: %s %s\nTry 'cloudprint-credential --help'.\n", what, word);
  return 2;
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    PrintUsage(stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("cloudprint-credential (libcloudprint %s)\n", CLOUDPRINT_VERSION);
    return 0;
  }
  if (command != "encode" && command != "decode") {
    return BadUsage(command.substr(0, 1) == "-" ? "unknown option" : "unknown command", argv[1]);
  }
  if (argc > 3) return BadUsage("one input file at most, not also", argv[3]);
  // "-" is standard input; any other word with a leading dash is an option we do not have.
  if (argc == 3 && argv[2][0] == '-' && argv[2][1] != '\0') return BadUsage("unknown option", argv[2]);
  Secret input;
  const bool encode = std::strcmp(argv[1], "encode") == 0;
  if (!ReadInput(argc == 3 ? argv[2] : nullptr, encode ? "credential: " : "stored text: ", input)) return 1;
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
