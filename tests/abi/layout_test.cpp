// Offsets and sizes of every exported record on LP64, as hosts, drivers and
// sibling filters rely on them.
#include <gtest/gtest.h>

#include <cstddef>

#include <ibgp4/ibgp4.h>

namespace {

// Pins the binary layout of records that cross the library's boundary by comparing sizeof and
// offsetof with fixed byte counts. The expected numbers assume 8-byte pointers, so they hold on
// LP64 only. A changed field type, order or padding can still compile everywhere, and shows up
// here as a mismatch. No library function is called and the tests share no state, so each group of
// records can be read by itself.
TEST(Layout, HostRecords) {
  EXPECT_EQ(sizeof(InterpretStructure), 64u);
  EXPECT_EQ(offsetof(InterpretStructure, setupHandle), 8u);
  EXPECT_EQ(offsetof(InterpretStructure, statusRecord), 48u);
  EXPECT_EQ(offsetof(InterpretStructure, streamInstance), 56u);
  EXPECT_EQ(sizeof(StatusRecord), 56u);
  EXPECT_EQ(offsetof(StatusRecord, statusData), 8u);
  EXPECT_EQ(offsetof(StatusRecord, statusProc), 16u);
  EXPECT_EQ(offsetof(StatusRecord, memoryBlock), 48u);
}

// The distances between offsets fix the field sizes as well: sourceName runs from 4 to 148, which
// is 144 bytes, or 143 characters and a terminator. The device and host strings have the same
// spacing.
TEST(Layout, FilterSetup) {
  struct Field { size_t actual, expected; const char *name; };
  // For the fields inside options, the offset of the nested FilterOptions is added to the field's
  // own offset within it.
  const Field fields[] = {
      {offsetof(FilterSetup, magic), 0, "magic"},
      {offsetof(FilterSetup, sourceName), 4, "sourceName"},
      {offsetof(FilterSetup, filterName), 148, "filterName"},
      {offsetof(FilterSetup, defaultsWord), 168, "defaultsWord"},
      {offsetof(FilterSetup, deviceString1), 172, "deviceString1"},
      {offsetof(FilterSetup, deviceString2), 316, "deviceString2"},
      {offsetof(FilterSetup, hostString1), 460, "hostString1"},
      {offsetof(FilterSetup, hostString2), 604, "hostString2"},
      {offsetof(FilterSetup, hostString3), 748, "hostString3"},
      {offsetof(FilterSetup, errorCode), 892, "errorCode"},
      {offsetof(FilterSetup, percentDone), 896, "percentDone"},
      {offsetof(FilterSetup, fileSize), 900, "fileSize"},
      {offsetof(FilterSetup, progressBase), 904, "progressBase"},
      {offsetof(FilterSetup, progressSpan), 908, "progressSpan"},
      {offsetof(FilterSetup, driver), 912, "driver"},
      {offsetof(FilterSetup, importWord), 920, "importWord"},
      {offsetof(FilterSetup, defaultsFlag), 924, "defaultsFlag"},
      {offsetof(FilterSetup, createFlag), 925, "createFlag"},
      {offsetof(FilterSetup, sourceType), 926, "sourceType"},
      {offsetof(FilterSetup, statusRecord), 1072, "statusRecord"},
      {offsetof(FilterSetup, hostProgress), 1080, "hostProgress"},
      {offsetof(FilterSetup, deviceParameter), 1088, "deviceParameter"},
      {offsetof(FilterSetup, interpretStructure), 1096, "interpretStructure"},
      {offsetof(FilterSetup, options) + offsetof(FilterOptions, ioProc), 10704, "ioProc"},
      {offsetof(FilterSetup, options) + offsetof(FilterOptions, optionValue), 10712, "optionValue"},
  };
  for (const Field &f : fields) EXPECT_EQ(f.actual, f.expected) << f.name;
  // The total covers what follows optionValue at 10712, which no listed offset would catch.
  EXPECT_EQ(sizeof(FilterSetup), 10728u);
  EXPECT_EQ(sizeof(FilterOptions), 24u);
}

// Declaration order is not item order: item3 comes before item2. item3 ends at 20, and 4 bytes of
// padding bring the double item2 to 24. The flags word ends at 60, and the record is rounded up to
// 64.
TEST(Layout, FileInfoRecord) {
  EXPECT_EQ(sizeof(FileInfoRecord), 64u);
  EXPECT_EQ(offsetof(FileInfoRecord, item1), 8u);
  EXPECT_EQ(offsetof(FileInfoRecord, item3), 16u);
  EXPECT_EQ(offsetof(FileInfoRecord, item2), 24u);
  EXPECT_EQ(offsetof(FileInfoRecord, item4), 32u);
  EXPECT_EQ(offsetof(FileInfoRecord, item5), 36u);
  EXPECT_EQ(offsetof(FileInfoRecord, item9), 52u);
  EXPECT_EQ(offsetof(FileInfoRecord, filled), 56u);
}

// Hosts step through the table by row size, so row 8 must start at 8 * 24 = 192 bytes. In a row,
// number and zero take 2 bytes each, and padding from 12 carries address to 16.
TEST(Layout, EntryTablesAndStreams) {
  EXPECT_EQ(sizeof(FilterEntry), 24u);
  EXPECT_EQ(offsetof(FilterEntry, number), 8u);
  EXPECT_EQ(offsetof(FilterEntry, zero), 10u);
  EXPECT_EQ(offsetof(FilterEntry, address), 16u);
  EXPECT_EQ(sizeof(LoadedLibraryRecord), 24u);
  EXPECT_EQ(offsetof(LoadedLibraryRecord, entryCount), 8u);
  EXPECT_EQ(offsetof(LoadedLibraryRecord, table), 16u);
  EXPECT_EQ(sizeof(OrxSource), 48u);
  EXPECT_EQ(offsetof(OrxSource, file), 24u);
  EXPECT_EQ(offsetof(OrxSource, instance), 40u);
}

// Sizes alone are pinned here; a reordering of fields that keeps the total does not show.
TEST(Layout, GraphicsAndGp4) {
  EXPECT_EQ(sizeof(CoordCell), 8u);
  EXPECT_EQ(sizeof(SmallCell), 4u);
  EXPECT_EQ(sizeof(GraphicsDriver), 24u);
  EXPECT_EQ(sizeof(CalsHeader), 8u);
}

}  // namespace
