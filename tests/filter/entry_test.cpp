// The entry table, the exported data, and the import entry's handling of the
// host's records and strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/cals_file.h"
#include "support/fake_host.h"

namespace {

using ibgp4_test::CalsFile;
using ibgp4_test::FakeHost;
using ibgp4_test::FakeSource;

// Exercises the library's entry table, its exported data and the import call. The table tests
// compare rows with the linked functions, while those on the Import fixture create a setup block,
// hand it a fake stream procedure and run ImportFile on a fake host's records. Results are then
// read from three places: the return code, the fields of the setup block, and the calls and
// operations logged by the fakes. Setup and teardown surround each test, so a block's contents
// carry over between imports within one test but not between tests.
void *Lookup(const LoadedLibraryRecord &library, const char *name) {
  // A loader that compares names over the row count, skipping the closing row.
  for (int i = 0; i < library.entryCount; i++)
    if (library.table[i].name && std::strcmp(library.table[i].name, name) == 0)
      return library.table[i].address;
  return nullptr;
}

// Rows are compared by index, so their order and numbers are part of the contract along with the
// names. A row's name can differ from the linked function's, as with CreateSetup and xCreateSetup.
TEST(EntryTable, RowsNumbersAndAddresses) {
  LoadedLibraryRecord library = {};
  fltLoadPointers(&library);
  // These two are assertions because the loop below indexes the table and could not go on without
  // it.
  ASSERT_EQ(library.entryCount, 9);
  ASSERT_NE(library.table, nullptr);
  const struct {
    const char *name;
    uint16_t number;
    void *address;
  } rows[] = {
      {"ImportFile", 1001, reinterpret_cast<void *>(&ImportFile)},
      {"CreateSetup", 1002, reinterpret_cast<void *>(&xCreateSetup)},
      {"DestroySetup", 1003, reinterpret_cast<void *>(&xDestroySetup)},
      {"EditSetup", 1004, reinterpret_cast<void *>(&xEditSetup)},
      {"EscapeSetup", 1005, reinterpret_cast<void *>(&xEscapeSetup)},
      {"ORXGetFilterVersion", 1006, reinterpret_cast<void *>(&xORXGetFilterVersion)},
      {"GetFileInfo", 1007, reinterpret_cast<void *>(&GetFileInfo)},
      {"szDLLName", 1008, static_cast<void *>(import_szDLLName)},
  };
  for (int i = 0; i < 8; i++) {
    const FilterEntry &entry = library.table[i];
    EXPECT_STREQ(entry.name, rows[i].name);
    EXPECT_EQ(entry.number, rows[i].number);
    EXPECT_EQ(entry.zero, 0);
    EXPECT_EQ(entry.address, rows[i].address) << rows[i].name;
    EXPECT_EQ(Lookup(library, rows[i].name), rows[i].address);
  }
  // The count of 9 includes this closing row, so a search over entryCount must expect a null name.
  EXPECT_EQ(library.table[8].name, nullptr);
  EXPECT_EQ(library.table[8].address, nullptr);
  EXPECT_EQ(Lookup(library, "Nothing"), nullptr);
  // sizeof measures the array itself here, which holds 259 characters and a terminator.
  EXPECT_EQ(sizeof import_szDLLName, 260u);
}

TEST(EntryTable, VersionAndData) {
  EXPECT_EQ(xORXGetFilterVersion(), 0x07000007u);
  EXPECT_STREQ(szIM_Filter, "ibgp4");
  EXPECT_EQ(IM_FilterVersion, 1);
  EXPECT_EQ(FileType, 1);
  EXPECT_EQ(nTitle, 5114);
  EXPECT_EQ(hInst, 0);
  EXPECT_EQ(hDLLModule, 0);
  EXPECT_EQ(hAppAnchorBlock, 0);
  EXPECT_EQ(lpCommon, 0);
  EXPECT_EQ(_lib_version, 1);
}

// Joins a fresh setup block to a fake host and a fake source. Both fakes are members, so they
// exist before SetUp stores their addresses and outlive the block that TearDown destroys.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = xCreateSetup();
    // ImportFile finds the setup block through this handle; a record without one is answered with
    // -7.
    host.interpret.setupHandle = handle;
    host.interpret.deviceParameter = 0x5151;
    // Every import reads a usable header through the host's procedure.
    xEscapeSetup(handle, 81, 4, reinterpret_cast<void *>(&FakeSource::Proc), 0, 0);
    host.interpret.streamInstance = source.Instance();
  }
  void TearDown() override { xDestroySetup(handle); }
  const FilterSetup *Block() { return static_cast<const FilterSetup *>(GlobalLock(handle)); }

  FakeHost host;
  // Tests replace its data or set decline to choose how a run ends.
  FakeSource source{CalsFile()};
  void *handle = nullptr;
};

TEST_F(Import, CopiesTheHostsRecordsAndStrings) {
  host.interpret.string1 = "host one";
  host.interpret.string2 = "host two";
  host.interpret.string3 = "host three";
  // The device strings arrive in reverse: the second argument goes to deviceString2 and the third
  // to deviceString1. 27 is the result for the default header in this fixture.
  EXPECT_EQ(ImportFile(0, "second", "first", "name.cal", &host.interpret), 27);
  const FilterSetup *setup = Block();
  EXPECT_STREQ(setup->deviceString1, "first");
  EXPECT_STREQ(setup->deviceString2, "second");
  EXPECT_STREQ(setup->sourceName, "name.cal");
  EXPECT_STREQ(setup->hostString1, "host one");
  EXPECT_STREQ(setup->hostString2, "host two");
  EXPECT_STREQ(setup->hostString3, "host three");
  // The host's records are held by address, not copied, so they must stay alive while the setup
  // refers to them.
  EXPECT_EQ(setup->statusRecord, &host.status);
  EXPECT_EQ(setup->deviceParameter, 0x5151);
  EXPECT_EQ(setup->interpretStructure, &host.interpret);
  EXPECT_EQ(setup->progressBase, 0);
  EXPECT_EQ(setup->progressSpan, 100);
  EXPECT_EQ(setup->driver, nullptr);

  // Null host strings keep the copies of the earlier import.
  host.interpret.string1 = nullptr;
  host.interpret.string2 = nullptr;
  // Empty is not the same as null: an empty string replaces the earlier copy, while a null one
  // leaves it in place.
  host.interpret.string3 = "";
  EXPECT_EQ(ImportFile(0, "", "", "", &host.interpret), 27);
  EXPECT_STREQ(setup->hostString1, "host one");
  EXPECT_STREQ(setup->hostString2, "host two");
  EXPECT_STREQ(setup->hostString3, "");
  EXPECT_STREQ(setup->sourceName, "");
}

TEST_F(Import, SetInterpretStructureResetsTheRunFields) {
  FilterSetup *setup = static_cast<FilterSetup *>(GlobalLock(handle));
  setup->percentDone = 80;
  setup->hostProgress = 3;
  // Any non-null value will do to show the reset, so the block's own address is used.
  setup->driver = reinterpret_cast<GraphicsDriver *>(setup);
  SetInterpretStructure(setup, &host.interpret);
  EXPECT_EQ(setup->percentDone, 0);
  EXPECT_EQ(setup->hostProgress, 0);
  EXPECT_EQ(setup->driver, nullptr);
  EXPECT_EQ(setup->statusRecord, &host.status);
}

TEST_F(Import, ReturnsTheRunsCode) {
  source.data = CalsFile({{6, "rtype: 3"}});
  EXPECT_EQ(ImportFile(0, "", "", "", &host.interpret), -23);
  // The unusable header is still in place, yet the result changes from -23 to 7, so a declined
  // open decides the outcome before the header does.
  source.decline = true;
  EXPECT_EQ(ImportFile(0, "", "", "", &host.interpret), 7);
}

// Each string field holds 144 bytes, so 143 characters are accepted and 144 are refused with 7.
// The refused cases have one long string each, which proves the check for each of the six
// separately.
TEST_F(Import, StringsThatDoNotFitAreRefused) {
  const std::string fits(143, 's'), tooLong(144, 's');
  const struct {
    const char *string2, *string1, *name, *host1, *host2, *host3;
    int32_t result;
  } cases[] = {
      {fits.c_str(), fits.c_str(), fits.c_str(), fits.c_str(), fits.c_str(), fits.c_str(), 27},
      {tooLong.c_str(), "", "", nullptr, nullptr, nullptr, 7},
      {"", tooLong.c_str(), "", nullptr, nullptr, nullptr, 7},
      {"", "", tooLong.c_str(), nullptr, nullptr, nullptr, 7},
      {"", "", "", tooLong.c_str(), nullptr, nullptr, 7},
      {"", "", "", nullptr, tooLong.c_str(), nullptr, 7},
      {"", "", "", nullptr, nullptr, tooLong.c_str(), 7},
  };
  for (const auto &c : cases) {
    // The fakes' logs grow from call to call, so they are emptied to make the single error and the
    // operations belong to this case alone.
    host.calls.clear();
    source.operations.clear();
    host.interpret.string1 = c.host1;
    host.interpret.string2 = c.host2;
    host.interpret.string3 = c.host3;
    EXPECT_EQ(ImportFile(0, c.string2, c.string1, c.name, &host.interpret), c.result);
    ASSERT_EQ(host.OfKind(STATUS_KIND_ERROR).size(), 1u);
    EXPECT_EQ(host.OfKind(STATUS_KIND_ERROR)[0].code, c.result);
    // The comparison works both ways: result 7 requires an empty log, and 27 requires at least one
    // operation.
    EXPECT_EQ(source.operations.empty(), c.result == 7) << "a refused import opens nothing";
  }
  // No field holds a cut copy of a refused string.
  const FilterSetup *setup = Block();
  // The first case stored 143 characters here, so an empty field shows that the old text is gone
  // as well as the refused one.
  EXPECT_STREQ(setup->hostString3, "");
}

TEST_F(Import, NullStringsAndRecords) {
  // Null string arguments are accepted like empty ones and do not change the result.
  EXPECT_EQ(ImportFile(0, nullptr, nullptr, nullptr, &host.interpret), 27);
  EXPECT_EQ(ImportFile(0, "", "", "", nullptr), -7);
  // Value initialisation leaves setupHandle null, so this record exists but leads to no block.
  InterpretStructure noSetup = {};
  EXPECT_EQ(ImportFile(0, "", "", "", &noSetup), -7);
}

}  // namespace
