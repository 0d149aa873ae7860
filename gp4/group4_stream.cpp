// ReadGROUP4Data: the decoding engine fed from a stream, reporting to the
// host. Bytes are taken one at a time, as orxRead with a count of 1 would
// deliver them; for file and memory streams they are taken straight from the
// stream's window and orxRead is called only when the window is used up, so
// the stream sees the same refills and ends at the same position.
#include <ibgp4/filter.h>
#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include "gp4/group4.h"

namespace {

struct StreamReader {
  g4::ByteReader reader;
  void *handle = nullptr;
  OrxStream *stream = nullptr;
  const uint8_t *windowStart = nullptr;  // where cursor stood when the window was taken
  int32_t windowPosition = 0;            // bufferPos at that moment
  bool ended = false;                    // a read gave no byte: the data ends there
};

// Takes the unread part of a file or memory stream's window.
void attach(StreamReader &in) {
  in.windowStart = nullptr;
  in.reader.cursor = in.reader.end = nullptr;
  OrxStream *s = in.stream;
  if (s == nullptr || s->proc != nullptr || s->docMode != 0 || s->buffer == nullptr) return;
  if (s->bufferPos < 0 || s->bufferPos > s->bufferEnd) return;
  const uint8_t *bytes = static_cast<const uint8_t *>(GlobalLock(s->buffer));
  if (bytes == nullptr) return;
  in.windowPosition = s->bufferPos;
  in.windowStart = bytes + s->bufferPos;
  in.reader.cursor = in.windowStart;
  in.reader.end = bytes + s->bufferEnd + 1;
}

// Records in the stream the bytes taken from its window.
void detach(StreamReader &in) {
  if (in.windowStart == nullptr) return;
  in.stream->bufferPos = in.windowPosition + static_cast<int32_t>(in.reader.cursor - in.windowStart);
  in.windowStart = nullptr;
  in.reader.cursor = in.reader.end = nullptr;
}

int refill(g4::ByteReader *reader) {
  StreamReader &in = *static_cast<StreamReader *>(reader->context);
  // The data ends at the first read that gives no byte, also when it failed:
  // a source whose read failed once must not go on with the bytes after the
  // ones it lost, which would decode to other pixels.
  if (in.ended) return -1;
  detach(in);
  uint8_t byte = 0;
  const int32_t got = orxRead(in.handle, &byte, 1);
  attach(in);
  if (got != 1) in.ended = true;
  return got == 1 ? byte : -1;
}

int32_t poll(FilterSetup *setup) { return esc_chk(setup); }
// The host hears the code with the rows handed on, the lines the header
// declares and whether the data ran out, as the first three words.
void report(FilterSetup *setup, int32_t code, const g4::Stop &stop) {
  orxgen_error(setup, code, stop.rows, stop.lines, stop.ended);
}

}  // namespace

extern "C" int32_t ReadGROUP4Data(FilterSetup *setup, int32_t progressSpan, uint8_t *strip,
                                  int32_t fillOrder, int32_t /*dataOffset*/, uint16_t pelsPerLine,
                                  uint16_t lines, void *stream, int32_t rowsPerStrip,
                                  StripWriter writer, CoordCell points[6], SmallCell dims[2],
                                  int16_t precision, int32_t stripBufferSize) {
  StreamReader in;
  in.handle = stream;
  in.stream = stream != nullptr ? static_cast<OrxStream *>(GlobalLock(stream)) : nullptr;
  in.reader.context = &in;
  in.reader.refill = refill;
  attach(in);
  const g4::Job job{setup, progressSpan, strip, fillOrder, pelsPerLine, lines, rowsPerStrip,
                    writer, points, dims, precision, stripBufferSize};
  g4::Hooks hooks;
  hooks.poll = poll;
  hooks.report = report;
  const int32_t result = g4::decode(job, in.reader, hooks);
  detach(in);
  return result;
}
