// ReadGROUP4Data on raw Group 4 data, with the width and height taken from
// the input, into a strip buffer of exactly the size the strips need. Every
// strip must keep the bits after each row's last pixel at zero; over a memory
// stream the strips, the result and the reports must equal those of the
// step-by-step reference decoder of the tests, and so must the progress at
// every poll (images of up to 2^21 pixels).
//   bytes 0-1  pixels per line, bytes 2-3 number of lines (little-endian)
//   byte 4     fill order (1, or any other value: bytes reversed)
//   byte 5     rows per strip, from 1 up; bit 0x80: a host procedure serves
//              the data instead (bits 0-2 of byte 6: its quirk)
//   byte 6     the quirk and its extra amount
//   rest       the coded data
#include <ibgp4/filter.h>
#include <ibgp4/gp4.h>

#include "fuzz/fuzz_support.h"
#include "gp4/reference_decoder.h"

namespace {

struct Run {
  int rowBytes = 0;
  int width = 0;
  int rowsPerStrip = 0;
  long rowsHanded = 0;
  bool keep = false;  // keep the strips for the comparison
  reference::Outcome outcome;
};
Run *current = nullptr;

int32_t writer(FilterSetup *, uint8_t *strip, CoordCell *, SmallCell *, int16_t, int32_t rows) {
  Run *run = current;
  FUZZ_CHECK(rows >= 1 && rows <= run->rowsPerStrip);
  run->rowsHanded += rows;
  const int tail = run->width % 8;
  for (int32_t r = 0; r < rows && run->rowBytes > 0; ++r) {
    const uint8_t last = strip[static_cast<long>(r) * run->rowBytes + run->rowBytes - 1];
    if (tail) FUZZ_CHECK((last & (0xFF >> tail)) == 0);
  }
  if (run->keep) {
    run->outcome.strips.push_back(reference::Strip{
        std::vector<uint8_t>(strip, strip + static_cast<long>(rows) * run->rowBytes), rows});
  }
  return 0;
}

int32_t status(intptr_t data, int32_t kind, int32_t code, int32_t value1, int32_t, int32_t,
               intptr_t *words) {
  auto *run = reinterpret_cast<Run *>(data);
  if (kind == STATUS_KIND_POLL) run->outcome.progress.push_back(value1);
  if (kind == STATUS_KIND_ERROR) {
    FUZZ_CHECK(words != nullptr);
    run->outcome.reports.push_back(code);
    run->outcome.words.push_back(reference::Words{words[0], words[1], words[2]});
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint16_t width = in.u16();
  const uint16_t lines = in.u16();
  const int32_t fillOrder = in.byte() == 1 ? 1 : 2;
  const uint8_t stripByte = in.byte();
  const uint8_t quirk = in.byte();
  const std::vector<uint8_t> coded = in.rest();

  Run run;
  run.width = width;
  run.rowBytes = (width + 7) / 8;
  // As the image pass sizes it: as many rows as fit 32767 bytes, at most.
  const int most = run.rowBytes > 0 ? 32767 / run.rowBytes : 32767;
  run.rowsPerStrip = 1 + (stripByte & 0x7F) % (most < 128 ? most : 128);
  const int32_t stripSize = run.rowsPerStrip * run.rowBytes;
  std::vector<uint8_t> strip(static_cast<size_t>(stripSize > 0 ? stripSize : 1), 0);
  current = &run;

  StatusRecord record = {};
  record.statusData = reinterpret_cast<intptr_t>(&run);
  record.statusProc = status;
  void *setupHandle = xCreateSetup();
  FUZZ_CHECK(setupHandle != nullptr);
  auto *setup = static_cast<FilterSetup *>(GlobalLock(setupHandle));
  setup->statusRecord = &record;
  setup->percentDone = 0;

  CoordCell points[6] = {};
  SmallCell dims[2] = {};
  int32_t result;
  const bool procedure = (stripByte & 0x80) != 0;
  // The reference decoder works bit by bit and keeps every strip: it checks
  // images of up to 2^21 pixels.
  run.keep = !procedure && static_cast<uint64_t>(width) * lines <= (uint64_t{1} << 21);
  if (procedure) {
    fuzz::HostSource source(coded, quirk & 7, quirk >> 3);
    OrxSource descriptor = {};
    descriptor.owner = source.Instance();
    descriptor.proc = &fuzz::HostSource::Proc;
    void *stream = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
    FUZZ_CHECK(stream != nullptr);
    result = ReadGROUP4Data(setup, 100, strip.data(), fillOrder, 2048, width, lines, stream,
                            run.rowsPerStrip, writer, points, dims, -1, stripSize);
    orxClose(stream);
  } else {
    fuzz::MemoryStream stream(coded);
    FUZZ_CHECK(stream.get() != nullptr);
    result = ReadGROUP4Data(setup, 100, strip.data(), fillOrder, 2048, width, lines, stream.get(),
                            run.rowsPerStrip, writer, points, dims, -1, stripSize);
  }
  FUZZ_CHECK(result == 0 || result == 21 || result == 27);
  FUZZ_CHECK(run.rowsHanded <= lines);
  // A report of 21 comes once, after the rows it counts were handed on.
  if (result == 21) {
    FUZZ_CHECK(run.outcome.reports.size() == 1);
    FUZZ_CHECK(run.outcome.words[0][0] == run.rowsHanded && run.outcome.words[0][1] == lines);
  }
  FUZZ_CHECK(setup->percentDone >= 0 && setup->percentDone <= 100);
  run.outcome.result = result;

  if (run.keep) {
    size_t position = 0;
    const reference::Outcome expected = reference::decode(
        width, lines, run.rowsPerStrip, fillOrder, 100, 0,
        [&]() { return position < coded.size() ? coded[position++] : -1; });
    FUZZ_CHECK(expected.result == result);
    FUZZ_CHECK(expected.reports == run.outcome.reports);
    FUZZ_CHECK(expected.words == run.outcome.words);
    FUZZ_CHECK(expected.progress == run.outcome.progress);
    FUZZ_CHECK(expected.strips.size() == run.outcome.strips.size());
    for (size_t i = 0; i < expected.strips.size(); ++i) {
      FUZZ_CHECK(expected.strips[i].rows == run.outcome.strips[i].rows);
      FUZZ_CHECK(expected.strips[i].bytes == run.outcome.strips[i].bytes);
    }
  }

  current = nullptr;
  GlobalUnlock(setupHandle);
  xDestroySetup(setupHandle);
  return 0;
}
