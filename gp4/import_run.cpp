// One import of a GP4 file: open the source, read and check the CALS header,
// draw the image through the graphics driver, and close what was opened, in
// reverse order, on every path.
#include <ibgp4/gp4.h>
#include <ibgp4/platform.h>

#include "filter/filter.h"
#include "graphics/graphics.h"

namespace {

// The source of one import: the host's stream procedure, the host's memory
// block (when no name is given), or the named file.
flt::SourceRequest SourceOf(const FilterSetup *setup) {
  const InterpretStructure *interpret = setup->interpretStructure;
  const StatusRecord *status = setup->statusRecord;
  return flt::SourceRequest{setup->sourceName, setup->options.ioProc,
                            interpret ? interpret->streamInstance : 0,
                            status ? status->memoryBlock : nullptr};
}

int32_t ReadAndCheckHeader(FilterSetup *setup, void *stream, CalsHeader *header) {
  *header = CalsHeader{};
  if (ReadHeader(stream, header) != 0 || CheckHeader(header) != 0) {
    orxgen_error(setup, FILTER_ERR_HEADER);
    return FILTER_ERR_HEADER;
  }
  return FILTER_OK;
}

// The image's coordinate rectangle: the corners (0, 0) and (pixels per line,
// number of lines).
void ImageRectangle(const CalsHeader *header, CoordCell rect[4]) {
  const int16_t corners[4] = {0, 0, static_cast<int16_t>(header->pelsPerLine),
                              static_cast<int16_t>(header->lineCount)};
  for (int i = 0; i < 4; ++i) {
    rect[i] = CoordCell{};
    rect[i].integer = corners[i];
  }
}

// The first failure of a run stays its result: later steps go on and close
// what was opened, but a failure already reported to the host is never
// turned back into success.
void KeepFirst(int32_t *result, int32_t code) {
  if (*result == FILTER_OK) *result = code;
}

// The picture on an open device: frame, colours, image data, close. The
// driver's errors on slot 29 are fetched by BeginPic's error query, those on
// slots 58 and 310 by BeginPicBody's.
int32_t DrawPicture(FilterSetup *setup, void *stream, CalsHeader *header) {
  int32_t result = FILTER_OK;
  gdsf::vdcType(setup->driver, 0);
  Get_File_Size_Orxio(stream, setup);
  KeepFirst(&result, BeginPic(setup, "PICTURE 1"));
  CoordCell rect[4];
  ImageRectangle(header, rect);
  gdsf::vdcExtent(setup->driver, rect);
  SetViewport(setup, 0, rect, 2);
  KeepFirst(&result, BeginPicBody(setup));
  KeepFirst(&result, SetImageColors(setup));
  KeepFirst(&result, ReadImageData(setup, stream, header));
  EndPic(setup);
  KeepFirst(&result, CloseDevice(setup));
  return result;
}

// From loading the driver to unloading it: the device, the picture and the
// image data. The first failure is the result; what was opened is closed.
int32_t DrawImage(FilterSetup *setup, void *stream, CalsHeader *header) {
  setup->driver = OpenGDSF(nullptr);
  if (!setup->driver) {
    orxgen_error(setup, FILTER_ERR_RESOURCE);
    return FILTER_ERR_RESOURCE;
  }
  gdsf::hostStrings(setup->driver, setup->hostString1, setup->hostString2, setup->hostString3);
  int32_t result = OpenDevice(setup);
  if (result == FILTER_OK) result = DrawPicture(setup, stream, header);
  CloseGDSF(setup->driver);
  setup->driver = nullptr;
  return result;
}

}  // namespace

// The two-colour table of every image: index 0 white, index 1 black. The
// table's result (27, reported, when no memory is left) is passed on.
extern "C" int32_t SetImageColors(FilterSetup *setup) {
  static const uint8_t kColours[6] = {255, 255, 255, 0, 0, 0};
  return SetColorTable(setup, 0, 2, kColours);
}

extern "C" int32_t ibgp4(FilterSetup *setup) {
  setup->driver = nullptr;
  const flt::HostSource source(SourceOf(setup));
  if (!source.stream()) {
    orxgen_error(setup, FILTER_ERR_OPEN);
    return FILTER_ERR_OPEN;
  }
  CalsHeader header;
  int32_t result = ReadAndCheckHeader(setup, source.stream(), &header);
  if (result == FILTER_OK) result = DrawImage(setup, source.stream(), &header);
  return result;
}
