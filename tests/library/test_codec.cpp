// The credential codec: Base64 and MD5 against their published test vectors, Decrypt against
// stored texts made by a script that uses none of our code, and the credential tool as a user
// runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "support/run_process.h"

#ifndef CPTEST_CODEC_REFERENCE_ONLY
#include "support/log_capture.h"
#include "support/test_env.h"
#endif

namespace {

using namespace std::string_literals;

constexpr char kFill = 0x5A;  // what a buffer holds before the call, to see every byte it writes

using cptest::ProcessResult;

ProcessResult Run(const std::vector<std::string>& args, const std::string& input) {
  return cptest::RunProcess(args, input);
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

std::string Word(std::uint32_t value) { return std::to_string(value); }

// A stored text made by the reference script with the addends the library under test was built
// with. `lengthWord` replaces the cipher length in the header ("-": the real length).
std::string ReferenceText(std::uint32_t selector, std::uint32_t keyStart, std::uint32_t ivStart,
                          const std::string& plain, const std::string& lengthWord = "-", bool nopad = false) {
  std::vector<std::string> args = {"/bin/sh",
                                   CPTEST_CODEC_REFERENCE,
                                   std::to_string(CPTEST_CODEC_KEY_ADDEND),
                                   std::to_string(CPTEST_CODEC_IV_ADDEND),
                                   Word(selector),
                                   Word(keyStart),
                                   Word(ivStart),
                                   Hex(plain),
                                   lengthWord};
  if (nopad) args.push_back("nopad");
  const ProcessResult made = Run(args, "");
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(!made.out.empty() && made.out.back() == '\n') << made.out;
  return made.out.empty() ? std::string() : made.out.substr(0, made.out.size() - 1);
}

// The whole of `out` after Decrypt, every byte of it.
std::string Decrypted(const char* text, int outSize) {
  std::string out(static_cast<size_t>(outSize), kFill);
  Decrypt(text, out.data(), outSize);
  return out;
}

// What `out` must hold: the credential, then zeros to the end of the buffer.
std::string Expected(const std::string& credential, int outSize) {
  return credential + std::string(static_cast<size_t>(outSize) - credential.size(), '\0');
}

TEST(CodecReference, DecryptReadsTextsMadeWithoutOurCode) {
  struct Case {
    const char* what;
    std::uint32_t selector;
    std::uint32_t keyStart;
    std::uint32_t ivStart;
    std::string plain;  // the credential and its one extra byte
    int outSize;
    std::string credential;
    std::string lengthWord = "-";
    bool nopad = false;
  };
  const std::string kSecret = "placeholder-client-secret";
  const Case cases[] = {
      {"a credential", 0x21, 1234567890, 987654321, kSecret + '\0', 64, kSecret},
      // Read most significant byte first, the start values printed unsigned.
      {"header words above INT_MAX", 0x12345678, 0xF1E2D3C4, 0xA0B0C0D0, "id.apps+/="s + '\0', 32, "id.apps+/="},
      {"selector bits 8-31 set", 0xABCDEF21, 1234567890, 987654321, kSecret + '\0', 64, kSecret},
      {"selector nibbles 0", 0x00, 7, 8, "abc!", 16, "abc"},
      {"selector nibbles 15", 0xFF, 0, 4294967295u, "abc!", 16, "abc"},
      {"single-byte plaintext", 0x21, 1, 2, "X", 16, ""},
      {"buffer smaller than the plaintext", 0x21, 1, 2, "abcdefghij"s + '\0', 6, "abcde"},
      {"one-byte buffer", 0x21, 1, 2, "abcdefghij"s + '\0', 1, ""},
      {"cipher filling the decoded buffer", 0x21, 1, 2, std::string(1006, 'a') + '\0', 1024, std::string(1006, 'a')},
      // The final step rejects a padding byte of 0: only the first block comes through.
      {"rejected padding", 0x21, 1, 2, "0123456789abcdefABCDEFGHIJKLMNO"s + '\0', 64, "0123456789abcde", "-", true},
      {"cipher length 0", 0x21, 1, 2, "abc"s + '\0', 16, "", "0"},
      {"cipher length -1", 0x21, 1, 2, "abc"s + '\0', 16, "", "4294967295"},
      {"cipher length INT_MIN", 0x21, 1, 2, "abc"s + '\0', 16, "", "2147483648"},
      {"cipher length 1009", 0x21, 1, 2, std::string(1006, 'a') + '\0', 1024, "", "1009"},
      {"cipher length INT_MAX", 0x21, 1, 2, std::string(1006, 'a') + '\0', 1024, "", "2147483647"},
  };
#ifndef CPTEST_CODEC_REFERENCE_ONLY
  cptest::ClearLog();
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = ReferenceText(c.selector, c.keyStart, c.ivStart, c.plain, c.lengthWord, c.nopad);
    EXPECT_EQ(Decrypted(text.c_str(), c.outSize), Expected(c.credential, c.outSize));
  }
#ifndef CPTEST_CODEC_REFERENCE_ONLY
  EXPECT_TRUE(cptest::LogTexts().empty());  // Decrypt reports nothing, even for a bad text
#endif
}

#ifndef CPTEST_CODEC_REFERENCE_ONLY

TEST(Base64Decode, DecodesTheRfc4648VectorsAndZeroesTheRest) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {{"", ""},
                        {"Zg==", "f"},
                        {"Zm8=", "fo"},
                        {"Zm9v", "foo"},
                        {"Zm9vYg==", "foob"},
                        {"Zm9vYmE=", "fooba"},
                        {"Zm9vYmFy", "foobar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out(16, kFill);
    Base64Decode(c.text, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    EXPECT_EQ(out, Expected(c.bytes, 16));
  }
}

TEST(Base64Decode, WritesAtMostOutSizeBytesAndNoTerminatorWhenFull) {
  struct Case {
    int outSize;
    std::string written;
  };
  const Case cases[] = {{6, "foobar"}, {4, "foob"}, {1, "f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outSize);
    std::string buffer(8, kFill);
    Base64Decode("Zm9vYmFy", reinterpret_cast<unsigned char*>(buffer.data()), c.outSize);
    EXPECT_EQ(buffer, c.written + std::string(8 - c.written.size(), kFill));
  }
}

TEST(Base64Decode, TextThatIsNotBase64LeavesZeros) {
  for (const char* text : {"****", "!!!!!!!!", "Zm9"}) {
    SCOPED_TRACE(text);
    std::string out(8, kFill);
    Base64Decode(text, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    EXPECT_EQ(out, std::string(8, '\0'));
  }
}

TEST(GetMd5String, MatchesTheRfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out(33, kFill);
    ASSERT_EQ(GetMd5String(c.text, out.data(), 33), 0);
    EXPECT_EQ(out, c.digest + "\0"s);
  }
  std::string wide(48, kFill);
  ASSERT_EQ(GetMd5String("abc", wide.data(), 48), 0);
  EXPECT_EQ(wide, Expected("900150983cd24fb0d6963f7d28e17f72", 48));
}

TEST(GetMd5String, RefusesANullTextOrABufferBelow33BytesAndLeavesItAlone) {
  std::string out(33, kFill);
  EXPECT_EQ(GetMd5String("abc", out.data(), 32), -1);
  EXPECT_EQ(GetMd5String(nullptr, out.data(), 33), -1);
  EXPECT_EQ(out, std::string(33, kFill));
}

TEST(Decrypt, TextWithoutAStoredCredentialLeavesOutSizeZeros) {
  cptest::ClearLog();
  // "AAAA" decodes to three zero bytes: every header word is 0.
  for (const char* text : {"", "****", "AAAA", "not base64 at all"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Decrypted(text, 24), std::string(24, '\0'));
  }
  EXPECT_EQ(Decrypted(nullptr, 24), std::string(24, '\0'));
  EXPECT_TRUE(cptest::LogTexts().empty());
}

#ifdef CPTEST_PLACEHOLDER_CLIENT_ID
TEST(Decrypt, ShippedClientCredentialsDecodeToThePlaceholders) {
  char out[256];
  Decrypt(szOAuthClientID, out, sizeof out);
  EXPECT_STREQ(out, CPTEST_PLACEHOLDER_CLIENT_ID);
  Decrypt(szOAuthClientSecret, out, sizeof out);
  EXPECT_STREQ(out, CPTEST_PLACEHOLDER_CLIENT_SECRET);
}
#endif

#ifdef CPTEST_CREDENTIAL_TOOL

ProcessResult Tool(const std::vector<std::string>& args, const std::string& input) {
  // The tool is built for the target; the reference script runs on the build machine.
  std::vector<std::string> argv = cptest::CommandLine({CPTEST_CREDENTIAL_TOOL});
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, input);
}

// Printable bytes, the space among them, and one two-byte UTF-8 letter when there is room.
std::string Credential(size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>(0x20 + (i * 7) % 95);
  if (length >= 4) text.replace(1, 2, "\xc3\xa9");
  return text;
}

std::uint32_t CipherLengthWord(const std::string& text) {
  unsigned char header[16];
  Base64Decode(text.c_str(), header, sizeof header);
  return (std::uint32_t{header[12]} << 24) | (std::uint32_t{header[13]} << 16) | (std::uint32_t{header[14]} << 8) |
         header[15];
}

// One line of standard Base64, and nothing else on standard output.
std::string StoredTextOf(const ProcessResult& encoded) {
  EXPECT_EQ(encoded.status, 0) << encoded.err;
  EXPECT_EQ(encoded.err, "");
  const std::string& out = encoded.out;
  EXPECT_TRUE(!out.empty() && out.back() == '\n');
  const std::string text = out.empty() ? out : out.substr(0, out.size() - 1);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos)
      << text;
  return text;
}

TEST(CredentialTool, EncodedTextsDecodeToTheCredentialAroundTheBlockSize) {
  for (size_t length : {1, 14, 15, 16, 17, 31, 32, 33, 1006}) {
    SCOPED_TRACE(length);
    const std::string credential = Credential(length);
    const std::string text = StoredTextOf(Tool({"encode"}, credential));
    // The credential, one more byte, PKCS#7 padding of 1 to 16 bytes.
    EXPECT_EQ(CipherLengthWord(text), (length + 1) / 16 * 16 + 16);
    EXPECT_EQ(Decrypted(text.c_str(), 1024), Expected(credential, 1024));
    const ProcessResult decoded = Tool({"decode"}, text + "\n");
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, credential + "\n");
  }
}

TEST(CredentialTool, EncodesWithFreshRandomHeaderWords) {
  const std::string first = StoredTextOf(Tool({"encode"}, "same credential"));
  const std::string second = StoredTextOf(Tool({"encode"}, "same credential"));
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));  // the first 12 bytes are the random words
  EXPECT_EQ(Decrypted(first.c_str(), 64), Decrypted(second.c_str(), 64));
}

TEST(CredentialTool, OneLineBreakEndingTheInputIsNotPartOfTheCredential) {
  cptest::TempDir dir;
  cptest::WriteFile(dir.File("secret"), "from a file\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string credential;
  };
  const Case cases[] = {
      {{"encode"}, "piped\n", "piped"},
      {{"encode", "-"}, "crlf\r\n", "crlf"},
      {{"encode"}, "two\n\n", "two\n"},
      {{"encode", dir.File("secret")}, "", "from a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string text = StoredTextOf(Tool(c.args, c.input));
    EXPECT_EQ(Decrypted(text.c_str(), 64), Expected(c.credential, 64));
  }
}

TEST(CredentialTool, RefusesWhatNoStoredTextCanHold) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"encode"}, std::string(1007, 'a'), 1, "cloudprint-credential: the credential is longer than 1006 bytes\n"},
      {{"encode"}, "nul\0inside"s, 1, "cloudprint-credential: the credential holds a NUL byte\n"},
      // The decoder answers every failure with an empty credential, so none may be empty.
      {{"encode"}, "\n", 1, "cloudprint-credential: the credential is empty\n"},
      {{"decode"},
       "not a stored text\n",
       1,
       "cloudprint-credential: the input is not a stored text this build can read (other codec addends, or not "
       "one at all)\n"},
      // A credential typed as an argument is taken for a file name, and not shown back.
      {{"encode", "hunter2-secret"},
       "",
       1,
       "cloudprint-credential: cannot open the input file: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult result = Tool(c.args, c.input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
  }
}

#endif  // CPTEST_CREDENTIAL_TOOL
#endif  // CPTEST_CODEC_REFERENCE_ONLY

}  // namespace
