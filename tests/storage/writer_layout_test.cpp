// Byte-exact layout of written documents: every byte of the file is
// compared with a layout drawn up by hand, sector by sector.
#include "storage/writer_support.h"

namespace writertest {
namespace {

void ExpectSame(const std::vector<uint8_t> &written, const ExpectedDocument &expected) {
  EXPECT_TRUE(written == expected.bytes) << "first difference: " << FirstDifference(written, expected.bytes);
}

// The FAT sector at `sector` listing `entries`, and the all-free spare after it.
void FatWithSpare(ExpectedDocument &e, uint32_t sector, std::map<uint32_t, uint32_t> entries) {
  entries[sector] = kFatMark;
  entries[sector + 1] = kFatMark;
  e.Table(sector, entries);
  e.Table(sector + 1, {});
}

TEST(WriterLayout, RootWithOneSmallStream) {
  WrittenDocument doc;
  const std::vector<uint8_t> data = Pattern(100);
  doc.AddStream(doc.root(), "S", data);
  int32_t result = -1;
  const std::vector<uint8_t> bytes = doc.Finish(&result);
  EXPECT_EQ(result, 0);

  // 0 mini-stream, 1 directory, 2 MiniFAT, 3 FAT, 4 spare FAT.
  ExpectedDocument e(5);
  e.Header(1, 1, 2, 1, kEnd, 0, {3, 4});
  e.Data(0, 0, data.data(), data.size());
  e.Entry(1, 0, "Root Entry", 5, kFree, kFree, 1, 0, 128);
  e.Entry(1, 1, "S", 2, kFree, kFree, kFree, 0, 100);
  e.Table(2, {{0, 1}, {1, kEnd}});
  FatWithSpare(e, 3, {{0, kEnd}, {1, kEnd}, {2, kEnd}});
  ExpectSame(bytes, e);
}

TEST(WriterLayout, RootAlone) {
  WrittenDocument doc;
  const std::vector<uint8_t> bytes = doc.Finish();
  // 0 directory, 1 MiniFAT (all free), 2 FAT, 3 spare. The root has no
  // mini-stream: its chain is empty, written as end of chain.
  ExpectedDocument e(4);
  e.Header(1, 0, 1, 1, kEnd, 0, {2, 3});
  e.Entry(0, 0, "Root Entry", 5, kFree, kFree, kFree, kEnd, 0);
  e.Table(1, {});
  FatWithSpare(e, 2, {{0, kEnd}, {1, kEnd}});
  ExpectSame(bytes, e);
}

TEST(WriterLayout, FiveEntriesFillTwoDirectorySectors) {
  WrittenDocument doc;
  // Tree: BB is the root's child; A (shorter) left of it, CC right of it,
  // D (short, after A) right of A.
  for (const char *name : {"BB", "A", "CC", "D"}) doc.AddStream(doc.root(), name, {});
  const std::vector<uint8_t> bytes = doc.Finish();

  // Empty streams take no mini sector: no mini-stream. 0 and 1 the
  // directory, 2 MiniFAT, 3 FAT, 4 spare.
  ExpectedDocument e(5);
  e.Header(1, 0, 2, 1, kEnd, 0, {3, 4});
  e.Entry(0, 0, "Root Entry", 5, kFree, kFree, 1, kEnd, 0);
  e.Entry(0, 1, "BB", 2, 2, 3, kFree, kEnd, 0);
  e.Entry(0, 2, "A", 2, kFree, 4, kFree, kEnd, 0);
  e.Entry(0, 3, "CC", 2, kFree, kFree, kFree, kEnd, 0);
  e.Entry(1, 0, "D", 2, kFree, kFree, kFree, kEnd, 0);
  e.Table(2, {});
  FatWithSpare(e, 3, {{0, 1}, {1, kEnd}, {2, kEnd}});
  ExpectSame(bytes, e);
}

TEST(WriterLayout, FatOf109SectorsNeedsOneDifatSector) {
  // 13830 data sectors, directory 13830, MiniFAT 13831: the FAT table has 109
  // sectors, so 111 FAT sectors are written (13832 to 13942) and one DIFAT
  // sector (13943) lists the last two. The header counts all 111 FAT
  // sectors, so that the DIFAT sector count agrees with it.
  constexpr uint32_t kData = 13830;
  WrittenDocument doc;
  const std::vector<uint8_t> data = Pattern(size_t{kData} * 512, 3);
  doc.AddStream(doc.root(), "Big", data, 65536);
  const std::vector<uint8_t> bytes = doc.Finish();

  ExpectedDocument e(13944);
  std::vector<uint32_t> slots;
  for (uint32_t i = 0; i < 109; ++i) slots.push_back(13832 + i);
  e.Header(111, kData, kData + 1, 1, 13943, 1, slots);
  e.Data(0, 0, data.data(), data.size());
  e.Entry(kData, 0, "Root Entry", 5, kFree, kFree, 1, kEnd, 0);
  e.Entry(kData, 1, "Big", 2, kFree, kFree, kFree, 0, kData * 512);
  e.Table(kData + 1, {});
  std::map<uint32_t, uint32_t> fat;
  Chain(fat, 0, kData - 1);
  fat[kData] = kEnd;
  fat[kData + 1] = kEnd;
  for (uint32_t s = 13832; s <= 13942; ++s) fat[s] = kFatMark;
  fat[13943] = kDifMark;
  for (uint32_t i = 0; i < 111; ++i) e.Table(13832 + i, fat, i * 128);
  e.Table(13943, {});
  Put32(e.bytes, e.At(13943, 0), 13941);
  Put32(e.bytes, e.At(13943, 4), 13942);
  ExpectSame(bytes, e);
}

struct StreamCase {
  const char *what;
  size_t size;
};

// One stream of regular sectors: eight sectors per full staging buffer and
// the rest at the close, padded with zeros; the mini-stream is not touched.
class WriterLargeStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(WriterLargeStream, Layout) {
  const size_t size = GetParam().size;
  WrittenDocument doc;
  const std::vector<uint8_t> data = Pattern(size, 5);
  doc.AddStream(doc.root(), "Data", data, 333);
  const std::vector<uint8_t> bytes = doc.Finish();

  const uint32_t n = static_cast<uint32_t>((size + 511) / 512);
  ExpectedDocument e(n + 4);
  e.Header(1, n, n + 1, 1, kEnd, 0, {n + 2, n + 3});
  e.Data(0, 0, data.data(), data.size());
  e.Entry(n, 0, "Root Entry", 5, kFree, kFree, 1, kEnd, 0);
  e.Entry(n, 1, "Data", 2, kFree, kFree, kFree, 0, static_cast<uint32_t>(size));
  e.Table(n + 1, {});
  std::map<uint32_t, uint32_t> fat;
  Chain(fat, 0, n - 1);
  fat[n] = kEnd;
  fat[n + 1] = kEnd;
  FatWithSpare(e, n + 2, fat);
  ExpectSame(bytes, e);
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriterLargeStream,
                         ::testing::Values(StreamCase{"exactly4096", 4096}, StreamCase{"size5000", 5000},
                                           StreamCase{"size12288", 12288}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(WriterLayout, EmptyStreamMakesNoMiniStream) {
  WrittenDocument doc;
  doc.AddStream(doc.root(), "Nothing", {});
  const std::vector<uint8_t> bytes = doc.Finish();
  // 0 directory, 1 MiniFAT, 2 FAT, 3 spare. Both chains are empty: the
  // stream's and the root's (no mini-stream), written as end of chain.
  ExpectedDocument e(4);
  e.Header(1, 0, 1, 1, kEnd, 0, {2, 3});
  e.Entry(0, 0, "Root Entry", 5, kFree, kFree, 1, kEnd, 0);
  e.Entry(0, 1, "Nothing", 2, kFree, kFree, kFree, kEnd, 0);
  e.Table(1, {});
  FatWithSpare(e, 2, {{0, kEnd}, {1, kEnd}});
  ExpectSame(bytes, e);
}

TEST(WriterLayout, SmallStreamsShareTheMiniStream) {
  WrittenDocument doc;
  const std::vector<uint8_t> a = Pattern(100, 1), b = Pattern(200, 2);
  doc.AddStream(doc.root(), "A", a);
  doc.AddStream(doc.root(), "B", b);
  const std::vector<uint8_t> bytes = doc.Finish();
  // A takes mini sectors 0-1, B 2-5, all in sector 0.
  ExpectedDocument e(5);
  e.Header(1, 1, 2, 1, kEnd, 0, {3, 4});
  e.Data(0, 0, a.data(), a.size());
  e.Data(0, 128, b.data(), b.size());
  e.Entry(1, 0, "Root Entry", 5, kFree, kFree, 1, 0, 384);
  e.Entry(1, 1, "A", 2, kFree, 2, kFree, 0, 100);
  e.Entry(1, 2, "B", 2, kFree, kFree, kFree, 2, 200);
  std::map<uint32_t, uint32_t> mini;
  Chain(mini, 0, 1);
  Chain(mini, 2, 5);
  e.Table(2, mini);
  FatWithSpare(e, 3, {{0, kEnd}, {1, kEnd}, {2, kEnd}});
  ExpectSame(bytes, e);
}

TEST(WriterLayout, MiniStreamRunsIntoOtherData) {
  WrittenDocument doc;
  const std::vector<uint8_t> a = Pattern(100, 1), big = Pattern(4096, 2), c = Pattern(500, 3);
  doc.AddStream(doc.root(), "A", a);
  doc.AddStream(doc.root(), "Big", big);
  doc.AddStream(doc.root(), "C", c);
  const std::vector<uint8_t> bytes = doc.Finish();
  // 0 mini-stream (A, then six mini sectors of C), 1-8 Big, 9 the rest of
  // the mini-stream (two mini sectors of C), 10 directory, 11 MiniFAT,
  // 12 FAT, 13 spare.
  ExpectedDocument e(14);
  e.Header(1, 10, 11, 1, kEnd, 0, {12, 13});
  e.Data(0, 0, a.data(), a.size());
  e.Data(0, 128, c.data(), 384);
  e.Data(1, 0, big.data(), big.size());
  e.Data(9, 0, c.data() + 384, 116);
  e.Entry(10, 0, "Root Entry", 5, kFree, kFree, 1, 0, 640);
  e.Entry(10, 1, "A", 2, kFree, 2, kFree, 0, 100);
  e.Entry(10, 2, "Big", 2, 3, kFree, kFree, 1, 4096);
  e.Entry(10, 3, "C", 2, kFree, kFree, kFree, 2, 500);
  std::map<uint32_t, uint32_t> mini;
  Chain(mini, 0, 1);
  Chain(mini, 2, 9);
  e.Table(11, mini);
  std::map<uint32_t, uint32_t> fat;
  fat[0] = 9;
  Chain(fat, 1, 8);
  fat[9] = kEnd;
  fat[10] = kEnd;
  fat[11] = kEnd;
  FatWithSpare(e, 12, fat);
  ExpectSame(bytes, e);
}

TEST(WriterLayout, SubStorageEntry) {
  WrittenDocument doc;
  void *storage = orxCreateStorage(doc.stream(), doc.root(), "Sub");
  ASSERT_NE(storage, nullptr);
  doc.AddStream(storage, "x", Pattern(10));
  EXPECT_EQ(orxCloseStorage(storage), 0);
  const std::vector<uint8_t> bytes = doc.Finish();
  ExpectedDocument e(5);
  e.Header(1, 1, 2, 1, kEnd, 0, {3, 4});
  const std::vector<uint8_t> data = Pattern(10);
  e.Data(0, 0, data.data(), data.size());
  e.Entry(1, 0, "Root Entry", 5, kFree, kFree, 1, 0, 64);
  e.Entry(1, 1, "Sub", 1, kFree, kFree, 2, kFree, 0);
  e.Entry(1, 2, "x", 2, kFree, kFree, kFree, 0, 10);
  e.Table(2, {{0, kEnd}});
  FatWithSpare(e, 3, {{0, kEnd}, {1, kEnd}, {2, kEnd}});
  ExpectSame(bytes, e);
}

}  // namespace
}  // namespace writertest
