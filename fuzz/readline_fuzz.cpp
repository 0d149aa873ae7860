// Text lines: orxReadLine over a memory stream or a host procedure, with a
// buffer of exactly the size it is told, then orxGetLineFormat, and each
// line written back with orxWriteLine into a growing memory stream.
//   byte 0   source: bit 0x40 procedure (low three bits: its quirk), else block
//   byte 1   buffer size for orxReadLine (0 to 255)
//   byte 2   the quirk's extra amount; bits 0-2 also pick the LineFormat written
//   rest     the text
#include "fuzz/fuzz_support.h"

namespace {

// Reads every line. Over a memory stream (exact) each line must be the next
// bytes of the text, followed by the ending the call consumed.
void readLines(void *stream, int32_t max, void *out, const std::vector<uint8_t> &text, bool exact) {
  std::vector<char> buffer(static_cast<size_t>(max) + 1, 0);
  char *line = buffer.data() + 1;  // buffer[0] guards the byte before the line
  int32_t position = 0;
  // Every call consumes at least one byte or ends, so the text bounds the calls.
  for (size_t calls = 0; calls <= text.size() + 1; ++calls) {
    const int32_t n = orxReadLine(stream, max > 0 ? line : nullptr, max);
    FUZZ_CHECK(n >= -1 && n <= max);
    FUZZ_CHECK(buffer[0] == 0);
    if (n >= 0 && n < max) FUZZ_CHECK(line[n] == '\0');
    for (int32_t i = 0; i < n; ++i) FUZZ_CHECK(line[i] != '\n' && line[i] != '\r');
    if (exact) {
      const int32_t now = orxSeek(stream, 0, 1);
      const int32_t length = n < 0 ? static_cast<int32_t>(std::strlen(line)) : n;
      FUZZ_CHECK(now - position >= length);
      FUZZ_CHECK(length == 0 || std::memcmp(line, text.data() + position, static_cast<size_t>(length)) == 0);
      const int32_t ending = now - position - length;
      if (n < 0) {
        FUZZ_CHECK(now == static_cast<int32_t>(text.size()));
      } else if (n == max) {
        FUZZ_CHECK(ending == 0);
      } else {
        const uint8_t *e = text.data() + position + length;
        FUZZ_CHECK((ending == 1 && (e[0] == '\n' || e[0] == '\r')) ||
                   (ending == 2 && e[0] == '\r' && e[1] == '\n'));
      }
      position = now;
    }
    if (out && n >= 0) FUZZ_CHECK(orxWriteLine(out, line, n) == n);
    if (n < 0 || max == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t how = in.byte();
  const int32_t max = in.byte();
  const uint8_t extra = in.byte();
  const std::vector<uint8_t> text = in.rest();

  // The lines go to a writable memory stream that grows as they come.
  void *outBlock = GlobalAlloc(GMEM_ORX, 16);
  void *outData = GlobalLock(outBlock);
  OrxSource target = {};
  target.owner = reinterpret_cast<intptr_t>(&outData);
  target.blockSize = 16;
  target.growBy = 64;
  void *out = orxOpen(nullptr, &target, ORX_MODE_CREATE | ORX_MODE_WRITE);
  FUZZ_CHECK(out != nullptr);
  orxSetLineFormat(out, extra % 4);

  if (how & 0x40) {
    fuzz::HostSource source(text, how & 7, extra);
    OrxSource descriptor = {};
    descriptor.owner = source.Instance();
    descriptor.proc = &fuzz::HostSource::Proc;
    void *stream = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
    FUZZ_CHECK(stream != nullptr);
    readLines(stream, max, nullptr, text, false);
    const int32_t format = orxGetLineFormat(stream);
    FUZZ_CHECK(format >= -1 && format <= 2);
    orxClose(stream);
  } else {
    fuzz::MemoryStream stream(text);
    FUZZ_CHECK(stream.get() != nullptr);
    readLines(stream.get(), max, out, text, true);
    orxSeek(stream.get(), static_cast<int32_t>(text.size() / 2), 0);
    const int32_t format = orxGetLineFormat(stream.get());
    FUZZ_CHECK(format >= -1 && format <= 2);
    FUZZ_CHECK(orxSeek(stream.get(), 0, 1) == 0);
  }

  orxClose(out);
  GlobalFree(GlobalHandle(outData));
  return 0;
}
