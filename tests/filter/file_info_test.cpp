// The file-information query: InfoPut's item, value and size checks, and
// GetFileInfo on a named file, a memory block and a stream procedure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/cals_file.h"
#include "support/fake_host.h"

namespace {

using ibgp4_test::CalsFile;
using ibgp4_test::CalsFileOfSize;
using ibgp4_test::FakeSource;
using ibgp4_test::MakeFileBlock;
using ibgp4_test::ReadWholeFile;

// Checks the file-information query at two levels: InfoPut, which stores one item in a record, and
// GetFileInfo, which puts a page's width and height there from the source its arguments select.
// Record prefills the memory with a byte pattern, so a test can tell a field that was stored or
// cleared from one left alone. declaredSize sets the limit of what may be written, and many cases
// probe its edges. The page named here is the common reference: file, memory block and procedure
// must give the same answer for it.
const std::string kPage = std::string(IBGP4_FIXTURES) + "/filter/page_1728x2200.cal";

// An untouched 32-bit field reads 0x77777777 afterwards. declaredSize is set after the fill, which
// would otherwise overwrite it.
FileInfoRecord Record(int32_t declaredSize) {
  FileInfoRecord record;
  std::memset(&record, 0x77, sizeof record);
  record.declaredSize = declaredSize;
  return record;
}

TEST(InfoPut, ItemsValuesAndSizes) {
  const double zero = 0.0, negative = -1.0, real = 300.0;
  const int32_t i0 = 0, i1 = 1, i2 = 2, i5 = 5;
  // 17921 means an item outside 1 to 9 or one that does not fit, 17922 a value that is not
  // accepted. An item fits when its end is within the declared size: item 1 is a double at offset
  // 8, so 16 is enough and 15 is not; item 3 ends at 20 and item 9 at 56.
  const struct {
    int32_t declared, item;
    // Items 1 and 2 point to a double and the others to an int32_t, so the item number alone tells
    // how the value is read.
    const void *value;
    int32_t result;
  } cases[] = {
      {64, 0, &i1, 17921},       {64, 10, &i1, 17921},      {64, -1, &i1, 17921},
      {64, 1, &zero, 17922},     {64, 2, &negative, 17922}, {64, 8, &i2, 17922},
      {64, 3, &i0, 17922},       {64, 9, &i0, 17922},       {64, 8, &i0, 0},
      {64, 8, &i1, 0},           {64, 1, &real, 0},         {64, 9, &i5, 0},
      {52, 9, &i5, 17921},       {56, 9, &i5, 0},           {16, 1, &real, 0},
      {15, 1, &real, 17921},     {20, 3, &i5, 0},           {19, 3, &i5, 17921},
      {31, 2, &real, 17921},     {4, 3, &i0, 17922},        // the value is checked first
  };
  for (const auto &c : cases) {
    FileInfoRecord record = Record(c.declared);
    EXPECT_EQ(InfoPut(&record, c.item, c.value), c.result)
        << "item " << c.item << " declared " << c.declared;
  }
}

TEST(InfoPut, StoresTheValueAndItsFlag) {
  FileInfoRecord record = {};
  record.declaredSize = 64;
  const double width = 300.0, height = 12.5;
  const int32_t five = 5, one = 1;
  EXPECT_EQ(InfoPut(&record, 1, &width), 0);
  EXPECT_EQ(record.item1, 300.0);
  EXPECT_EQ(record.filled, 0x1u);
  EXPECT_EQ(InfoPut(&record, 2, &height), 0);
  EXPECT_EQ(InfoPut(&record, 7, &five), 0);
  EXPECT_EQ(InfoPut(&record, 8, &one), 0);
  EXPECT_EQ(record.item2, 12.5);
  EXPECT_EQ(record.item7, 5);
  EXPECT_EQ(record.item8, 1);
  // Item n sets bit n - 1, so item 7 gives 0x40 and item 8 gives 0x80. Each call adds its flag to
  // those already there.
  EXPECT_EQ(record.filled, 0x1u | 0x2u | 0x40u | 0x80u);

  // A record too short for the flags word takes the value without its flag.
  FileInfoRecord shorter = Record(56);
  // Item 9 ends exactly at the declared 56 bytes, where the flags word begins.
  EXPECT_EQ(InfoPut(&shorter, 9, &five), 0);
  EXPECT_EQ(shorter.item9, 5);
  EXPECT_EQ(shorter.filled, 0x77777777u);
}

void ExpectPageAnswer(const FileInfoRecord &record) {
  EXPECT_EQ(record.declaredSize, 64);
  EXPECT_EQ(record.item3, 1728);
  EXPECT_EQ(record.item4, 2200);
  EXPECT_EQ(record.filled, 0xCu);
  EXPECT_EQ(record.item1, 0.0);
  EXPECT_EQ(record.item2, 0.0);
  // The OR is 0 only if all five fields are 0, which shows that the query cleared the fill pattern
  // from items it does not supply.
  EXPECT_EQ(record.item5 | record.item6 | record.item7 | record.item8 | record.item9, 0);
}

TEST(GetFileInfo, SameAnswerFromFileBlockAndProcedure) {
  FileInfoRecord record = Record(64);
  EXPECT_EQ(GetFileInfo(kPage.c_str(), &record, 0, nullptr), 0);
  ExpectPageAnswer(record);

  const std::string bytes = ReadWholeFile(kPage);
  void *block = MakeFileBlock(bytes);
  // The pattern is restored before each query so that an earlier answer cannot pass for a new one.
  record = Record(64);
  EXPECT_EQ(GetFileInfo("", &record, reinterpret_cast<intptr_t>(block), nullptr), 0);
  ExpectPageAnswer(record);
  // The block is the host's again: it can be queried once more and freed.
  record = Record(64);
  EXPECT_EQ(GetFileInfo(nullptr, &record, reinterpret_cast<intptr_t>(block), nullptr), 0);
  ExpectPageAnswer(record);
  GlobalFree(block);

  FakeSource source(bytes);
  record = Record(64);
  EXPECT_EQ(GetFileInfo("page", &record, source.Instance(), &FakeSource::Proc), 0);
  ExpectPageAnswer(record);
  // The name is passed on to the procedure's open even though the bytes come from the source.
  EXPECT_EQ(source.openName, "page");
  EXPECT_EQ(source.closed, 1);
}

TEST(GetFileInfo, NamedFileWhenBothNameAndSourceAreGiven) {
  // With a name and a source but no procedure, the source is not used.
  FileInfoRecord record = Record(64);
  EXPECT_EQ(GetFileInfo(kPage.c_str(), &record, 12345, nullptr), 0);
  ExpectPageAnswer(record);
}

TEST(GetFileInfo, DecliningProcedureFallsBackToTheName) {
  // This source describes a page of 10 by 20, so an answer of 1728 by 2200 can only have come from
  // the named file.
  FakeSource source(CalsFileOfSize("000010", "000020"));
  source.decline = true;
  FileInfoRecord record = Record(64);
  EXPECT_EQ(GetFileInfo(kPage.c_str(), &record, source.Instance(), &FakeSource::Proc), 0);
  ExpectPageAnswer(record);
  // An open that was declined is not followed by a close.
  EXPECT_EQ(source.closed, 0);
}

TEST(GetFileInfo, Failures) {
  const struct {
    std::string file;
    int32_t result;
    int32_t width, height;
  } cases[] = {
      {CalsFileOfSize("000000", "000020"), 17922, 0, 0},  // no width
      {CalsFileOfSize("000010", "000000"), 17922, 10, 0}, // no height
      {CalsFile({{8, "rpelcnt: NONE"}}), 17922, 0, 0},
      {CalsFileOfSize("000037", "070000"), 17922, 0, 0},  // as the import: no size cut to 16 bits
      {CalsFileOfSize("098303", "000010"), 17922, 0, 0},
      {CalsFile({{8, "rpelcnt: 37 11"}}), 17922, 0, 0},   // no line count taken from record 9
      {CalsFile().substr(0, 1030), 17922, 0, 0},          // cut inside the header
      {CalsFileOfSize("040000", "000020"), 0, 40000, 20}, // true, though too wide to draw
      {CalsFile({{6, "rtype: 2"}}), 0, 40, 20},           // the type is not examined
  };
  for (const auto &c : cases) {
    FakeSource source(c.file);
    FileInfoRecord record = Record(64);
    EXPECT_EQ(GetFileInfo("", &record, source.Instance(), &FakeSource::Proc), c.result);
    EXPECT_EQ(record.item3, c.width);
    EXPECT_EQ(record.item4, c.height);
  }
  FileInfoRecord record = Record(64);
  EXPECT_EQ(GetFileInfo("/nonexistent/page.cal", &record, 0, nullptr), 17922);
  EXPECT_EQ(record.item3, 0) << "the record is cleared all the same";
  EXPECT_EQ(record.filled, 0u);
  record = Record(64);
  EXPECT_EQ(GetFileInfo("", &record, 0, nullptr), 17922);
}

TEST(GetFileInfo, DeclaredSizes) {
  FakeSource source(CalsFileOfSize("001728", "002200"));
  const int32_t sizes[] = {0, 65, -4, 1000};
  for (int32_t size : sizes) {
    FileInfoRecord record = Record(size);
    // One source serves all the sizes, so its log and position are reset to judge each query by
    // itself.
    source.operations.clear();
    source.position = 0;
    EXPECT_EQ(GetFileInfo("", &record, source.Instance(), &FakeSource::Proc), 17923) << size;
    for (int op : source.operations)
      EXPECT_TRUE(op == ORX_PROC_OPEN || op == ORX_PROC_CLOSE) << "read the file at size " << size;
    EXPECT_EQ(record.declaredSize, size);
    // A declared size that is too large still has the real 64 bytes cleared, while zero or a
    // negative size leaves the fill pattern untouched.
    if (size > 64) {
      EXPECT_EQ(record.item3, 0) << "cleared up to the record's end";
      EXPECT_EQ(record.filled, 0u);
    } else {
      EXPECT_EQ(record.item3, 0x77777777);
    }
  }

  // Too short to hold the height: the width is stored, no flags word.
  FileInfoRecord record = Record(32);
  // With 32 bytes declared, item3 ends at 20 and fits, but item4 starts at 32 and does not.
  EXPECT_EQ(GetFileInfo("", &record, source.Instance(), &FakeSource::Proc), 17922);
  EXPECT_EQ(record.item3, 1728);
  EXPECT_EQ(record.item4, 0x77777777) << "beyond the declared size";
  EXPECT_EQ(record.filled, 0x77777777u);

  // Long enough for both items but not for the flags word.
  record = Record(56);
  // With 56 bytes declared, item4 ends at 36 and fits. Clearing reaches item9, which ends at 56,
  // but stops short of the flags word.
  EXPECT_EQ(GetFileInfo("", &record, source.Instance(), &FakeSource::Proc), 0);
  EXPECT_EQ(record.item3, 1728);
  EXPECT_EQ(record.item4, 2200);
  EXPECT_EQ(record.item9, 0);
  EXPECT_EQ(record.filled, 0x77777777u);

  // iGetFileInfo checks the size before it reads.
  record = Record(0);
  EXPECT_EQ(iGetFileInfo(nullptr, &record, 0), 17923);
}

}  // namespace
