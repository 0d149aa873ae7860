// The table of procedures kept beside each control block: chosen once at
// open for each kind of stream, a caller's copy of the bare OrxStream record
// that carries no table, and the window lent to a reader of single bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <ibgp4/platform.h>
#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "storage/cfb_builder.h"
#include "streams/helpers.h"
#include "streams/memory_streams.h"
#include "streams/procedures.h"
#include "streams/window_loan.h"

namespace {

using formats_test::Bytes;
using formats_test::MemoryStream;
using streamtest::TempDir;
namespace s = orxio;

intptr_t EchoProc(intptr_t instance, int32_t operation, intptr_t, intptr_t b) {
  if (operation == ORX_PROC_OPEN) return 7;
  return operation == ORX_PROC_READ ? b + 1000 * instance : -1;
}

// A copy of a stream's OrxStream record in a block of the record's size, as
// a caller that copies control blocks would make it.
void *RecordCopy(void *stream) {
  void *copy = GlobalAlloc(GMEM_ORX, sizeof(OrxStream));
  std::memcpy(GlobalLock(copy), GlobalLock(stream), sizeof(OrxStream));
  return copy;
}

TEST(ControlBlock, EachKindOfStreamGetsItsTableAtOpen) {
  TempDir dir;
  const std::string path = dir.write("f", streamtest::NonZeroPattern(10));
  void *named = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  FILE *file = std::fopen(path.c_str(), "rb");
  OrxSource wrap{};
  wrap.file = file;
  void *borrowed = orxOpen(nullptr, &wrap, ORX_MODE_BORROW);
  MemoryStream memory(Bytes{1, 2, 3});
  OrxSource host{};
  host.proc = EchoProc;
  void *procedure = orxOpen(nullptr, &host, ORX_MODE_READ);
  ASSERT_TRUE(named && borrowed && memory.handle() && procedure);

  EXPECT_EQ(s::proceduresOf(named), &s::kNamedFile);
  EXPECT_EQ(s::proceduresOf(borrowed), &s::kCallerFile);
  EXPECT_EQ(s::proceduresOf(memory.handle()), &s::kMemoryBlock);
  EXPECT_EQ(s::proceduresOf(procedure), &s::kHostProcedure);
  for (void *stream : {named, borrowed, memory.handle(), procedure}) {
    EXPECT_EQ(s::sourceOf(stream), s::proceduresOf(stream)) << "a stream orxOpen made is its own source";
    // The public record keeps its layout; the table lies behind it.
    EXPECT_EQ(GlobalSize(stream), sizeof(s::ControlBlock));
  }
  orxClose(procedure);
  orxClose(borrowed);
  std::fclose(file);

  // A storage reads its entry and reaches the file through the stream's
  // table; the stream handle of an entry is a procedure stream.
  cfbtest::Builder b;
  b.Stream(0, "data", cfbtest::Pattern(100));
  const std::vector<uint8_t> bytes = b.Build();
  FILE *document = std::fopen(dir.file("doc").c_str(), "wb");
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), document), bytes.size());
  std::fclose(document);
  void *docFile = orxOpen(dir.file("doc").c_str(), nullptr, ORX_MODE_READ);
  void *root = orxOpenStorage(docFile, "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(s::proceduresOf(root), &s::kDocumentEntry);
  EXPECT_EQ(s::sourceOf(root), &s::kNamedFile);
  void *data = orxOpenStream(root, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(s::proceduresOf(data), &s::kHostProcedure);
  orxCloseStream(data);
  orxCloseStorage(root);
  orxClose(docFile);
  orxClose(named);
}

TEST(ControlBlock, ACopyOfTheBareRecordWorksAsItsFieldsSay) {
  MemoryStream memory(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
  ASSERT_NE(memory.handle(), nullptr);
  void *copy = RecordCopy(memory.handle());
  char got[6] = {};
  EXPECT_EQ(orxRead(copy, got, 5), 5);
  EXPECT_STREQ(got, "hello");
  EXPECT_EQ(orxSeek(copy, 0, SEEK_END), 11) << "a memory stream: fillPos is -1";
  EXPECT_EQ(orxSeek(memory.handle(), 0, SEEK_CUR), 0) << "the original keeps its own position";
  // docMode set: reads and seeks go to the document layer, which finds no
  // entry in the record (size 0).
  static_cast<OrxStream *>(GlobalLock(copy))->docMode = 1;
  EXPECT_EQ(orxSeek(copy, 0, SEEK_SET), 0);
  EXPECT_EQ(orxRead(copy, got, 5), 0);
  GlobalFree(copy);

  OrxSource host{};
  host.proc = EchoProc;
  void *procedure = orxOpen(nullptr, &host, ORX_MODE_READ);
  void *procedureCopy = RecordCopy(procedure);
  EXPECT_EQ(orxRead(procedureCopy, got, 3), 7003) << "the procedure, with the instance its open gave";
  GlobalFree(procedureCopy);
  orxClose(procedure);
}

TEST(WindowLoan, LendsTheUnreadBytesOfFileAndMemoryStreamsOnly) {
  MemoryStream memory(Bytes{'a', 'b', 'c', 'd', 'e', 'f'});
  char got[2] = {};
  ASSERT_EQ(orxRead(memory.handle(), got, 2), 2);
  const uint8_t *next = nullptr;
  const uint8_t *end = nullptr;
  ASSERT_TRUE(BorrowWindow(memory.handle(), &next, &end));
  ASSERT_EQ(end - next, 4);
  EXPECT_EQ(*next, 'c');
  ReturnWindow(memory.handle(), next + 3);
  EXPECT_EQ(orxSeek(memory.handle(), 0, SEEK_CUR), 5) << "the bytes taken count as read";
  ASSERT_EQ(orxRead(memory.handle(), got, 1), 1);
  EXPECT_EQ(got[0], 'f');
  EXPECT_FALSE(BorrowWindow(memory.handle(), &next, &end)) << "nothing waits in the window";
  EXPECT_EQ(next, nullptr);

  TempDir dir;
  const std::string path = dir.write("f", streamtest::NonZeroPattern(20000));
  void *file = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  EXPECT_FALSE(BorrowWindow(file, &next, &end)) << "the window is loaded by the first read";
  ASSERT_EQ(orxRead(file, got, 1), 1);
  ASSERT_TRUE(BorrowWindow(file, &next, &end));
  EXPECT_EQ(end - next, ORX_BUFFER_SIZE - 1);
  EXPECT_EQ(*next, streamtest::NonZeroPattern(20000)[1]);
  ReturnWindow(file, end);
  EXPECT_EQ(orxSeek(file, 0, SEEK_CUR), ORX_BUFFER_SIZE);
  orxClose(file);

  OrxSource host{};
  host.proc = EchoProc;
  void *procedure = orxOpen(nullptr, &host, ORX_MODE_READ);
  EXPECT_FALSE(BorrowWindow(procedure, &next, &end));
  EXPECT_FALSE(BorrowWindow(nullptr, &next, &end));
  orxClose(procedure);
}

}  // namespace
