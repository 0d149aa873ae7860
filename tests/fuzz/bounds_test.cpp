// Resource bounds on hostile input: a huge image with almost no data fails
// fast and small; stream procedures that claim more bytes than asked, answer
// negative counts or fail every call never make a caller overrun its buffer,
// and each call ends with its documented result.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ibgp4/ibgp4.h>

#include "fuzz/bounds.h"
#include "fuzz/fuzz_support.h"

namespace {

// A CALS header of pixels per line by lines, then the data.
std::vector<uint8_t> calsFile(int width, int lines, const std::vector<uint8_t> &data) {
  std::string header(2048, ' ');
  auto record = [&](int n, const std::string &text) { header.replace(n * 128, text.size(), text); };
  record(6, "rtype: 1");
  record(7, "rorient: 000,270");
  char size[64];
  std::snprintf(size, sizeof size, "rpelcnt: %06d,%06d", width, lines);
  record(8, size);
  std::vector<uint8_t> file(header.begin(), header.end());
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

struct Reports {
  std::vector<int32_t> codes;
  static int32_t Proc(intptr_t data, int32_t kind, int32_t code, int32_t, int32_t, int32_t,
                      intptr_t *) {
    if (kind == STATUS_KIND_ERROR) reinterpret_cast<Reports *>(data)->codes.push_back(code);
    return 0;
  }
};

int32_t ignoreStrip(FilterSetup *, uint8_t *, CoordCell *, SmallCell *, int16_t, int32_t) {
  return 0;
}

// ReadGROUP4Data on an image of width by lines from the stream, with the
// strip buffer the image pass would give it (at most 32767 bytes).
int32_t decode(void *stream, uint16_t width, uint16_t lines, Reports *reports) {
  StatusRecord record = {};
  record.statusData = reinterpret_cast<intptr_t>(reports);
  record.statusProc = &Reports::Proc;
  void *handle = xCreateSetup();
  auto *setup = static_cast<FilterSetup *>(GlobalLock(handle));
  setup->statusRecord = &record;
  const int32_t rowBytes = (width + 7) / 8;
  const int32_t rows = 32767 / rowBytes;
  std::vector<uint8_t> strip(static_cast<size_t>(rows) * rowBytes, 0);
  CoordCell points[6] = {};
  SmallCell dims[2] = {};
  const int32_t result = ReadGROUP4Data(setup, 100, strip.data(), 1, 2048, width, lines, stream, rows,
                                        ignoreStrip, points, dims, -1, static_cast<int32_t>(strip.size()));
  GlobalUnlock(handle);
  xDestroySetup(handle);
  return result;
}

TEST(HugeImage, AlmostNoDataFailsWith21InBoundedMemory) {
  // Three all-white rows (V0 codes), then nothing: the rest reads as zero
  // bits, which match no code.
  const std::vector<uint8_t> data = {0xE0};
  const int status = bounds::boundedRun([&] {
    fuzz::MemoryStream stream(data);
    Reports reports;
    const int32_t result = decode(stream.get(), 32767, 32767, &reports);
    return result == 21 && reports.codes == std::vector<int32_t>{21} ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(HugeImage, ImportReportsTheDamageAndEndsInBoundedMemory) {
  // The whole import, through a driver that draws nothing: the decoder
  // reports 21 to the host once, and the import ends with it.
  const std::vector<uint8_t> file = calsFile(32767, 32767, {0xE0});
  const int status = bounds::boundedRun([&] {
    setenv("LD_LIBRARY_PATH", IBGP4_NULL_DRIVER_DIR, 1);
    setenv("PATH", "/nonexistent", 1);
    Reports reports;
    StatusRecord record = {};
    record.statusData = reinterpret_cast<intptr_t>(&reports);
    record.statusProc = &Reports::Proc;
    void *block = fuzz::FileBlock(file.data(), file.size());
    record.memoryBlock = block;
    InterpretStructure interpret = {};
    interpret.statusRecord = &record;
    interpret.setupHandle = xCreateSetup();
    const int32_t result = ImportFile(0, "", "", "", &interpret);
    xDestroySetup(interpret.setupHandle);
    GlobalFree(block);
    return result == 21 && reports.codes == std::vector<int32_t>{21} ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(HugeImage, FileInfoReportsTheSizeWithoutTouchingTheData) {
  const std::vector<uint8_t> file = calsFile(32767, 32767, {0x00});
  const int status = bounds::boundedRun([&] {
    void *block = fuzz::FileBlock(file.data(), file.size());
    FileInfoRecord record = {};
    record.declaredSize = sizeof record;
    const int32_t result = GetFileInfo("", &record, reinterpret_cast<intptr_t>(block), nullptr);
    GlobalFree(block);
    return result == 0 && record.item3 == 32767 && record.item4 == 32767 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

// ---- Misbehaving stream procedures ------------------------------------------

// A procedure stream over the bytes with the given quirk.
struct QuirkyStream {
  QuirkyStream(const std::vector<uint8_t> &bytes, fuzz::HostSource::Quirk quirk, uint8_t extra = 99)
      : source(bytes, quirk, extra) {
    OrxSource descriptor = {};
    descriptor.owner = source.Instance();
    descriptor.proc = &fuzz::HostSource::Proc;
    stream = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
  }
  ~QuirkyStream() { orxClose(stream); }
  fuzz::HostSource source;
  void *stream;
};

TEST(StreamProcedure, TypedReadsFailWhenTheCountIsNotWhatWasAsked) {
  // Five bytes: a read of more finds the end, which the negative quirk
  // answers with a negative count; a source that claims more than it
  // delivers fails even a read that the bytes would satisfy.
  const std::vector<uint8_t> five(5, 0x11), plenty(64, 0x11);
  const struct {
    fuzz::HostSource::Quirk quirk;
    const std::vector<uint8_t> *bytes;
  } cases[] = {
      {fuzz::HostSource::kPlain, &five},      {fuzz::HostSource::kNegative, &five},
      {fuzz::HostSource::kFailsAlways, &five}, {fuzz::HostSource::kClaimsMore, &five},
      {fuzz::HostSource::kClaimsMore, &plenty},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "quirk " << c.quirk << ", " << c.bytes->size() << " bytes");
    QuirkyStream s(*c.bytes, c.quirk);
    ASSERT_NE(s.stream, nullptr);
    // Exactly the room asked for: an overrun shows under the sanitizers.
    std::vector<int32_t> longs(3);
    std::vector<double> doubles(2);
    std::vector<uint8_t> record(8);
    EXPECT_EQ(orxReadLong(s.stream, longs.data(), 3), 0);
    EXPECT_EQ(orxReadDouble(s.stream, doubles.data(), 2), 0);
    EXPECT_LE(orxReadStruct(s.stream, "1L2S", record.data(), 1), 0);
  }
}

TEST(StreamProcedure, EndOfDataAsNegativeCountsOrFailuresEndsLines) {
  const std::string text = "first\nsecond";
  const std::vector<uint8_t> bytes(text.begin(), text.end());
  struct Case {
    fuzz::HostSource::Quirk quirk;
    std::vector<int32_t> results;  // of successive orxReadLine calls
  } cases[] = {
      {fuzz::HostSource::kClaimsMore, {5, -1}},
      {fuzz::HostSource::kNegative, {5, -1}},
      {fuzz::HostSource::kFailsAlways, {-1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "quirk " << c.quirk);
    QuirkyStream s(bytes, c.quirk);
    std::vector<char> line(8);
    for (int32_t expected : c.results) EXPECT_EQ(orxReadLine(s.stream, line.data(), 8), expected);
  }
}

TEST(StreamProcedure, HeaderAndFileInfoFromAFailingSource) {
  const std::vector<uint8_t> file = calsFile(640, 480, {0x00});
  struct Case {
    fuzz::HostSource::Quirk quirk;
    int32_t result;
  } cases[] = {
      {fuzz::HostSource::kPlain, 0},
      {fuzz::HostSource::kClaimsMore, 0},
      {fuzz::HostSource::kNegative, 0},
      {fuzz::HostSource::kFailsAlways, 17922},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "quirk " << c.quirk);
    fuzz::HostSource source(file, c.quirk, 99);
    FileInfoRecord record = {};
    record.declaredSize = sizeof record;
    EXPECT_EQ(GetFileInfo("host", &record, source.Instance(), &fuzz::HostSource::Proc), c.result);
    if (c.result == 0) {
      EXPECT_EQ(record.item3, 640);
      EXPECT_EQ(record.item4, 480);
    }
  }
}

TEST(StreamProcedure, DecoderTakesOnlyWholeSingleBytes) {
  // Ten all-white rows of 64 pixels as V0 codes, and the same cut short
  // after eight rows.
  const std::vector<uint8_t> whole = {0xFF, 0xC0}, cut = {0xFF};
  const struct {
    fuzz::HostSource::Quirk quirk;
    const std::vector<uint8_t> *data;
    int32_t result;
  } cases[] = {
      {fuzz::HostSource::kPlain, &whole, 0},        {fuzz::HostSource::kNegative, &whole, 0},
      {fuzz::HostSource::kClaimsMore, &whole, 21},  {fuzz::HostSource::kFailsAlways, &whole, 21},
      {fuzz::HostSource::kPlain, &cut, 21},         {fuzz::HostSource::kNegative, &cut, 21},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "quirk " << c.quirk << ", " << c.data->size() << " bytes");
    QuirkyStream s(*c.data, c.quirk);
    Reports reports;
    EXPECT_EQ(decode(s.stream, 64, 10, &reports), c.result);
    EXPECT_EQ(reports.codes, c.result ? std::vector<int32_t>{21} : std::vector<int32_t>{});
  }
}

}  // namespace
