// Runs the decoding engine over bytes in memory and records everything it
// hands out, in the shape of reference::Outcome, so that the two decoders can
// be compared field by field.
#pragma once

#include <string>
#include <vector>

#include "gp4/group4.h"
#include "reference_decoder.h"

namespace harness {

// Group 4 bits written as text: '0' and '1', everything else ignored.
inline std::vector<uint8_t> bits(const std::string &text, bool padOnes = false) {
  std::vector<uint8_t> out;
  int used = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    // Every eighth digit starts a new byte, so text without digits gives an empty vector.
    if (used % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (used % 8));
    ++used;
  }
  // Ones in the unused low bits read as further V0 codes instead of the start of a longer code:
  // "11" becomes 0xC0 | 0x3F = 0xFF.
  if (padOnes && used % 8) out.back() |= static_cast<uint8_t>(0xFF >> (used % 8));
  return out;
}

struct Run {
  const std::vector<uint8_t> *data;
  size_t position = 0;
  size_t chunk = 1;  // bytes served per refill
  // Refills that found no data. The reference decoder counts every byte it asks for, delivered or
  // not, so these are added to the delivered bytes to make the two counts comparable.
  long failedReads = 0;
  reference::Outcome outcome;
  int rowBytes = 0;
  int stopAfterRow = -1;  // the poll after this row answers 61
  int rowsDone = 0;
  FilterSetup setup{};
};

// The writer and the hooks get no context pointer, so they find their Run here. Only one decode
// can be in progress at a time.
inline Run *&current() {
  static Run *run = nullptr;
  return run;
}

// Returns the first byte of the next chunk and leaves the rest between cursor and end. With 10
// bytes and a chunk of 7, the first call leaves 6 buffered, the second 2. The chunk must be at
// least 1, or cursor would pass end.
inline int refill(g4::ByteReader *reader) {
  Run *run = static_cast<Run *>(reader->context);
  if (run->position >= run->data->size()) {
    ++run->failedReads;
    return -1;
  }
  const uint8_t *start = run->data->data() + run->position;
  size_t take = run->chunk;
  if (take > run->data->size() - run->position) take = run->data->size() - run->position;
  run->position += take;
  reader->cursor = start + 1;
  reader->end = start + take;
  return *start;
}

// The rows are copied because fast() supplies a single strip buffer for the whole decode.
inline int32_t writer(FilterSetup *, uint8_t *strip, CoordCell *, SmallCell *, int16_t, int32_t rows) {
  Run *run = current();
  run->outcome.strips.push_back(reference::Strip{
      std::vector<uint8_t>(strip, strip + static_cast<long>(rows) * run->rowBytes), rows});
  return 0;
}

inline int32_t poll(FilterSetup *setup) {
  Run *run = current();
  ++run->rowsDone;
  run->outcome.progress.push_back(setup->percentDone);
  // rowsDone is at least 1 here, so the default of -1 never stops the run.
  return run->rowsDone == run->stopAfterRow ? 61 : 0;
}

inline void report(FilterSetup *, int32_t code, const g4::Stop &stop) {
  current()->outcome.reports.push_back(code);
  current()->outcome.words.push_back(reference::Words{stop.rows, stop.lines, stop.ended});
}

struct Options {
  int rowsPerStrip = 1000;
  int fillOrder = 1;
  int32_t span = 100;
  int32_t base = 0;
  size_t chunk = 7;
  int stopAfterRow = -1;
};

inline reference::Outcome fast(const std::vector<uint8_t> &data, int width, int lines,
                               const Options &options = {}) {
  Run run;
  run.data = &data;
  run.chunk = options.chunk;
  run.rowBytes = (width + 7) / 8;
  run.stopAfterRow = options.stopAfterRow;
  run.setup.percentDone = options.base;
  current() = &run;
  const int32_t size = run.rowBytes * options.rowsPerStrip;
  std::vector<uint8_t> strip(static_cast<size_t>(size) + 1, 0);
  g4::ByteReader reader;
  reader.context = &run;
  reader.refill = refill;
  // Nothing is buffered at the start, so even the first byte has to come through refill.
  reader.cursor = reader.end = data.data();
  g4::Job job{&run.setup, options.span, strip.data(), options.fillOrder,
              static_cast<uint16_t>(width), static_cast<uint16_t>(lines), options.rowsPerStrip,
              writer, nullptr, nullptr, -1, size};
  g4::Hooks hooks;
  hooks.poll = poll;
  hooks.report = report;
  run.outcome.result = g4::decode(job, reader, hooks);
  // Bytes fetched but still unread in the last chunk do not count: position 14 with 2 left means
  // 12 delivered.
  const size_t delivered = run.position - static_cast<size_t>(reader.end - reader.cursor);
  run.outcome.reads = static_cast<long>(delivered) + run.failedReads;
  current() = nullptr;
  return run.outcome;
}

inline reference::Outcome slow(const std::vector<uint8_t> &data, int width, int lines,
                               const Options &options = {}) {
  size_t position = 0;
  return reference::decode(
      width, lines, options.rowsPerStrip, options.fillOrder, options.span, options.base,
      [&]() { return position < data.size() ? data[position++] : -1; },
      [&](int row) { return row == options.stopAfterRow ? 61 : 0; });
}

}  // namespace harness
