// Every CALS file of the corpus decodes to exactly the bitmap it was made
// from, through each kind of stream; damaged copies of them decode exactly
// as the step-by-step decoder does.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>

#include "fixtures.h"
#include "harness.h"
#include "support/fake_host.h"

namespace {

// Runs the corpus through the real streams and the decoder, gathering the strips it hands out into
// one bitmap to compare with the expected one. The strip callback reaches its collector through a
// global pointer, which is set just around the decoding call, so only one decode can run at a
// time. Intact files are read from disk, from memory and through a stream procedure. Damaged
// copies have no known bitmap, so there the step-by-step decoder supplies the answer.
struct Collected {
  int rowBytes = 0;
  std::vector<uint8_t> rows;
  std::vector<int> stripRows;
};
Collected *collecting = nullptr;

int32_t collect(FilterSetup *, uint8_t *strip, CoordCell *, SmallCell *, int16_t, int32_t rows) {
  // Rows arrive packed at rowBytes each, without the 4-byte rounding used to size the strip, so
  // they can be joined directly.
  collecting->rows.insert(collecting->rows.end(), strip, strip + static_cast<long>(rows) * collecting->rowBytes);
  collecting->stripRows.push_back(rows);
  return 0;
}

struct Decoded {
  int32_t result;
  int32_t position;  // stream position afterwards
  Collected collected;
};

// Decodes the image data of an open stream the way the image pass sizes it.
Decoded decodeStream(void *stream, int width, int height) {
  auto setup = std::make_unique<FilterSetup>();
  Decoded out{};
  out.collected.rowBytes = (width + 7) / 8;
  // For 1728 x 2200, a row is 216 bytes and already a multiple of 4. The cap of 32767 then allows
  // 151 rows to a strip. A 40 x 20 image needs only 8 * 20 = 160 bytes and fits in one. The width
  // must be at least 1, since the spacing is a divisor.
  const int spacing = (out.collected.rowBytes + 3) / 4 * 4;
  const int size = std::min(spacing * height, 32767);
  const int rowsPerStrip = size / spacing;
  std::vector<uint8_t> strip(static_cast<size_t>(size), 0);
  // The coded data starts after the header's 16 records of 128 bytes, 2048 in all.
  EXPECT_EQ(orxSeek(stream, 2048, 0), 2048);
  collecting = &out.collected;
  out.result = ReadGROUP4Data(setup.get(), 100, strip.data(), 1, 2048, static_cast<uint16_t>(width),
                              static_cast<uint16_t>(height), stream, rowsPerStrip, collect, nullptr,
                              nullptr, -1, size);
  collecting = nullptr;
  // Moving by 0 from the current place returns the position without changing it. This has to
  // happen while the caller still holds the stream open.
  out.position = orxSeek(stream, 0, 1);
  EXPECT_EQ(setup->percentDone, 100);
  return out;
}

void headerSize(const std::vector<uint8_t> &file, int *width, int *height) {
  // Record 8 holds the pixel counts. The %d conversions read zero-padded numbers as decimal, so
  // 000640 gives 640. If they fail, this helper alone returns, and the caller's size comparison
  // ends the test.
  const std::string record(file.begin() + 8 * 128, file.begin() + 9 * 128);
  ASSERT_EQ(std::sscanf(record.c_str(), "rpelcnt: %d,%d", width, height), 2) << record;
}

class Corpus : public ::testing::Test {
 protected:
  // The corpus is loaded once and shared by the tests of this suite, which must leave it
  // unchanged. The damage test works on copies for that reason.
  static void SetUpTestSuite() { corpus = new std::vector<fixtures::Fixture>(fixtures::all()); }
  static void TearDownTestSuite() { delete corpus; }
  static std::vector<fixtures::Fixture> *corpus;
};
std::vector<fixtures::Fixture> *Corpus::corpus = nullptr;

TEST_F(Corpus, HoldsBothEncodingsOfEverySource) {
  ASSERT_GE(corpus->size(), 30u);
  int im = 0, gs = 0;
  for (const auto &f : *corpus) {
    im += f.name.find(".im.") != std::string::npos;
    gs += f.name.find(".gs.") != std::string::npos;
  }
  // Only the totals are compared, so this shows equal numbers of the two kinds but does not match
  // them name by name.
  EXPECT_EQ(im, gs);
}

TEST_F(Corpus, EveryFileDecodesToItsBitmapThroughEveryKindOfStream) {
  for (const auto &f : *corpus) {
    SCOPED_TRACE(f.name);
    int width = 0, height = 0;
    headerSize(f.file, &width, &height);
    ASSERT_EQ(width, f.expected.width);
    ASSERT_EQ(height, f.expected.height);

    // A named file: the data crosses many 12,288-byte windows.
    void *file = orxOpen(f.path.c_str(), nullptr, 0);
    ASSERT_NE(file, nullptr);
    const Decoded fromFile = decodeStream(file, width, height);
    orxClose(file);
    EXPECT_EQ(fromFile.result, 0);
    ASSERT_EQ(fromFile.collected.rows.size(), f.expected.rows.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole bitmaps.
    EXPECT_TRUE(fromFile.collected.rows == f.expected.rows);

    // A memory block.
    void *block = ibgp4_test::MakeFileBlock(std::string(f.file.begin(), f.file.end()));
    void *data = GlobalLock(block);
    OrxSource memory{};
    // The owner is the address of the data variable, not the block's own address, so that variable
    // has to outlive the stream.
    memory.owner = reinterpret_cast<intptr_t>(&data);
    memory.blockSize = static_cast<intptr_t>(GlobalSize(block));
    void *inMemory = orxOpen(nullptr, &memory, 0);
    ASSERT_NE(inMemory, nullptr);
    const Decoded fromMemory = decodeStream(inMemory, width, height);
    // The stream is closed before the block it reads from is freed.
    orxClose(inMemory);
    GlobalFree(block);
    EXPECT_EQ(fromMemory.result, 0);
    EXPECT_TRUE(fromMemory.collected.rows == f.expected.rows);
    EXPECT_EQ(fromMemory.collected.stripRows, fromFile.collected.stripRows);

    // The host's stream procedure: it is asked for one byte at a time and
    // ends at the same place as the file stream.
    ibgp4_test::FakeSource source(std::string(f.file.begin(), f.file.end()));
    OrxSource procedure{};
    procedure.owner = source.Instance();
    procedure.proc = &ibgp4_test::FakeSource::Proc;
    void *served = orxOpen(f.name.c_str(), &procedure, 0);
    ASSERT_NE(served, nullptr);
    const Decoded fromProcedure = decodeStream(served, width, height);
    orxClose(served);
    EXPECT_EQ(fromProcedure.result, 0);
    EXPECT_TRUE(fromProcedure.collected.rows == f.expected.rows);
    EXPECT_EQ(fromProcedure.position, fromFile.position);

    // Exactly as the step-by-step decoder, down to the bytes it asked for.
    const std::vector<uint8_t> coded(f.file.begin() + 2048, f.file.end());
    // These strips are sized differently from the ones in decodeStream, so they are compared only
    // between the two decoders.
    harness::Options options;
    options.rowsPerStrip = 64;
    options.chunk = 4096;
    const auto fast = harness::fast(coded, width, height, options);
    const auto slow = harness::slow(coded, width, height, options);
    EXPECT_EQ(fast.result, slow.result);
    EXPECT_EQ(fast.reads, slow.reads);
    // The read count covers bytes asked for and may run past the end of the data, where the file
    // position cannot follow, hence the minimum.
    EXPECT_EQ(fromFile.position, 2048 + std::min<long>(slow.reads, static_cast<long>(coded.size())));
    ASSERT_EQ(fast.strips.size(), slow.strips.size());
    for (size_t i = 0; i < fast.strips.size(); ++i) ASSERT_TRUE(fast.strips[i].bytes == slow.strips[i].bytes);
  }
}

TEST_F(Corpus, DamagedCopiesDecodeExactlyAsTheStepByStepDecoder) {
  std::mt19937 random(99);
  int tried = 0;
  for (const auto &f : *corpus) {
    if (f.expected.width * static_cast<long>(f.expected.height) > 4'000'000) continue;
    const int copies = f.expected.width * static_cast<long>(f.expected.height) > 500'000 ? 6 : 40;
    const std::vector<uint8_t> coded(f.file.begin() + 2048, f.file.end());
    for (int copy = 0; copy < copies; ++copy) {
      SCOPED_TRACE(f.name + " copy " + std::to_string(copy));
      std::vector<uint8_t> damaged = coded;
      switch (copy % 3) {
        case 0:  // truncated
          damaged.resize(random() % (damaged.size() + 1));
          break;
        case 1:  // a few bits flipped
          for (int i = 0; i < 3; ++i) damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        default: {  // garbage from some point on
          for (size_t i = random() % damaged.size(); i < damaged.size(); ++i) damaged[i] = static_cast<uint8_t>(random());
        }
      }
      harness::Options options;
      options.rowsPerStrip = 1 + static_cast<int>(random() % 50);
      options.chunk = 1 + random() % 300;
      const auto fast = harness::fast(damaged, f.expected.width, f.expected.height, options);
      const auto slow = harness::slow(damaged, f.expected.width, f.expected.height, options);
      ASSERT_EQ(fast.result, slow.result);
      ASSERT_EQ(fast.reports, slow.reports);
      ASSERT_EQ(fast.words, slow.words);
      ASSERT_EQ(fast.reads, slow.reads);
      ASSERT_EQ(fast.progress, slow.progress);
      ASSERT_EQ(fast.strips.size(), slow.strips.size());
      for (size_t i = 0; i < fast.strips.size(); ++i) ASSERT_TRUE(fast.strips[i].bytes == slow.strips[i].bytes);
      ++tried;
    }
  }
  EXPECT_GT(tried, 300);
}

}  // namespace
