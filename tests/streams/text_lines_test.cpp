#include <gtest/gtest.h>

#include <string>

#include "streams/memory_streams.h"

namespace {

using formats_test::Bytes;
using formats_test::MemoryStream;
using formats_test::RecordingStream;
using formats_test::TempFile;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// One call of orxReadLine: its result and the buffer's bytes.
struct LineRead {
  int32_t result;
  std::string buffer;  // the whole buffer, terminators included
};

TEST(ReadLine, EveryEndingEndsALine) {
  const struct {
    std::string data;
    int32_t max;
    std::vector<LineRead> reads;
  } cases[] = {
      {"ab\r\ncd\n", 8, {{2, std::string("ab\0", 3)}, {2, std::string("cd\0", 3)}, {-1, std::string("\0", 1)}}},
      // The byte after a lone CR is not lost.
      {"ab\rcd\n", 8, {{2, std::string("ab\0", 3)}, {2, std::string("cd\0", 3)}}},
      {"ab\r\rcd", 8, {{2, std::string("ab\0", 3)}, {0, std::string("\0", 1)}, {-1, std::string("cd\0", 3)}}},
      // A last line without an ending, and one whose CR is the last byte.
      {"abc", 8, {{-1, std::string("abc\0", 4)}}},
      {"ab\r", 8, {{-1, std::string("ab\0", 3)}}},
      {"\nx\n", 8, {{0, std::string("\0", 1)}, {1, std::string("x\0", 2)}}},
      {"", 8, {{-1, std::string("\0", 1)}}},
      // A line longer than the buffer comes in pieces of max bytes, unterminated.
      {"abcdef\n", 3, {{3, "abc"}, {3, "def"}, {0, std::string("\0", 1)}}},
      {"abcd\n", 4, {{4, "abcd"}, {0, std::string("\0", 1)}}},
      {"abc\n", 4, {{3, std::string("abc\0", 4)}, {-1, std::string("\0", 1)}}},
      // Bytes of any value other than CR and LF are line text.
      {std::string("a\0\xff\x0b\n", 5), 8, {{4, std::string("a\0\xff\x0b\0", 5)}}},
  };
  for (const auto &c : cases) {
    MemoryStream stream(text(c.data));
    for (size_t i = 0; i < c.reads.size(); ++i) {
      std::string buffer(16, '#');
      const int32_t result = orxReadLine(stream.handle(), buffer.data(), c.max);
      const LineRead &expected = c.reads[i];
      EXPECT_EQ(result, expected.result) << "data " << testing::PrintToString(c.data) << " read " << i;
      EXPECT_EQ(buffer.substr(0, expected.buffer.size()), expected.buffer)
          << "data " << testing::PrintToString(c.data) << " read " << i;
      // Nothing is stored beyond the buffer's max bytes.
      EXPECT_EQ(buffer.substr(c.max), std::string(16 - c.max, '#'));
    }
  }
}

TEST(ReadLine, LoneCrAtTheEndOfAFileWindow) {
  // The CR is the window's last byte: the byte after it comes from the next
  // window, and stepping back over it must not lose it.
  const size_t window = ORX_BUFFER_SIZE;
  const std::string first(window - 1, 'a');
  TempFile file(text(first + "\rbc\r\n" + "d"));
  void *stream = orxOpen(file.path(), nullptr, ORX_MODE_READ);
  ASSERT_NE(stream, nullptr);
  std::string buffer(window + 8, '#');
  EXPECT_EQ(orxReadLine(stream, buffer.data(), static_cast<int32_t>(buffer.size())),
            static_cast<int32_t>(window - 1));
  EXPECT_EQ(buffer.substr(0, window), first + std::string(1, '\0'));
  EXPECT_EQ(orxSeek(stream, 0, 1), static_cast<int32_t>(window));
  EXPECT_EQ(orxReadLine(stream, buffer.data(), 8), 2);
  EXPECT_EQ(buffer.substr(0, 3), std::string("bc\0", 3));
  EXPECT_EQ(orxReadLine(stream, buffer.data(), 8), -1);
  EXPECT_EQ(buffer.substr(0, 2), std::string("d\0", 2));
  EXPECT_EQ(orxClose(stream), 0);
}

TEST(ReadLine, MaxZeroReadsNothing) {
  MemoryStream stream(text("ab\n"));
  char buffer[2] = {'#', '#'};
  EXPECT_EQ(orxReadLine(stream.handle(), buffer, 0), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(stream.position(), 0);
  EXPECT_EQ(orxReadLine(nullptr, buffer, 2), -1);
  // No buffer is read as no room: nothing is taken from the stream.
  EXPECT_EQ(orxReadLine(stream.handle(), nullptr, 2), 0);
  EXPECT_EQ(stream.position(), 0);
}

TEST(WriteLine, EndingFollowsTheLineFormat) {
  const struct { uint16_t format; std::string expected; } cases[] = {
      {0, "ab\r\n"}, {1, "ab\r"}, {2, "ab\n"}, {7, "ab\r\n"}, {0xFFFF, "ab\r\n"}, {0x0102, "ab\r\n"},
  };
  for (const auto &c : cases) {
    MemoryStream stream({}, MemoryStream::kWrite);
    EXPECT_EQ(orxSetLineFormat(stream.handle(), c.format), 0);
    EXPECT_EQ(orxWriteLine(stream.handle(), "abc", 2), 2);
    EXPECT_EQ(stream.contents(), text(c.expected)) << "format " << c.format;
  }
  // A new memory stream writes LF; zero bytes in the text are written too.
  MemoryStream fresh({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWriteLine(fresh.handle(), "a\0b", 3), 3);
  EXPECT_EQ(fresh.contents(), text(std::string("a\0b\n", 4)));
}

TEST(WriteLine, AFailedEndingIsTheResult) {
  // A procedure stream starts with CR LF.
  RecordingStream crFails(1, 0);
  EXPECT_EQ(orxWriteLine(crFails.handle(), "xy", 2), 0);
  EXPECT_EQ(crFails.writeSizes().size(), 2u);  // no LF after the refused CR

  RecordingStream lfFails(2, -1);
  EXPECT_EQ(orxWriteLine(lfFails.handle(), "xy", 2), -1);
  EXPECT_EQ(lfFails.written(), text("xy\r"));

  // A text that is not written, with its ending written, gives the text's result.
  MemoryStream stream({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWriteLine(stream.handle(), "xy", -1), 0);
  EXPECT_EQ(stream.contents(), text("\n"));
  EXPECT_EQ(orxWriteLine(nullptr, "xy", 2), 0);
}

TEST(GetLineFormat, DetectsTheFirstEndingAndRewinds) {
  const struct { std::string data; int32_t skip; int32_t expected; } cases[] = {
      {"x\r\ny", 0, 0}, {"x\ry", 0, 1}, {"x\n", 0, 2}, {"xyz", 0, -1}, {"", 0, -1},
      {"x\r", 0, 1}, {"\r\n\n", 0, 0},
      // From the middle: only the bytes after the position count.
      {"a\r\nb\nc", 3, 2}, {"a\nb\rc", 2, 1}, {"a\nbc", 2, -1},
  };
  for (const auto &c : cases) {
    MemoryStream stream(text(c.data));
    if (c.skip) orxSeek(stream.handle(), c.skip, 0);
    EXPECT_EQ(orxGetLineFormat(stream.handle()), c.expected) << testing::PrintToString(c.data);
    EXPECT_EQ(stream.position(), 0) << testing::PrintToString(c.data);
  }
  // Detection does not change the stream's own setting.
  MemoryStream stream({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWrite(stream.handle(), "x\r\n", 3), 3);
  EXPECT_EQ(orxSeek(stream.handle(), 0, 0), 0);
  EXPECT_EQ(orxGetLineFormat(stream.handle()), 0);
  EXPECT_EQ(orxSeek(stream.handle(), 0, 2), 3);
  EXPECT_EQ(orxWriteLine(stream.handle(), "y", 1), 1);
  EXPECT_EQ(stream.contents(), text("x\r\ny\n"));
}

}  // namespace
