// The stand-ins of the device's system libraries, as the library relies on them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cloudprint.h"
#include "device_platform.h"
#include "support/test_env.h"
#include "util/handles.h"

namespace {

// Calls the platform helpers directly, with no transfer involved: string append, section reader,
// name check, address lookup and account file. A failing helper returns a negative value and
// leaves its reason behind for OLIBCErrGet, so each code is read right after the call it belongs
// to. Section tables are allocated by the test with a fixed capacity, filled by the reader and
// released by the test, through SectionTable or by hand. Config files live in a temporary folder
// per test, while the account file is shared state, so each account test first writes or removes
// it.
CLOUDPRINT_NAMED_OWNER(SectionTable, OLIBCSzHash, OLIBCSzHashFree)

TEST(StringAppend, ManySmallPiecesMakeTheWholeStringAndTheCounterIsItsLength) {
  // A null string with a zero counter is the valid empty start; the appends allocate, and the
  // caller releases the result with free.
  char* text = nullptr;
  int size = 0;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // Gives "0\n", "1,", and so on to "19999,": 88890 digits and 20000 separators, so the string
    // ends at 108890 bytes after many growths.
    const std::string piece = std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
    ASSERT_EQ(0, OLIBCStrCat(&text, &size, piece.c_str()));
    expected += piece;
  }
  // expected is not extended here, so this append must succeed and change neither text nor
  // counter.
  ASSERT_EQ(0, OLIBCStrCat(&text, &size, ""));
  EXPECT_EQ(expected, text);
  EXPECT_EQ(static_cast<int>(expected.size()), size);
  std::free(text);
}

TEST(StringAppend, BadArgumentsFailWithTheErrorTripleAndLeaveTheStringAlone) {
  char* text = nullptr;
  int size = 0;
  ASSERT_EQ(0, OLIBCStrCat(&text, &size, "kept"));
  int wrong = 3;
  char* none = nullptr;
  EXPECT_LT(OLIBCStrCat(&text, &size, nullptr), 0);
  EXPECT_EQ(static_cast<unsigned>(OLIBC_ERR_PARAM), OLIBCErrGet());
  EXPECT_STRNE("", OLIBCErrorGetFile());
  EXPECT_GT(OLIBCErrorGetLine(), 0);
  EXPECT_LT(OLIBCStrCat(&none, &wrong, "x"), 0);  // a size without a string
  EXPECT_LT(OLIBCStrCat(nullptr, &size, "x"), 0);
  EXPECT_STREQ("kept", text);
  // Still the length of "kept": none of the three refused calls may move the counter.
  EXPECT_EQ(4, size);
  std::free(text);
}

TEST(SectionReader, ReadsKeysWithSpacesOfTheNamedSectionOnly) {
  cptest::TempDir dir;
  const std::string path = dir.File("printer.conf");
  // "driver" stands in two sections, so reading past the next header would show up as "other". The
  // comment line holds an equals sign, so it would become a key if it were not skipped.
  cptest::WriteFile(path,
                    "# printers of this device\n"
                    "[Office Laser]\n"
                    "enable google cloud print = on\n"
                    "  driver   =  laser-ps  \n"
                    "driver brand =\n"
                    "; a comment = not a key\n"
                    "[Empty]\n"
                    "[Other]\n"
                    "driver = other\n");
  OLIBCSzHash* raw = OLIBCSzHashAlloc(1024);
  // The reader takes the address of the pointer, so the owner is built only afterwards, from the
  // value the call left.
  ASSERT_EQ(0, OLIBCFileGetSection(path.c_str(), "Office Laser", &raw));
  SectionTable table(raw);
  EXPECT_STREQ("on", OLIBCSzHashGetValue(table.get(), "enable google cloud print"));
  EXPECT_STREQ("laser-ps", OLIBCSzHashGetValue(table.get(), "driver"));
  // A key with nothing after the equals sign is present with an empty value; only an absent key
  // gives null.
  EXPECT_STREQ("", OLIBCSzHashGetValue(table.get(), "driver brand"));
  EXPECT_EQ(nullptr, OLIBCSzHashGetValue(table.get(), "; a comment"));
  EXPECT_EQ(nullptr, OLIBCSzHashGetValue(table.get(), "missing"));

  OLIBCSzHash* empty = OLIBCSzHashAlloc(1024);
  // A section without keys is a success, unlike a section that does not exist.
  EXPECT_EQ(0, OLIBCFileGetSection(path.c_str(), "Empty", &empty));
  OLIBCSzHashFree(empty);
}

TEST(SectionReader, MissingSectionOrFileFailsWithTheErrorTriple) {
  cptest::TempDir dir;
  const std::string path = dir.File("printer.conf");
  cptest::WriteFile(path, "[A]\nk = v\n");
  struct Case {
    std::string path;
    const char* section;
    unsigned code;
  };
  const Case cases[] = {{path, "B", OLIBC_ERR_NOSECTION},
                        {path, "", OLIBC_ERR_NOSECTION},
                        {dir.File("missing.conf"), "A", OLIBC_ERR_OPEN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    OLIBCSzHash* table = OLIBCSzHashAlloc(1024);
    EXPECT_LT(OLIBCFileGetSection(c.path.c_str(), c.section, &table), 0);
    EXPECT_EQ(c.code, OLIBCErrGet());
    // A failed read leaves the table with the caller, who still has to free it.
    OLIBCSzHashFree(table);
  }
}

TEST(SectionReader, TableRefusesEntriesBeyondItsCapacity) {
  cptest::TempDir dir;
  const std::string path = dir.File("big.conf");
  cptest::WriteFile(path, "[S]\na = 1\nb = 2\nc = 3\n");
  // Room for two entries: a and b fit, c is the third, and the whole call fails instead of
  // dropping it silently.
  OLIBCSzHash* table = OLIBCSzHashAlloc(2);
  EXPECT_LT(OLIBCFileGetSection(path.c_str(), "S", &table), 0);
  EXPECT_EQ(static_cast<unsigned>(OLIBC_ERR_OVERFLOW), OLIBCErrGet());
  OLIBCSzHashFree(table);
}

TEST(FileExist, TellsWhetherANameIsTaken) {
  cptest::TempDir dir;
  EXPECT_EQ(0, OLIBCFileExist(dir.File("none").c_str()));
  cptest::WriteFile(dir.File("some"), "");
  EXPECT_NE(0, OLIBCFileExist(dir.File("some").c_str()));
  // The link's target does not exist, so a check that followed links would report the name as
  // free.
  ASSERT_EQ(0, symlink("/nonexistent/target", dir.File("dangling").c_str()));
  EXPECT_NE(0, OLIBCFileExist(dir.File("dangling").c_str()));
}

TEST(NetLookup, FillsRecordsWithAddressTextOfTheAskedFamily) {
  static_assert(sizeof(ORVANetIPRecord) == 52, "records are 52 bytes");
  ORVANetIPRecord records[64];
  // Zeroed first, so the empty second record below shows that only one was filled.
  std::memset(records, 0, sizeof records);
  EXPECT_EQ(1, ORVANetLookupIP("127.0.0.1", records, 64, ORVA_NET_IPV4));
  EXPECT_STREQ("127.0.0.1", records[0].szAddress);
  EXPECT_EQ(0, records[1].szAddress[0]);
  EXPECT_EQ(1, ORVANetLookupIP("::1", records, 64, ORVA_NET_IPV6));
  EXPECT_STREQ("::1", records[0].szAddress);
  EXPECT_LE(ORVANetLookupIP("::1", records, 64, ORVA_NET_IPV4), 0);
  EXPECT_LE(ORVANetLookupIP("", records, 64, ORVA_NET_IPV4), 0);
  EXPECT_EQ(static_cast<unsigned>(OLIBC_ERR_PARAM), OLIBCErrGet());
}

TEST(PrinterAccount, ReadsTheRegisteredAccountFile) {
  cptest::WriteAccount("user@example.com", "secret pass", "");
  GoogleAccountInfo account;
  // Filled with non-zero bytes, so a field left unwritten or without its terminator cannot pass as
  // a correct string.
  std::memset(&account, 'x', sizeof account);
  ASSERT_EQ(0, ORVAPrinterGoogleInfoGet(&account));
  EXPECT_STREQ("user@example.com", account.szEmail);
  EXPECT_STREQ("secret pass", account.szPassword);
  EXPECT_STREQ("", account.szRefreshToken);

  cptest::WriteAccount("oauth@example.com", "", std::string(255, 'r'));
  // The struct is reused, so the password of the previous account must be overwritten with an
  // empty one.
  ASSERT_EQ(0, ORVAPrinterGoogleInfoGet(&account));
  EXPECT_STREQ("", account.szPassword);
  EXPECT_EQ(std::string(255, 'r'), account.szRefreshToken);
}

TEST(PrinterAccount, FailsWithTheErrorTripleWhenThereIsNoUsableAccount) {
  GoogleAccountInfo account{};
  cptest::RemoveAccount();
  EXPECT_LT(ORVAPrinterGoogleInfoGet(&account), 0);
  EXPECT_EQ(static_cast<unsigned>(OLIBC_ERR_OPEN), OLIBCErrGet());
  cptest::WriteAccount("user@example.com", std::string(128, 'p'), "");  // would not fit: refused, not cut
  EXPECT_LT(ORVAPrinterGoogleInfoGet(&account), 0);
  // A file that exists but holds an unusable account has its own code, distinct from the open
  // error of a missing file.
  EXPECT_EQ(static_cast<unsigned>(OLIBC_ERR_NOACCOUNT), OLIBCErrGet());
}

}  // namespace
