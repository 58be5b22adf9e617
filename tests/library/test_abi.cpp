// What the device and the connector see of the built library: the layouts of the records it
// shares with them, the exact set of names it exports, the shared libraries it needs, and a
// time type that agrees with the libraries it calls. The same checks run on the build machine
// and, under emulation, on the device build.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloudprint.h"
#include "device_platform.h"
#include "util/handles.h"

namespace {

template <typename T, size_t N>
constexpr size_t FieldSize(T (&)[N]) {
  return N * sizeof(T);
}

// The records are filled and read byte for byte by the device's libraries and by connectors
// built against other compilers, so their layout is part of the interface.
TEST(AbiLayout, account_record_is_three_fixed_fields_in_639_bytes) {
  GoogleAccountInfo a;
  EXPECT_EQ(sizeof(GoogleAccountInfo), 639u);
  EXPECT_EQ(offsetof(GoogleAccountInfo, szEmail), 0u);
  EXPECT_EQ(FieldSize(a.szEmail), 255u);
  EXPECT_EQ(offsetof(GoogleAccountInfo, szPassword), 255u);
  EXPECT_EQ(FieldSize(a.szPassword), 128u);
  EXPECT_EQ(offsetof(GoogleAccountInfo, szRefreshToken), 383u);
  EXPECT_EQ(FieldSize(a.szRefreshToken), 256u);
}

TEST(AbiLayout, login_token_block_is_four_fixed_fields) {
  EXPECT_EQ(sizeof(GoogleLoginToken), 1024u + 1024u + 2048u + 2048u);
  EXPECT_EQ(offsetof(GoogleLoginToken, szSID), 0u);
  EXPECT_EQ(FieldSize(gStrGoogleLogin.szSID), 1024u);
  EXPECT_EQ(offsetof(GoogleLoginToken, szLSID), 1024u);
  EXPECT_EQ(FieldSize(gStrGoogleLogin.szLSID), 1024u);
  EXPECT_EQ(offsetof(GoogleLoginToken, szAuth), 2048u);
  EXPECT_EQ(FieldSize(gStrGoogleLogin.szAuth), 2048u);
  EXPECT_EQ(offsetof(GoogleLoginToken, szHeader), 4096u);
  EXPECT_EQ(FieldSize(gStrGoogleLogin.szHeader), 2048u);
}

TEST(AbiLayout, host_lookup_record_is_52_bytes) {
  EXPECT_EQ(sizeof(ORVANetIPRecord), 52u);
  EXPECT_EQ(offsetof(ORVANetIPRecord, szAddress), 0u);
  EXPECT_EQ(offsetof(ORVANetIPRecord, usFamily), 46u);
  EXPECT_EQ(offsetof(ORVANetIPRecord, uScopeId), 48u);
}

// ---- The built library, read with the binutils of its own architecture -----------------------

CLOUDPRINT_NAMED_OWNER(PipeStream, FILE, pclose)

std::vector<std::string> RunLines(const std::string& command) {
  std::vector<std::string> lines;
  PipeStream pipe(popen((command + " 2>&1").c_str(), "r"));
  if (!pipe) return lines;
  char buf[4096];
  std::string line;
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// The names between "global:" and "local:" of the version script.
std::set<std::string> MapNames(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  std::set<std::string> names;
  const size_t global = text.find("global:");
  const size_t local = text.find("local:");
  if (global == std::string::npos || local == std::string::npos || local < global) return names;
  std::string body = text.substr(global + 7, local - global - 7);
  for (char& c : body) {
    if (c == ';') c = ' ';
  }
  for (const std::string& w : Words(body)) names.insert(w);
  return names;
}

// Symbols the library defines and lets other objects bind to.
std::set<std::string> DefinedDynamicSymbols(const std::string& library, std::string* error) {
  std::set<std::string> names;
  bool sawTable = false;
  for (const std::string& line : RunLines(std::string(CPTEST_READELF) + " --dyn-syms -W '" + library + "'")) {
    if (line.find("Symbol table '.dynsym'") != std::string::npos) sawTable = true;
    // Num: Value Size Type Bind Vis Ndx Name, and "(n)" after an imported name's version.
    std::vector<std::string> w = Words(line);
    if (!w.empty() && std::regex_match(w.back(), std::regex(R"(\(\d+\))"))) w.pop_back();
    if (w.size() < 8 || w[0].back() != ':' || w[0] == "Num:") continue;
    const std::string& bind = w[4];
    const std::string& ndx = w[w.size() - 2];
    if (ndx == "UND" || w[3] == "SECTION" || bind == "LOCAL") continue;
    std::string name = w.back();
    name = name.substr(0, name.find('@'));
    names.insert(name);
  }
  if (!sawTable) *error = "no dynamic symbol table read from " + library + " with " + CPTEST_READELF;
  return names;
}

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "\n  " + n;
  return out;
}

TEST(AbiExports, library_exports_exactly_the_names_of_its_export_map) {
  const std::set<std::string> wanted = MapNames(CPTEST_EXPORT_MAP);
  ASSERT_FALSE(wanted.empty()) << "no names read from " << CPTEST_EXPORT_MAP;
  std::string error;
  const std::set<std::string> defined = DefinedDynamicSymbols(CPTEST_LIBRARY, &error);
  ASSERT_TRUE(error.empty()) << error;

  std::set<std::string> missing, extra;
  for (const std::string& n : wanted) {
    if (defined.count(n) == 0) missing.insert(n);
  }
  for (const std::string& n : defined) {
    if (wanted.count(n) == 0) extra.insert(n);
  }
  EXPECT_TRUE(extra.empty()) << extra.size() << " exported name(s) that are not part of the interface:" << Join(extra);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of the " << wanted.size() << " interface names not defined by "
                               << CPTEST_LIBRARY << ":" << Join(missing);
}

TEST(AbiExports, library_with_its_own_cxx_runtime_needs_no_runtime_library) {
#if !CPTEST_STATIC_CXX_RUNTIME
  GTEST_SKIP() << "built with CLOUDPRINT_STATIC_CXX_RUNTIME=OFF: the C++ runtime is a shared library";
#endif
  std::set<std::string> needed;
  for (const std::string& line : RunLines(std::string(CPTEST_READELF) + " -d '" + CPTEST_LIBRARY + "'")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(\(NEEDED\).*\[(.*)\])"))) needed.insert(m[1]);
  }
  ASSERT_FALSE(needed.empty()) << "no NEEDED entries read from " << CPTEST_LIBRARY;
  RecordProperty("needed", Join(needed));
  for (const std::string& n : needed) {
    EXPECT_FALSE(std::regex_search(n, std::regex("^lib(stdc\\+\\+|gcc_s|atomic)\\.so")))
        << CPTEST_LIBRARY << " needs " << n << "; all it needs:" << Join(needed);
  }
}

// ---- What the device must provide for the library -----------------------------------------

std::set<std::string> Needed(const std::string& file) {
  std::set<std::string> needed;
  for (const std::string& line : RunLines(std::string(CPTEST_READELF) + " -d '" + file + "'")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(\(NEEDED\).*\[(.*)\])"))) needed.insert(m[1]);
  }
  return needed;
}

// "2.3.4" as {2, 3, 4}, for comparing versions part by part.
std::vector<int> VersionParts(const std::string& version) {
  std::vector<int> parts;
  std::istringstream in(version);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(std::atoi(part.c_str()));
  return parts;
}

// The C library symbol versions the file asks for: the GLIBC_ names of its version needs.
std::set<std::string> GlibcVersionsNeeded(const std::string& file) {
  std::set<std::string> versions;
  bool inNeeds = false;
  for (const std::string& line : RunLines(std::string(CPTEST_READELF) + " -V -W '" + file + "'")) {
    if (line.find("Version needs section") != std::string::npos)
      inNeeds = true;
    else if (line.find("section '") != std::string::npos)
      inNeeds = false;
    std::smatch m;
    if (inNeeds && std::regex_search(line, m, std::regex(R"(Name: GLIBC_([0-9.]+))"))) versions.insert(m[1]);
  }
  return versions;
}

// The device has the C library the build compiled against, or (CLOUDPRINT_DEVICE_GLIBC_CEILING)
// an older one: every symbol version the library binds to must exist there.
TEST(AbiDeviceNeeds, library_needs_no_c_library_version_above_the_ceiling) {
  const std::string ceiling = CPTEST_GLIBC_CEILING;
  ASSERT_FALSE(ceiling.empty()) << "the build could not tell the version of its C library";
  const std::set<std::string> versions = GlibcVersionsNeeded(CPTEST_LIBRARY);
  ASSERT_FALSE(versions.empty()) << "no GLIBC_ version needs read from " << CPTEST_LIBRARY;
  std::string newest = *versions.begin();
  for (const std::string& v : versions) {
    if (VersionParts(v) > VersionParts(newest)) newest = v;
    EXPECT_LE(VersionParts(v), VersionParts(ceiling))
        << CPTEST_LIBRARY << " needs GLIBC_" << v << ", newer than " << ceiling
        << " (C library of the build: " CPTEST_LIBC_VERSION ")";
  }
  RecordProperty("newest_glibc", "GLIBC_" + newest);
  EXPECT_LE(VersionParts(ceiling), VersionParts(CPTEST_LIBC_VERSION)) << "the ceiling is above the build's C library";
}

// With its dependencies and its C++ runtime linked in (the device build), the library loads the
// platform libraries, the C library and its loader, and nothing else; before glibc 2.34 the
// thread and dl functions are libraries of their own.
TEST(AbiDeviceNeeds, library_needs_only_the_platform_the_c_library_and_its_loader) {
#if !CPTEST_DEVICE_NEEDS
  GTEST_SKIP() << "not a device build: libcurl, OpenSSL and cJSON are shared libraries of the build machine";
#endif
  std::string loader;
  for (const std::string& line : RunLines(std::string(CPTEST_READELF) + " -l '" + CPTEST_PROGRAM + "'")) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(program interpreter: (?:.*/)?([^/\]]+)\])"))) loader = m[1];
  }
  ASSERT_FALSE(loader.empty()) << "no program interpreter read from " << CPTEST_PROGRAM;
  std::set<std::string> allowed = {CPTEST_PLATFORM_SONAME, "libc.so.6", loader};
  if (VersionParts(CPTEST_LIBC_VERSION) < VersionParts("2.34")) allowed.insert({"libpthread.so.0", "libdl.so.2"});

  const std::set<std::string> needed = Needed(CPTEST_LIBRARY);
  RecordProperty("needed", Join(needed));
  for (const std::string& n : needed) {
    EXPECT_EQ(1u, allowed.count(n)) << CPTEST_LIBRARY << " needs " << n << "; all it needs:" << Join(needed);
  }
  EXPECT_EQ(1u, needed.count("libc.so.6")) << "all it needs:" << Join(needed);
  EXPECT_EQ(1u, needed.count(CPTEST_PLATFORM_SONAME)) << "all it needs:" << Join(needed);
}

// The runtime's default terminate handler would bring its demangler, a quarter of the library;
// the library carries a handler of its own instead.
TEST(AbiExports, library_with_its_own_cxx_runtime_carries_no_demangler) {
#if !CPTEST_STATIC_CXX_RUNTIME
  GTEST_SKIP() << "built with CLOUDPRINT_STATIC_CXX_RUNTIME=OFF: the C++ runtime is a shared library";
#endif
  bool sawTable = false;
  std::set<std::string> demangler;
  for (const std::string& line : RunLines(std::string(CPTEST_READELF) + " --syms -W '" + CPTEST_LIBRARY + "'")) {
    if (line.find("Symbol table '.symtab'") != std::string::npos) sawTable = true;
    const std::vector<std::string> w = Words(line);
    if (w.size() >= 8 && (w.back() == "__cxa_demangle" || w.back().rfind("d_print_", 0) == 0))
      demangler.insert(w.back());
  }
  ASSERT_TRUE(sawTable) << "no symbol table read from " << CPTEST_LIBRARY;
  EXPECT_TRUE(demangler.empty()) << CPTEST_LIBRARY << " links the runtime's demangler:" << Join(demangler);
}

// OpenSSL and libcurl take and return time_t: a library built with another width than ours
// would read half of each value. 2040-01-01 needs more than 32 bits; before 2038 is used when
// the build is meant to have 32-bit time.
TEST(AbiTime, libraries_called_agree_on_the_time_type) {
#ifdef CPTEST_TIME_BITS
  EXPECT_EQ(sizeof(time_t) * 8, static_cast<size_t>(CPTEST_TIME_BITS));
#endif
  const bool wide = sizeof(time_t) >= 8;
  const time_t when = static_cast<time_t>(wide ? 2208988800LL : 2082758400LL);
  const char* text = wide ? "Sun, 01 Jan 2040 00:00:00 GMT" : "Sat, 01 Jan 2036 00:00:00 GMT";

  struct tm tm {};
  ASSERT_NE(OPENSSL_gmtime(&when, &tm), nullptr);
  EXPECT_EQ(tm.tm_year + 1900, wide ? 2040 : 2036);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(curl_getdate(text, nullptr), when);
}

}  // namespace
