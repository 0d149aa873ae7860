// ReadGROUP4Data: the decoding engine fed from a stream, reporting to the
// host. Bytes are taken one at a time, as orxRead with a count of 1 would
// deliver them; the window of a file or memory stream is borrowed from the
// stream and orxRead is called only when it is used up, so the stream sees
// the same refills and ends at the same position.
#include <ibgp4/filter.h>
#include <ibgp4/streams.h>

#include "group4.h"
#include "streams/streams.h"

namespace {

struct StreamReader {
  g4::ByteReader reader;
  void *handle = nullptr;
  bool borrowed = false;  // reader.cursor and reader.end lie in the stream's window
  bool ended = false;     // a read gave no byte: the data ends there
};

// Borrows the unread part of a file or memory stream's window.
void attach(StreamReader &in) {
  in.reader.cursor = in.reader.end = nullptr;
  in.borrowed = in.handle != nullptr && BorrowWindow(in.handle, &in.reader.cursor, &in.reader.end);
}

// Gives the window back: the bytes taken from it count as read.
void detach(StreamReader &in) {
  if (!in.borrowed) return;
  ReturnWindow(in.handle, in.reader.cursor);
  in.borrowed = false;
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
  if (got < 0) reader->failed = true;
  return got == 1 ? byte : -1;
}

int32_t poll(FilterSetup *setup) { return esc_chk(setup); }
// The host hears the code with the rows handed on, the lines the header
// declares and how decoding stopped, as the first three words.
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
