// Opening, closing and copying: named files and their modes, the exists and
// delete modes, standard input and output, a caller's FILE *, procedure
// sources, and the results for handles and sources that name nothing.
#include <fcntl.h>
#include <sys/socket.h>

#include <csignal>

#include "helpers.h"
#include "support/child_exit.h"

using namespace streamtest;

namespace {

TEST(OrxOpen, NamedFileModesPickTheirModeStrings) {
  struct Case {
    int32_t mode;
    bool keepsContents;  // "r" or "r+"
    bool writable;       // the close writes the window back successfully
  } cases[] = {
      {ORX_MODE_READ, true, false},
      {ORX_MODE_WRITE, false, true},
      {ORX_MODE_UPDATE, true, true},
      {ORX_MODE_WRITE | ORX_MODE_UPDATE, true, true},
      {ORX_MODE_CREATE, false, true},
      {ORX_MODE_CREATE | ORX_MODE_UPDATE, false, true},
      {0x4, true, false},  // no write bit: read only
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.write("f", {'a', 'b', 'c', 'd'});
    void *s = orxOpen(path.c_str(), nullptr, c.mode);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(orxSeek(s, 0, 2), c.keepsContents ? 4 : 0);
    EXPECT_EQ(orxSeek(s, 0, 0), 0);
    EXPECT_EQ(orxWrite(s, "XY", 2), 2);
    EXPECT_EQ(orxClose(s), c.writable ? 0 : -1);
    const std::vector<unsigned char> expected =
        !c.writable ? std::vector<unsigned char>{'a', 'b', 'c', 'd'}
        : c.keepsContents ? std::vector<unsigned char>{'X', 'Y', 'c', 'd'}
                          : std::vector<unsigned char>{'X', 'Y'};
    EXPECT_EQ(contents(path), expected);
  }
}

// A file that is made or emptied and is empty already (as a tool's
// temporary file is) is opened as it stands and takes the writes; a FIFO
// opened so takes them too, in order.
TEST(OrxOpen, WritingModesOnAnEmptyFileOrAFifo) {
  TempDir dir;
  for (int32_t mode : {ORX_MODE_WRITE, ORX_MODE_CREATE | ORX_MODE_WRITE}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.write("empty", {});
    void *s = orxOpen(path.c_str(), nullptr, mode);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(orxWrite(s, "XY", 2), 2);
    EXPECT_EQ(orxSeek(s, 0, 2), 2);
    EXPECT_EQ(orxClose(s), 0);
    EXPECT_EQ(contents(path), (std::vector<unsigned char>{'X', 'Y'}));
  }
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  void *s = orxOpen(fifo.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orxWrite(s, "fifo", 4), 4);
  EXPECT_EQ(orxClose(s), 0);
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 4);
  EXPECT_STREQ(got, "fifo");
  close(reader);
}

TEST(OrxOpen, MissingFilesDoNotOpenForReadingOrUpdate) {
  TempDir dir;
  const std::string path = dir.file("missing");
  EXPECT_EQ(orxOpen(path.c_str(), nullptr, ORX_MODE_READ), nullptr);
  EXPECT_EQ(orxOpen(path.c_str(), nullptr, ORX_MODE_UPDATE), nullptr);
  EXPECT_EQ(fileSize(path), -1);
  void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_WRITE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orxClose(s), 0);
  EXPECT_EQ(fileSize(path), 0);
}

TEST(OrxOpen, ExistsAndDeleteModesMakeNoStream) {
  TempDir dir;
  const std::string path = dir.write("here", {1, 2, 3});
  const std::string missing = dir.file("gone");
  auto value = [](void *v) { return reinterpret_cast<intptr_t>(v); };
  EXPECT_EQ(value(orxOpen(missing.c_str(), nullptr, ORX_MODE_EXISTS)), -1);
  const intptr_t found = value(orxOpen(path.c_str(), nullptr, ORX_MODE_EXISTS));
  EXPECT_NE(found, 0);
  EXPECT_NE(found, -1);
  EXPECT_EQ(value(orxOpen(nullptr, nullptr, ORX_MODE_EXISTS)), -1);
  EXPECT_EQ(value(orxOpen(path.c_str(), nullptr, ORX_MODE_DELETE)), 1);
  EXPECT_EQ(fileSize(path), -1);
  EXPECT_EQ(value(orxOpen(path.c_str(), nullptr, ORX_MODE_DELETE)), 0);
  EXPECT_EQ(value(orxOpen(nullptr, nullptr, ORX_MODE_DELETE)), 0);
}

TEST(OrxOpen, BlocksStartWithTheirDocumentedFields) {
  TempDir dir;
  const std::string path = dir.write("f", NonZeroPattern(100));
  void *named = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  ASSERT_NE(named, nullptr);
  FILE *file = std::fopen(path.c_str(), "rb");
  void *borrowed = wrap(file);
  ASSERT_NE(borrowed, nullptr);

  for (void *s : {named, borrowed}) {
    const OrxStream *b = block(s);
    EXPECT_NE(b->file, nullptr);
    ASSERT_NE(b->buffer, nullptr);
    EXPECT_EQ(GlobalSize(b->buffer), 12288u);
    EXPECT_EQ(b->bufferPos, 0);
    EXPECT_EQ(b->bufferEnd, -1);
    EXPECT_EQ(b->bufferLast, 12287);
    EXPECT_EQ(b->bufferStart, 0);
    EXPECT_EQ(b->fillPos, 0);
    EXPECT_EQ(b->size, 100);
    EXPECT_EQ(b->errorState, 0);
    EXPECT_EQ(b->lineFormat, 2);
    EXPECT_EQ(b->intFormat, 0);
    EXPECT_EQ(b->floatFormat, 0);
    EXPECT_EQ(b->proc, nullptr);
    // The storage fields are zero, except ownBuffer for a named stream.
    EXPECT_EQ(b->header, nullptr);
    EXPECT_EQ(b->docPosition, 0u);
    EXPECT_EQ(b->docMode, 0u);
    EXPECT_EQ(b->fatCell, nullptr);
    EXPECT_EQ(b->fileStream, nullptr);
    EXPECT_EQ(b->stagingCell, nullptr);
  }
  EXPECT_EQ(block(named)->ownBuffer, 1u);
  EXPECT_EQ(block(named)->borrowed, 0u);
  EXPECT_EQ(block(named)->mode, 0);
  EXPECT_EQ(block(borrowed)->ownBuffer, 0u);
  EXPECT_EQ(block(borrowed)->borrowed, 1u);
  EXPECT_EQ(block(borrowed)->mode, -1);
  EXPECT_EQ(orxClose(named), 0);
  EXPECT_EQ(orxClose(borrowed), 0);
  std::fclose(file);
}

TEST(OrxOpen, BorrowedFileStartsAtZeroAndStaysOpen) {
  TempDir dir;
  const std::string path = dir.write("f", {'0', '1', '2', '3', '4', '5'});
  FILE *file = std::fopen(path.c_str(), "r+b");
  ASSERT_EQ(std::fseek(file, 4, SEEK_SET), 0);
  void *s = wrap(file);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::ftell(file), 4) << "measuring the length puts the position back";
  char got[3] = {};
  EXPECT_EQ(orxRead(s, got, 2), 2);
  EXPECT_STREQ(got, "01");
  EXPECT_EQ(orxWrite(s, "ab", 2), 2);
  EXPECT_EQ(orxClose(s), 0);
  // Still open: the caller can go on using it.
  ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
  EXPECT_EQ(std::fputc('Z', file), 'Z');
  EXPECT_EQ(std::fclose(file), 0);
  EXPECT_EQ(contents(path), (std::vector<unsigned char>{'Z', '1', 'a', 'b', '4', '5'}));
}

TEST(OrxOpen, StandardInputIsReadLikeAFileAndClosedWithTheStream) {
  TempDir dir;
  const std::string path = dir.write("in", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_EXIT(
      {
        if (!std::freopen(path.c_str(), "r", stdin)) exitChild(10);
        void *s = orxOpen("stdin", nullptr, ORX_MODE_READ);
        if (!s || block(s)->file != stdin || block(s)->ownBuffer != 1) exitChild(11);
        char got[8] = {};
        if (orxRead(s, got, 8) != 5 || std::strcmp(got, "hello") != 0) exitChild(12);
        if (orxClose(s) != 0) exitChild(13);
        exitChild(fcntl(0, F_GETFD) == -1 ? 0 : 14);  // descriptor 0 is closed
      },
      testing::ExitedWithCode(0), "");
}

// Streams on pipes are read and written in sequence. Each case runs in a
// child with a pipe on descriptor 0 (read) or 1 (write); its steps exit with
// their own code when they go wrong.
enum class PipeEnd { kStandardInput, kCallerFile };

void *openPipeReader(PipeEnd end, int readFd) {
  if (end == PipeEnd::kCallerFile) return wrap(fdopen(readFd, "r"));
  if (dup2(readFd, 0) < 0) return nullptr;
  return orxOpen("stdin", nullptr, ORX_MODE_READ);
}

// The children end with exitChild (std::_Exit), so what they compare lives
// in static storage (a leak checker would otherwise count it).
constexpr size_t kPipeBytes = 100000;
unsigned char pipeExpected[kPipeBytes];
unsigned char pipeGot[kPipeBytes + 10];

void fillExpected(size_t n) {
  const std::vector<unsigned char> bytes = NonZeroPattern(n);
  std::memcpy(pipeExpected, bytes.data(), n);
}

// Fills a pipe with `n` bytes of the pattern from a writer child, so that a
// reader can take more than the pipe holds.
int pipeOfPattern(size_t n) {
  int fds[2];
  if (pipe(fds) != 0) exitChild(20);
  fillExpected(n);
  if (fork() == 0) {
    close(fds[0]);
    const unsigned char *bytes = pipeExpected;
    size_t done = 0;
    while (done < n) {
      const ssize_t put = write(fds[1], bytes + done, n - done);
      if (put <= 0) exitChild(1);
      done += static_cast<size_t>(put);
    }
    exitChild(0);
  }
  close(fds[1]);
  return fds[0];
}

TEST(OrxOpen, PipesAreReadInSequence) {
  constexpr size_t kLength = kPipeBytes;  // several windows, more than a pipe holds
  for (PipeEnd end : {PipeEnd::kStandardInput, PipeEnd::kCallerFile}) {
    SCOPED_TRACE(end == PipeEnd::kStandardInput ? "stdin" : "caller's FILE *");
    EXPECT_EXIT(
        {
          void *s = openPipeReader(end, pipeOfPattern(kLength));
          if (!s) exitChild(10);
          size_t done = 0;
          for (int32_t n; (n = orxRead(s, pipeGot + done, 7000)) > 0;) done += static_cast<size_t>(n);
          if (done != kLength || std::memcmp(pipeGot, pipeExpected, kLength) != 0) exitChild(11);
          if (orxRead(s, pipeGot, 1) != 0) exitChild(12);  // the end, not a failure
          exitChild(orxClose(s) == 0 ? 0 : 13);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(OrxOpen, PipesSeekForwardByReadingAndNowhereElse) {
  constexpr size_t kLength = 60000;
  EXPECT_EXIT(
      {
        void *s = openPipeReader(PipeEnd::kStandardInput, pipeOfPattern(kLength));
        const unsigned char *bytes = pipeExpected;
        unsigned char got[4] = {};
        if (!s || orxRead(s, got, 4) != 4) exitChild(10);
        if (orxSeek(s, 2, SEEK_SET) != 2) exitChild(11);  // inside the window
        if (orxRead(s, got, 1) != 1 || got[0] != bytes[2]) exitChild(12);
        if (orxSeek(s, 40000, SEEK_SET) != 40000) exitChild(13);  // passes over 3 windows
        if (orxRead(s, got, 4) != 4 || std::memcmp(got, &bytes[40000], 4) != 0) exitChild(14);
        if (orxSeek(s, 100, SEEK_SET) != -1) exitChild(15);  // gone by
        if (orxSeek(s, 0, SEEK_END) != -1) exitChild(16);  // no end to seek from
        if (orxSeek(s, 70000, SEEK_SET) != -1) exitChild(17);  // past the end
        exitChild(orxClose(s) == 0 ? 0 : 18);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OrxOpen, StandardOutputOnAPipeTakesWritesInOrder) {
  constexpr size_t kLength = 40000;  // three windows written back; the pipe holds them all
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], 1) < 0) exitChild(10);
        void *s = orxOpen("stdout", nullptr, ORX_MODE_WRITE);
        if (!s) exitChild(11);
        fillExpected(kLength);
        for (size_t done = 0; done < kLength; done += 5000) {
          if (orxWrite(s, pipeExpected + done, 5000) != 5000) exitChild(12);
        }
        if (orxSeek(s, 0, SEEK_SET) != -1) exitChild(13);  // written out already
        if (orxClose(s) != 0) exitChild(14);
        size_t done = 0;
        for (ssize_t n; done < kLength && (n = read(fds[0], pipeGot + done, kLength - done)) > 0;) {
          done += static_cast<size_t>(n);
        }
        exitChild(done == kLength && std::memcmp(pipeGot, pipeExpected, kLength) == 0 ? 0 : 15);
      },
      testing::ExitedWithCode(0), "");
}

// A pipe whose reader is gone takes no write-back, and an empty pipe that
// would block has no bytes yet: both are failures, never the end of the data
// or a write taken whole.
TEST(OrxOpen, PipesThatFailAreReportedAsFailures) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], 1) < 0) exitChild(10);
        close(fds[0]);
        std::signal(SIGPIPE, SIG_IGN);
        void *s = orxOpen("stdout", nullptr, ORX_MODE_WRITE);
        if (!s) exitChild(11);
        fillExpected(20000);  // more than a window: a write-back inside the call
        if (orxWrite(s, pipeExpected, 20000) == 20000) exitChild(12);
        exitChild(orxClose(s) == -1 ? 0 : 13);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) exitChild(10);
        void *s = wrap(fdopen(fds[0], "r"));
        unsigned char got[4];
        if (!s || orxRead(s, got, 4) != -1) exitChild(11);
        exitChild(orxClose(s) == 0 ? 0 : 12);
      },
      testing::ExitedWithCode(0), "");
}

// A pipe that gives some bytes and then fails (a non-blocking pipe that has
// no more yet) keeps the bytes it gave: they are read before the failure, and
// a read after it goes on with the bytes that follow them, none lost.
TEST(OrxOpen, BytesAPipeGaveBeforeAFailureAreKept) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) exitChild(10);
        if (write(fds[1], "hello", 5) != 5) exitChild(11);
        void *s = wrap(fdopen(fds[0], "r"));
        char got[16] = {};
        if (!s || orxRead(s, got, 4) != 4 || std::memcmp(got, "hell", 4) != 0) exitChild(12);
        if (orxRead(s, got, 1) != 1 || got[0] != 'o') exitChild(13);
        if (orxRead(s, got, 1) != -1) exitChild(14);  // nothing more yet
        if (write(fds[1], "world", 5) != 5 || close(fds[1]) != 0) exitChild(15);
        std::memset(got, 0, sizeof got);
        if (orxRead(s, got, 10) != 5 || std::strcmp(got, "world") != 0) exitChild(16);
        exitChild(orxClose(s) == 0 ? 0 : 17);
      },
      testing::ExitedWithCode(0), "");
}

// A write-back that a pipe takes only in part (a non-blocking pipe that
// fills) fails, and the window keeps only the bytes the pipe did not take: a
// write-back tried again sends each byte once, in order.
TEST(OrxOpen, APipeTakesEachByteOnceWhenAWriteBackIsTriedAgain) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) exitChild(10);
        const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
        if (capacity < 8192) exitChild(11);
        static unsigned char filler[1 << 20];
        const ssize_t room = 4096;  // the pipe takes one page of the window
        if (write(fds[1], filler, static_cast<size_t>(capacity - room)) != capacity - room) exitChild(12);
        fillExpected(ORX_BUFFER_SIZE);
        FILE *file = fdopen(fds[1], "w");
        void *s = wrap(file);
        if (!s || orxWrite(s, pipeExpected, ORX_BUFFER_SIZE) != ORX_BUFFER_SIZE) exitChild(13);
        if (FlushOrxIO(s) != -1) exitChild(14);  // the pipe is full
        size_t got = 0;
        for (ssize_t n; got < static_cast<size_t>(capacity - room);) {
          n = read(fds[0], filler, static_cast<size_t>(capacity - room) - got);
          if (n <= 0) exitChild(15);
          got += static_cast<size_t>(n);
        }
        if (orxClose(s) != 0 || std::fclose(file) != 0) exitChild(16);  // the write-back tried again
        got = 0;
        for (ssize_t n; (n = read(fds[0], pipeGot + got, sizeof pipeGot - got)) > 0;) got += static_cast<size_t>(n);
        exitChild(got == ORX_BUFFER_SIZE && std::memcmp(pipeGot, pipeExpected, ORX_BUFFER_SIZE) == 0 ? 0 : 17);
      },
      testing::ExitedWithCode(0), "");
}

// A socket is two streams in one: what is written after a read goes out
// without costing the reader the bytes already read ahead.
TEST(OrxOpen, WritesOnASocketLeaveTheBytesReadAhead) {
  EXPECT_EXIT(
      {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) exitChild(10);
        if (write(sv[1], "0123456789", 10) != 10 || shutdown(sv[1], SHUT_WR) != 0) exitChild(11);
        FILE *file = fdopen(sv[0], "r+");
        void *s = wrap(file);
        char got[16] = {};
        if (!s || orxRead(s, got, 3) != 3 || std::memcmp(got, "012", 3) != 0) exitChild(12);
        if (orxWrite(s, "xy", 2) != 2) exitChild(13);
        char sent[4] = {};
        if (read(sv[1], sent, 4) != 2 || std::memcmp(sent, "xy", 2) != 0) exitChild(14);
        // The peer gone, a write fails and says so; the bytes read ahead stay.
        std::signal(SIGPIPE, SIG_IGN);
        if (close(sv[1]) != 0 || orxWrite(s, "z", 1) != -1 || block(s)->errorState != -1) exitChild(15);
        if (orxRead(s, got, 16) != 7 || std::memcmp(got, "3456789", 7) != 0) exitChild(16);
        orxClose(s);
        exitChild(0);
      },
      testing::ExitedWithCode(0), "");
}

// Written bytes leave a pipe whole: a seek back over them is refused rather
// than letting a later write land after the bytes it was to replace.
TEST(OrxOpen, APipeRefusesASeekBackOverWrittenBytes) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) exitChild(10);
        FILE *file = fdopen(fds[1], "w");
        void *s = wrap(file);
        if (!s || orxWrite(s, "0123456789", 10) != 10) exitChild(11);
        if (orxSeek(s, 2, SEEK_SET) != -1 || orxSeek(s, -3, SEEK_CUR) != -1) exitChild(12);
        if (orxSeek(s, 0, SEEK_CUR) != 10 || orxSeek(s, 10, SEEK_SET) != 10) exitChild(13);
        if (orxWrite(s, "C", 1) != 1 || orxClose(s) != 0 || std::fclose(file) != 0) exitChild(14);
        char got[16] = {};
        exitChild(read(fds[0], got, 16) == 11 && std::memcmp(got, "0123456789C", 11) == 0 ? 0 : 15);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OrxOpen, StandardStreamsGoOnFromTheProcessPosition) {
  TempDir dir;
  const std::string out = dir.file("out");
  const std::string in = dir.write("in", {'s', 'k', 'i', 'p', 'r', 'e', 's', 't'});
  EXPECT_EXIT(
      {
        if (!std::freopen(out.c_str(), "w", stdout)) exitChild(10);
        if (std::fputs("earlier ", stdout) < 0 || std::fflush(stdout) != 0) exitChild(11);
        void *s = orxOpen("stdout", nullptr, ORX_MODE_WRITE);
        if (!s || orxWrite(s, "later", 5) != 5 || orxClose(s) != 0) exitChild(12);
        if (!std::freopen(in.c_str(), "r", stdin)) exitChild(13);
        for (int i = 0; i < 4; ++i) std::fgetc(stdin);  // the process took "skip"
        void *r = orxOpen("stdin", nullptr, ORX_MODE_READ);
        char got[8] = {};
        if (!r || orxRead(r, got, 8) != 4 || std::strcmp(got, "rest") != 0) exitChild(14);
        exitChild(orxClose(r) == 0 ? 0 : 15);
      },
      testing::ExitedWithCode(0), "");
  const std::string text = "earlier later";
  EXPECT_EQ(contents(out), std::vector<unsigned char>(text.begin(), text.end()));
}

TEST(OrxOpen, StandardOutputTakesWrites) {
  TempDir dir;
  const std::string path = dir.file("out");
  EXPECT_EXIT(
      {
        if (!std::freopen(path.c_str(), "w+", stdout)) exitChild(10);
        void *s = orxOpen("stdout", nullptr, ORX_MODE_WRITE);
        if (!s || block(s)->file != stdout) exitChild(11);
        if (orxWrite(s, "written", 7) != 7) exitChild(12);
        exitChild(orxClose(s) == 0 ? 0 : 13);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(contents(path), (std::vector<unsigned char>{'w', 'r', 'i', 't', 't', 'e', 'n'}));
}

// A procedure that records its calls; its instance is the recorder itself.
struct Recorder {
  struct Call {
    intptr_t instance;
    int32_t operation;
    intptr_t a, b;
    // The offset is copied during the call, since the argument is only a pointer to the caller's
    // variable.
    int32_t seekOffset;
  };
  std::vector<Call> calls;
  // Zero declines the open, and this is the default. Any other value becomes the instance passed
  // to later calls.
  intptr_t openResult = 0;
  intptr_t result = 0;

  static intptr_t proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    // The recorder is found through the static pointer, which a test must set before it opens a
    // stream. This leaves the instance argument free for plain numbers such as 555 and 77.
    Recorder *self = current;
    Call call{instance, operation, a, b, 0};
    // A seek passes the address of a 32-bit offset in its first argument and the origin in its
    // second.
    if (operation == ORX_PROC_SEEK) call.seekOffset = *reinterpret_cast<int32_t *>(a);
    self->calls.push_back(call);
    return operation == ORX_PROC_OPEN ? self->openResult : self->result;
  }
  static Recorder *current;
};
Recorder *Recorder::current = nullptr;

TEST(ProcedureStream, EveryRequestGoesToTheProcedure) {
  Recorder rec;
  Recorder::current = &rec;
  rec.openResult = 77;
  OrxSource source{};
  // The owner word is the instance for the open call alone; the 77 returned by the procedure takes
  // over afterwards.
  source.owner = 555;
  source.proc = &Recorder::proc;
  void *s = orxOpen("name", &source, 0x1001);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].instance, 555);
  EXPECT_EQ(rec.calls[0].operation, ORX_PROC_OPEN);
  EXPECT_STREQ(reinterpret_cast<const char *>(rec.calls[0].a), "name");
  EXPECT_EQ(rec.calls[0].b, 0x1001);
  EXPECT_EQ(block(s)->procInstance, 77);
  EXPECT_EQ(block(s)->lineFormat, 0);
  // No window is allocated, so each request below reaches the procedure directly.
  EXPECT_EQ(block(s)->buffer, nullptr);

  char bytes[10];
  rec.result = 9;
  // The short count of 9 for a request of 10 comes back unchanged, with no second call to fetch
  // the rest.
  EXPECT_EQ(orxRead(s, bytes, 10), 9);
  rec.result = -1;
  EXPECT_EQ(orxWrite(s, bytes, 4), -1);
  rec.result = 1234;
  EXPECT_EQ(orxSeek(s, -20, 2), 1234);
  EXPECT_EQ(orxSeek(s, 0, 1), 1234) << "even a tell goes to the procedure";
  rec.result = 99;
  EXPECT_EQ(orxClose(s), 0) << "the close result is ignored";

  // One open, one read, one write, two seeks and one close, in that order.
  ASSERT_EQ(rec.calls.size(), 6u);
  const Recorder::Call &read = rec.calls[1], &write = rec.calls[2], &seek = rec.calls[3];
  EXPECT_EQ(read.operation, ORX_PROC_READ);
  EXPECT_EQ(read.instance, 77);
  EXPECT_EQ(read.a, reinterpret_cast<intptr_t>(bytes));
  EXPECT_EQ(read.b, 10);
  EXPECT_EQ(write.operation, ORX_PROC_WRITE);
  EXPECT_EQ(write.b, 4);
  EXPECT_EQ(seek.operation, ORX_PROC_SEEK);
  EXPECT_EQ(seek.seekOffset, -20);
  EXPECT_EQ(seek.b, 2);
  EXPECT_EQ(rec.calls[5].operation, ORX_PROC_CLOSE);
  EXPECT_EQ(rec.calls[5].a, 0);
  EXPECT_EQ(rec.calls[5].b, 0);
}

TEST(ProcedureStream, BorrowedInstanceMakesNoOpenCall) {
  Recorder rec;
  Recorder::current = &rec;
  OrxSource source{};
  source.proc = &Recorder::proc;
  // In borrow mode this value is used as it stands, with no open call to replace it.
  source.instance = 42;
  void *s = orxOpen(nullptr, &source, ORX_MODE_BORROW);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(block(s)->borrowed, 1u);
  char byte;
  orxRead(s, &byte, 1);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].instance, 42);
  // Borrowing skips the open call but not the close, so a procedure sees a close without an
  // earlier open.
  orxClose(s);
  EXPECT_EQ(rec.calls.back().operation, ORX_PROC_CLOSE);
}

TEST(ProcedureStream, DeclinedOpenFallsBackToTheNamedFile) {
  TempDir dir;
  const std::string path = dir.write("f", {'o', 'k'});
  Recorder rec;
  Recorder::current = &rec;
  OrxSource source{};
  source.proc = &Recorder::proc;
  void *s = orxOpen(path.c_str(), &source, ORX_MODE_READ);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(block(s)->proc, nullptr);
  char got[3] = {};
  EXPECT_EQ(orxRead(s, got, 3), 2);
  EXPECT_STREQ(got, "ok");
  EXPECT_EQ(orxClose(s), 0);
  EXPECT_EQ(rec.calls.size(), 1u) << "only the declined open reached the procedure";
  // Without a name the owner word is the procedure's instance, not a block.
  EXPECT_EQ(orxOpen(nullptr, &source, ORX_MODE_READ), nullptr);
}

TEST(ProcedureStream, ExistsAndDeletePassTheProcedureResult) {
  Recorder rec;
  Recorder::current = &rec;
  OrxSource source{};
  source.owner = 5;
  source.proc = &Recorder::proc;
  rec.result = 12;
  EXPECT_EQ(reinterpret_cast<intptr_t>(orxOpen("x", &source, ORX_MODE_EXISTS)), 12);
  rec.result = 0;
  EXPECT_EQ(reinterpret_cast<intptr_t>(orxOpen("y", &source, ORX_MODE_DELETE)), 0);
  ASSERT_EQ(rec.calls.size(), 2u);
  // The procedure receives instance 0 although the owner word is 5, unlike an ordinary open.
  EXPECT_EQ(rec.calls[0].instance, 0);
  EXPECT_EQ(rec.calls[0].operation, ORX_PROC_EXISTS);
  EXPECT_STREQ(reinterpret_cast<const char *>(rec.calls[0].a), "x");
  EXPECT_EQ(rec.calls[1].operation, ORX_PROC_DELETE);
  EXPECT_STREQ(reinterpret_cast<const char *>(rec.calls[1].a), "y");
}

TEST(OrxOpen, SourcesThatNameNothingGiveNoStream) {
  OrxSource empty{};
  EXPECT_EQ(orxOpen(nullptr, nullptr, ORX_MODE_READ), nullptr);
  EXPECT_EQ(orxOpen("", nullptr, ORX_MODE_READ), nullptr);
  EXPECT_EQ(orxOpen(nullptr, nullptr, ORX_MODE_BORROW), nullptr);
  EXPECT_EQ(orxOpen(nullptr, &empty, ORX_MODE_BORROW), nullptr) << "neither procedure nor FILE *";
  EXPECT_EQ(orxOpen(nullptr, &empty, ORX_MODE_READ), nullptr) << "no owner variable";
  // Differs from the case above: the descriptor does point to an owner variable, but that variable
  // is null.
  void *none = nullptr;
  OrxSource nullBlock{};
  nullBlock.owner = reinterpret_cast<intptr_t>(&none);
  nullBlock.blockSize = 16;
  EXPECT_EQ(orxOpen(nullptr, &nullBlock, ORX_MODE_READ), nullptr) << "owner variable holds no block";
}

TEST(NullHandle, CallsGiveTheirStatedResults) {
  char byte = 0;
  // Transfers report 0 bytes for a null handle, while the positioning, closing and buffer calls
  // report -1.
  EXPECT_EQ(orxRead(nullptr, &byte, 1), 0);
  EXPECT_EQ(orxWrite(nullptr, &byte, 1), 0);
  EXPECT_EQ(orxSeek(nullptr, 0, 0), -1);
  EXPECT_EQ(orxClose(nullptr), -1);
  EXPECT_EQ(FillOrxIOBuf(nullptr), -1);
  EXPECT_EQ(FlushOrxIO(nullptr), -1);
  EXPECT_EQ(unxSeek(nullptr, 0, 0), -1);
}

TEST(OrxCopy, CopiesWholeFilesAndReportsTheBalance) {
  TempDir dir;
  for (size_t n : {size_t{0}, size_t{1}, size_t{4096}, size_t{10000}, size_t{30000}}) {
    SCOPED_TRACE(n);
    const std::vector<unsigned char> bytes = NonZeroPattern(n);
    const std::string from = dir.write("from", bytes);
    const std::string to = dir.write("to", NonZeroPattern(50000, 3));  // an older, longer file is replaced
    EXPECT_EQ(orxCopy(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(contents(to), bytes);
  }
}

TEST(OrxCopy, UnreadableSourceFailsAndTouchesNoDestination) {
  TempDir dir;
  const std::vector<unsigned char> kept = NonZeroPattern(100, 5);
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  for (const std::string &source : {dir.file("missing"), dir.file("folder"), std::string()}) {
    SCOPED_TRACE(source);
    const std::string made = dir.file("made");
    EXPECT_EQ(orxCopy(source.c_str(), made.c_str()), -1);
    EXPECT_EQ(fileSize(made), -1) << "no destination is created";
    const std::string existing = dir.write("existing", kept);
    EXPECT_EQ(orxCopy(source.c_str(), existing.c_str()), -1);
    EXPECT_EQ(contents(existing), kept) << "an existing destination is not emptied";
  }
  EXPECT_EQ(orxCopy(nullptr, dir.file("made").c_str()), -1);
}

TEST(OrxCopy, TheSourceItselfIsRefusedAsDestination) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(10000);
  const std::string file = dir.write("file", bytes);
  ASSERT_EQ(link(file.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), dir.file("soft").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  struct Case {
    std::string from, to;
  } cases[] = {
      {file, file},
      {file, dir.file("sub/../file")},
      {file, dir.file("hard")},
      {dir.file("hard"), file},
      {file, dir.file("soft")},
      {dir.file("soft"), file},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(orxCopy(c.from.c_str(), c.to.c_str()), -1);
    EXPECT_EQ(contents(file), bytes);
  }
}

TEST(OrxCopy, NoDestinationNameFailsAndKeepsTheSource) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(100);
  const std::string file = dir.write("file", bytes);
  for (const char *to : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(orxCopy(file.c_str(), to), -1);
    EXPECT_EQ(contents(file), bytes);
  }
}

// "stdin" and "stdout" as destination name the process's own streams: when
// one of them is the source file, the copy is refused before it is emptied.
TEST(OrxCopy, StandardStreamThatIsTheSourceIsRefused) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(100);
  const std::string file = dir.write("file", bytes);
  const std::string other = dir.write("other", NonZeroPattern(10, 3));
  EXPECT_EXIT(
      {
        if (!std::freopen(file.c_str(), "r", stdin)) exitChild(10);
        if (!std::freopen(file.c_str(), "a", stdout)) exitChild(11);
        if (orxCopy(file.c_str(), "stdin") != -1) exitChild(12);
        if (orxCopy(file.c_str(), "stdout") != -1) exitChild(13);
        // Another source may go to standard output.
        exitChild(orxCopy(other.c_str(), "stdout") == 0 ? 0 : 14);
      },
      testing::ExitedWithCode(0), "");
  std::vector<unsigned char> expected = bytes;
  const std::vector<unsigned char> tail = NonZeroPattern(10, 3);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(contents(file), expected);
}

TEST(OrxCopy, DestinationThatCannotBeWrittenFails) {
  TempDir dir;
  const std::string small = dir.write("small", NonZeroPattern(10000));
  const std::string large = dir.write("large", NonZeroPattern(30000));
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  // Not opened: nothing is taken.
  EXPECT_EQ(orxCopy(small.c_str(), dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(orxCopy(small.c_str(), dir.file("folder").c_str()), -1);
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // Opened, but every write-back fails: the last one at the close, or one
  // during the copy, which ends it short of the bytes read.
  EXPECT_EQ(orxCopy(small.c_str(), "/dev/full"), -1);
  EXPECT_LT(orxCopy(large.c_str(), "/dev/full"), 0);
}

}  // namespace
