// ReadGROUP4Data as the import calls it: from a stream, polling and
// reporting to the host through the setup block.
#include <gtest/gtest.h>

#include <memory>

#include "harness.h"
#include "support/fake_host.h"

namespace {

// A stream procedure serving bytes that records the count of every read.
struct CountingSource {
  std::vector<uint8_t> data;
  size_t position = 0;
  std::vector<intptr_t> reads;
  std::vector<std::string> *events = nullptr;
  size_t failingRead = 0;  // this read (1 for the first) answers -1, once

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    CountingSource *self = reinterpret_cast<CountingSource *>(instance);
    if (operation == ORX_PROC_OPEN) return instance;
    if (operation != ORX_PROC_READ) return 0;
    self->reads.push_back(b);
    if (self->events) self->events->push_back("read");
    if (self->reads.size() == self->failingRead) return -1;
    if (self->position >= self->data.size() || b <= 0) return 0;
    *reinterpret_cast<uint8_t *>(a) = self->data[self->position++];
    return 1;
  }
};

struct Decoding {
  std::unique_ptr<FilterSetup> setup = std::make_unique<FilterSetup>();
  ibgp4_test::FakeHost host;
  CountingSource source;
  std::vector<int> strips;
  void *stream = nullptr;

  // The stream holds the address of source and the setup that of host.status, so the object has to
  // stay where it was built until the stream is closed.
  explicit Decoding(const std::string &bits) {
    setup->statusRecord = &host.status;
    source.data = harness::bits(bits, true);
    OrxSource descriptor{};
    descriptor.owner = reinterpret_cast<intptr_t>(&source);
    descriptor.proc = &CountingSource::Proc;
    stream = orxOpen("image", &descriptor, 0);
  }
  ~Decoding() { orxClose(stream); }

  static Decoding *&current() {
    static Decoding *run = nullptr;
    return run;
  }
  static int32_t writer(FilterSetup *, uint8_t *, CoordCell *, SmallCell *, int16_t, int32_t rows) {
    current()->strips.push_back(rows);
    return 0;
  }
  // Decodes into a strip of rowsPerStrip rows; `shortBy` bytes less are
  // declared as its size, and the bytes past the declared size must stay
  // untouched.
  int32_t decode(int width, int lines, int rowsPerStrip, int shortBy = 0) {
    const size_t size = static_cast<size_t>((width + 7) / 8 * rowsPerStrip - shortBy);
    std::vector<uint8_t> strip(size + static_cast<size_t>(shortBy), 0xA5);
    current() = this;
    const int32_t result = ReadGROUP4Data(setup.get(), 100, strip.data(), 1, 2048,
                                          static_cast<uint16_t>(width), static_cast<uint16_t>(lines),
                                          stream, rowsPerStrip, writer, nullptr, nullptr, -1,
                                          static_cast<int32_t>(size));
    current() = nullptr;
    for (size_t i = size; i < strip.size(); ++i) EXPECT_EQ(strip[i], 0xA5) << "written past the strip at " << i;
    return result;
  }
};

TEST(ReadGroup4Data, StopConfirmedAfterRowFiveOfTen) {
  Decoding run(std::string(10, '1'));
  int polls = 0;
  run.host.responder = [&](const ibgp4_test::StatusCall &call) {
    if (call.kind == 0) return ++polls == 5 ? 1 : 0;
    return call.kind == 2 && call.code == 61 ? 1 : 0;
  };
  EXPECT_EQ(run.decode(16, 10, 3), 61);
  // Rows 1 to 3 went out before the stop; rows 4 and 5 were decoded but their strip was not full,
  // so they are dropped.
  EXPECT_EQ(run.strips, (std::vector<int>{3}));
  ASSERT_EQ(run.host.calls.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(run.host.calls[i].kind, 0);
    // Progress is in percent over a span of 100: row 3 of 10 reports 30.
    EXPECT_EQ(run.host.calls[i].value1, 10 * (i + 1));
  }
  EXPECT_EQ(run.host.calls[5].kind, 2);
  EXPECT_EQ(run.host.calls[5].code, 61);
  // A confirmed stop is returned as 61 but leaves no error behind in the setup block.
  EXPECT_EQ(run.setup->errorCode, 0);
}

TEST(ReadGroup4Data, StopDeclinedGoesOn) {
  Decoding run(std::string(10, '1'));
  // The poll asks for a stop after every row and the question that follows is answered 0, so all
  // ten rows come out as 3 + 3 + 3 + 1.
  run.host.responder = [&](const ibgp4_test::StatusCall &call) { return call.kind == 0 ? 1 : 0; };
  EXPECT_EQ(run.decode(16, 10, 3), 0);
  EXPECT_EQ(run.strips, (std::vector<int>{3, 3, 3, 1}));
}

// The rows decoded before the damage reach the writer first; then the host
// hears 21 once, with the rows handed on, the lines declared and whether the
// data ran out as the first three words of the argument list.
TEST(ReadGroup4Data, CorruptDataIsReportedOnceAfterTheRowsBeforeIt) {
  Decoding run("11" "0000001");  // two rows, then the extension code
  size_t stripsBeforeReport = 0;
  run.host.responder = [&](const ibgp4_test::StatusCall &call) {
    if (call.kind == 3) stripsBeforeReport = run.strips.size();
    return 0;
  };
  EXPECT_EQ(run.decode(16, 10, 3), 21);
  const auto errors = run.host.OfKind(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 21);
  EXPECT_EQ(errors[0].level, 0);
  ASSERT_TRUE(errors[0].hasArguments);
  EXPECT_EQ(errors[0].arguments[0], 2);
  EXPECT_EQ(errors[0].arguments[1], 10);
  EXPECT_EQ(errors[0].arguments[2], 0) << "a code that does not decode";
  EXPECT_EQ(run.host.OfKind(0).size(), 2u);
  EXPECT_EQ(run.strips, std::vector<int>{2});
  EXPECT_EQ(stripsBeforeReport, 1u);

  // The same two rows and nothing after them: the data ends early.
  Decoding cut("11");
  cut.source.data = harness::bits("11");
  EXPECT_EQ(cut.decode(16, 10, 3), 21);
  const auto ended = cut.host.OfKind(3);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].arguments[0], 2);
  EXPECT_EQ(ended[0].arguments[2], 1) << "the data ran out";
  EXPECT_EQ(cut.strips, std::vector<int>{2});
}

TEST(ReadGroup4Data, AReadThatFailsEndsTheData) {
  // The second byte's read fails once; the procedure would serve the third
  // byte next. The data ends at the failure: nothing more is read, so no row
  // is decoded from the bytes after the lost one.
  Decoding run(std::string(40, '1'));
  run.source.failingRead = 2;
  EXPECT_EQ(run.decode(8, 40, 40), 21);
  EXPECT_EQ(run.source.reads.size(), 2u);
  const auto ended = run.host.OfKind(3);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_LT(ended[0].arguments[0], 40);
  EXPECT_EQ(ended[0].arguments[G4_REPORT_ENDED], G4_ENDED_UNREADABLE) << "not the end of the data";
}

TEST(ReadGroup4Data, AStripTooSmallForItsRowsIsRefusedBeforeAnyRead) {
  // Eight rows of two bytes declared in a strip of fifteen: -1, and neither
  // the data, the strip writer nor the host is touched.
  Decoding run(std::string(40, '1'));
  EXPECT_EQ(run.decode(16, 40, 8, 1), -1);
  EXPECT_TRUE(run.source.reads.empty());
  EXPECT_TRUE(run.strips.empty());
  EXPECT_TRUE(run.host.calls.empty());
}

TEST(ReadGroup4Data, TheHostsProcedureIsAskedForOneByteAtATime) {
  std::vector<std::string> events;
  Decoding run(std::string(40, '1'));
  run.source.events = &events;
  run.host.responder = [&](const ibgp4_test::StatusCall &) {
    events.push_back("poll");
    return 0;
  };
  EXPECT_EQ(run.decode(8, 40, 40), 0);
  ASSERT_FALSE(run.source.reads.empty());
  for (intptr_t count : run.source.reads) EXPECT_EQ(count, 1);
  // Four bytes before the first row, then one more byte every eight rows
  // until the data ends: the five bytes and the read that found the end.
  // Nothing is asked after the end.
  EXPECT_EQ(run.source.reads.size(), 4u + 2u);
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
            (std::vector<std::string>{"read", "read", "read", "read", "poll"}));

  // No lines: nothing is read and nobody is asked.
  Decoding none(std::string(8, '1'));
  EXPECT_EQ(none.decode(8, 0, 1), 0);
  EXPECT_TRUE(none.source.reads.empty());
  EXPECT_TRUE(none.host.calls.empty());
}

}  // namespace
