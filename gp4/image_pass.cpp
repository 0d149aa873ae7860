// ReadImageData: the image data pass. Announces the cell array to the
// driver, decodes the Group 4 data into a strip buffer of at most 32767
// bytes and lets CellArrayABand send each strip, then closes the cell array.
// Its result is the decoder's: 0, 21 (damaged or cut short), 27 or 61;
// -1 when there is no header or no memory for the strip.
#include <ibgp4/gp4.h>
#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include "graphics/graphics.h"

namespace {

constexpr int32_t kStripLimit = 32767;
constexpr int32_t kImageData = 2048;  // the image data follows the 16 header records

void setCoordinate(CoordCell &cell, int32_t value) {
  cell = CoordCell{};
  cell.integer = static_cast<int16_t>(value);
}

}  // namespace

extern "C" int32_t ReadImageData(FilterSetup *setup, void *stream, CalsHeader *header) {
  if (header == nullptr) return FILTER_ERR_NO_STRIP;
  const GraphicsDriver *driver = setup != nullptr ? setup->driver : nullptr;
  const int32_t pels = header->pelsPerLine;
  const int32_t lines = header->lineCount;

  // Corner points P = (0, lines), Q = (pels, 0), R = (pels, lines): the first
  // row lies at the top of the picture.
  CoordCell points[6];
  setCoordinate(points[0], 0);
  setCoordinate(points[1], lines);
  setCoordinate(points[2], pels);
  setCoordinate(points[3], 0);
  setCoordinate(points[4], pels);
  setCoordinate(points[5], lines);
  SmallCell dims[2] = {};
  dims[0].integer = static_cast<int16_t>(pels);
  dims[1].integer = static_cast<int16_t>(lines);
  SmallCell precision{};
  precision.integer = -1;
  SmallCell three{};
  three.integer = 3;
  gdsf::beginCellArray(driver, points, dims, &precision, 0, 1, &three, 0);

  // An image without pixels or without lines has nothing to decode: the
  // cell array is closed again and nothing is drawn.
  if (pels == 0 || lines == 0) {
    gdsf::endCellArray(driver);
    return FILTER_OK;
  }

  const int32_t spacing = ((pels + 7) / 8 + 3) / 4 * 4;
  const int64_t whole = int64_t{spacing} * lines;
  const int32_t size = static_cast<int32_t>(whole < kStripLimit ? whole : kStripLimit);
  const int32_t rowsPerStrip = size / spacing;

  // Without a strip buffer the pass fails with -1, and the host is told the
  // cause in the code it knows for it (27, no memory): a host that learns of
  // failures from its status procedure alone must not take the import for
  // one that drew the image.
  void *block = GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(size));
  uint8_t *strip = block != nullptr ? static_cast<uint8_t *>(GlobalLock(block)) : nullptr;
  if (strip == nullptr) {
    GlobalFree(block);
    if (setup != nullptr) orxgen_error(setup, FILTER_ERR_RESOURCE);
    return FILTER_ERR_NO_STRIP;
  }

  if (setup != nullptr) setup->percentDone = 0;
  // The decoder has reported its own failures to the host (never the
  // user's stop); its result is the pass's, once the cell array is closed.
  // A source that ends before the image data cannot be positioned there,
  // and the decoder would read the header's text as image data: it holds no
  // lines at all. (Only a failed seek counts: a host's procedure may answer
  // its seeks with a value other than the position.) A source that ends
  // with the header has no data either (a memory block whose data ends there
  // cannot be positioned just past its end); one that reaches past the
  // header and still fails the seek could not be read.
  int32_t decoded = FILTER_ERR_DATA;
  if (orxSeek(stream, kImageData, SEEK_SET) >= 0) {
    decoded = ReadGROUP4Data(setup, 100, strip, 1, kImageData, header->pelsPerLine, header->lineCount,
                             stream, rowsPerStrip, CellArrayABand, points, dims, -1, size);
  } else if (setup != nullptr) {
    const int32_t end = orxSeek(stream, 0, SEEK_END);
    orxgen_error(setup, FILTER_ERR_DATA, 0, lines,
                 end >= 0 && end <= kImageData ? G4_ENDED_RAN_OUT : G4_ENDED_UNREADABLE);
  }
  gdsf::endCellArray(driver);

  GlobalUnlock(block);
  GlobalFree(block);
  return decoded;
}
