// The PDF module: a one-page PDF whose page is the image at the size its
// density gives, around the Group 4 data that the driver coded into a
// scratch file as the rows arrived. libharu (libhpdf) lays out the document
// and writes it as it goes: the coded bands pass through it in pieces, read
// from the scratch file, so that no band is held in memory whole.
//
// libharu has no call that takes data already coded, so the images are made
// from its object layer (the headers it installs beside hpdf.h): a stream
// dictionary whose data comes from a reader of ours, marked as Group 4 data
// that libharu writes as it is.
#include <hpdf.h>
#include <hpdf_objects.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "raster_writer.h"

namespace cgidrv {
namespace {

// What the document's calls met: libharu reports each error here and
// returns its code, which the calls below pass up.
struct Failure {
  HPDF_STATUS first = HPDF_OK;
};

void HPDF_STDCALL noteError(HPDF_STATUS error, HPDF_STATUS, void *data) {
  Failure &failure = *static_cast<Failure *>(data);
  if (failure.first == HPDF_OK) failure.first = error;
}

// A band's coded data, read from the scratch file in libharu's pieces.
struct BandSource {
  int fd;
  uint64_t offset;
  uint32_t size, position;
};

HPDF_STATUS readBand(HPDF_Stream stream, HPDF_BYTE *data, HPDF_UINT *size) {
  BandSource &band = *static_cast<BandSource *>(stream->attr);
  const uint32_t want = std::min<uint32_t>(*size, band.size - band.position);
  uint32_t got = 0;
  while (got < want) {
    const ssize_t n = pread(band.fd, data + got, want - got, static_cast<off_t>(band.offset + band.position + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return HPDF_SetError(stream->error, HPDF_FILE_IO_ERROR, errno);
    got += static_cast<uint32_t>(n);
  }
  band.position += got;
  *size = got;
  return band.position == band.size ? HPDF_STREAM_EOF : HPDF_OK;
}

HPDF_STATUS seekBand(HPDF_Stream stream, HPDF_INT position, HPDF_WhenceMode mode) {
  BandSource &band = *static_cast<BandSource *>(stream->attr);
  const int64_t from = mode == HPDF_SEEK_SET ? 0 : mode == HPDF_SEEK_CUR ? band.position : band.size;
  const int64_t to = from + position;
  if (to < 0 || to > band.size) return HPDF_SetError(stream->error, HPDF_STREAM_EOF, 0);
  band.position = static_cast<uint32_t>(to);
  return HPDF_OK;
}

HPDF_INT32 tellBand(HPDF_Stream stream) {
  return static_cast<HPDF_INT32>(static_cast<BandSource *>(stream->attr)->position);
}

HPDF_UINT32 bandSize(HPDF_Stream stream) { return static_cast<BandSource *>(stream->attr)->size; }

// The document's bytes, into the driver's output.
HPDF_STATUS writeOutput(HPDF_Stream stream, const HPDF_BYTE *data, HPDF_UINT size) {
  ByteSink &output = *static_cast<ByteSink *>(stream->attr);
  return output.write(data, size) ? HPDF_OK : HPDF_SetError(stream->error, HPDF_FILE_IO_ERROR, 0);
}

// HPDF_OK when every call returned it, else the first code another returned.
HPDF_STATUS all(std::initializer_list<HPDF_STATUS> results) {
  for (HPDF_STATUS result : results)
    if (result != HPDF_OK) return result;
  return HPDF_OK;
}

// A band's image: `rows` rows of Group 4 data, K -1 (pure two-dimensional
// coding). The coder's white runs decode to 1 bits, which DeviceGray shows
// as white.
HPDF_Dict bandImage(HPDF_Doc pdf, const Raster &raster, int32_t rows, BandSource *source) {
  HPDF_Dict image = HPDF_DictStream_New(pdf->mmgr, pdf->xref);
  if (!image) return nullptr;
  image->header.obj_class |= HPDF_OSUBCLASS_XOBJECT;
  HPDF_Dict parameters = HPDF_Dict_New(pdf->mmgr);
  HPDF_Stream data = HPDF_CallbackReader_New(pdf->mmgr, readBand, seekBand, tellBand, bandSize, source);
  if (!parameters || !data) {
    if (parameters) HPDF_Dict_Free(parameters);
    if (data) HPDF_Stream_Free(data);
    return nullptr;
  }
  // The data is libharu's to free from here on, with the image.
  HPDF_Stream_Free(image->stream);
  image->stream = data;
  image->filter = HPDF_STREAM_FILTER_CCITT_DECODE;
  image->filterParams = parameters;
  const HPDF_STATUS made = all({
      HPDF_Dict_AddName(image, "Type", "XObject"),
      HPDF_Dict_AddName(image, "Subtype", "Image"),
      HPDF_Dict_AddNumber(image, "Width", raster.width),
      HPDF_Dict_AddNumber(image, "Height", rows),
      HPDF_Dict_AddName(image, "ColorSpace", "DeviceGray"),
      HPDF_Dict_AddNumber(image, "BitsPerComponent", 1),
      HPDF_Dict_AddNumber(parameters, "K", -1),
      HPDF_Dict_AddNumber(parameters, "Columns", raster.width),
      HPDF_Dict_AddNumber(parameters, "Rows", rows),
  });
  return made == HPDF_OK ? image : nullptr;
}

// A number as the document gives it: six decimals at most, whatever the
// locale. libharu's own reals will not do: it writes them as floats to five
// decimals, puts 32767 for any larger value, and writes a value a few
// millionths below a whole number as the whole number below it (3.999995
// comes out 3).
std::string decimal(double value) {
  char text[32];
  char *end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  return std::string(text, end);
}

// The page's size, width / dpi inches by height / dpi, in points. A reader
// makes the page ceil(points x dpi / 72) pixels, and a size that is exact in
// decimals can come out a hair over: it is written 1/1024 pixel short,
// rounded down. libharu has no number that can say it (its reals stop at
// 32767 points, and at 1 dpi a page of 456 pixels is wider), so the page's
// dictionary keeps the box's text hidden and writes it itself, after its
// other entries.
constexpr const char *kBoxText = "MediaBox text";

HPDF_STATUS writeMediaBox(HPDF_Dict page, HPDF_Stream stream) {
  HPDF_Binary box = static_cast<HPDF_Binary>(HPDF_Dict_GetItem(page, kBoxText, HPDF_OCLASS_BINARY));
  if (!box) return HPDF_PAGE_INVALID_SIZE;
  return all({HPDF_Stream_WriteStr(stream, "/MediaBox ["), HPDF_Stream_Write(stream, box->value, box->len),
              HPDF_Stream_WriteStr(stream, "]\012")});
}

HPDF_STATUS setPageSize(HPDF_Page page, const Raster &raster) {
  const double pixel = 72.0 / raster.dpi;
  auto shortOf = [&](int32_t pixels) { return std::floor((pixels * pixel - pixel / 1024) * 1e6) / 1e6; };
  const std::string text = "0 0 " + decimal(shortOf(raster.width)) + " " + decimal(shortOf(raster.height));
  HPDF_Binary box = HPDF_Binary_New(page->mmgr, reinterpret_cast<HPDF_BYTE *>(const_cast<char *>(text.data())),
                                    static_cast<HPDF_UINT>(text.size()));
  if (!box) return HPDF_FAILD_TO_ALLOC_MEM;
  const HPDF_STATUS added = HPDF_Dict_Add(page, kBoxText, box);
  if (added != HPDF_OK) return added;
  box->header.obj_id |= HPDF_OTYPE_HIDDEN;
  page->write_fn = writeMediaBox;
  HPDF_Dict_RemoveElement(page, "MediaBox");
  return HPDF_OK;
}

// Draws the bands in order, each over the last row of the one before (the
// same row in both), so that no renderer shows a seam between them.
// Renderers differ on an image edge that falls exactly on a pixel boundary
// (poppler paints one more column or row there and stretches the image into
// it; others paint the pixels whose centres are inside), and rounding puts
// the edge on either side. Each image therefore keeps 1/16 pixel clear of
// its edges, and every renderer gives its own pixels at the image's density.
// The image's place is written in the page's content as it is (libharu's
// reals would not do, above).
HPDF_STATUS drawBand(HPDF_Page page, const Raster &raster, const PdfBand &band, HPDF_Dict image) {
  const double pixel = 72.0 / raster.dpi, inset = pixel / 16;
  const double width = raster.width * pixel, height = band.rows * pixel;
  const double bottom = (raster.height - band.firstRow - band.rows) * pixel;
  const std::string place = decimal(width - 2 * inset) + " 0 0 " + decimal(height - 2 * inset) + " " +
                            decimal(inset) + " " + decimal(bottom + inset) + " cm\012";
  HPDF_Stream content = static_cast<HPDF_PageAttr>(page->attr)->stream;
  return all({HPDF_Page_GSave(page), HPDF_Stream_WriteStr(content, place.c_str()),
              HPDF_Page_ExecuteXObject(page, image), HPDF_Page_GRestore(page)});
}

// The document's identifier: the page's digest, in both its strings (a
// new document's two are the same), so the same image gives the same file.
HPDF_STATUS setFileId(HPDF_Doc pdf, const uint8_t *fileId) {
  HPDF_Array id = HPDF_Array_New(pdf->mmgr);
  if (!id) return HPDF_FAILD_TO_ALLOC_MEM;
  const HPDF_STATUS added = HPDF_Dict_Add(pdf->trailer, "ID", id);
  if (added != HPDF_OK) return added;
  for (int k = 0; k < 2; ++k) {
    HPDF_Binary digest = HPDF_Binary_New(pdf->mmgr, const_cast<HPDF_BYTE *>(fileId), kPdfFileIdSize);
    const HPDF_STATUS result = digest ? HPDF_Array_Add(id, digest) : HPDF_FAILD_TO_ALLOC_MEM;
    if (result != HPDF_OK) return result;
  }
  return HPDF_OK;
}

// Lays the document out and writes it into `output`.
HPDF_STATUS writeDocument(HPDF_Doc pdf, ByteSink &output, const Raster &raster, BandSource *sources,
                          const PdfBand *bands, size_t count, const uint8_t *fileId) {
  HPDF_Page page = HPDF_AddPage(pdf);
  if (!page) return HPDF_FAILD_TO_ALLOC_MEM;
  HPDF_STATUS result = setPageSize(page, raster);
  for (size_t k = 0; k < count && result == HPDF_OK; ++k) {
    HPDF_Dict image = bandImage(pdf, raster, bands[k].rows, &sources[k]);
    result = image ? drawBand(page, raster, bands[k], image) : HPDF_FAILD_TO_ALLOC_MEM;
  }
  if (result == HPDF_OK) result = setFileId(pdf, fileId);
  if (result != HPDF_OK) return result;
  // The document is written through a stream of ours in place of the
  // memory buffer that libharu would otherwise gather it in.
  pdf->stream = HPDF_CallbackWriter_New(pdf->mmgr, writeOutput, &output);
  if (!pdf->stream) return HPDF_FAILD_TO_ALLOC_MEM;
  return HPDF_SaveToStream(pdf);
}

}  // namespace
}  // namespace cgidrv

// The PDF module's entry (raster_writer.h).
extern "C" __attribute__((visibility("default"))) int16_t cgidrv_write_pdf(
    cgidrv::ByteSink &output, const cgidrv::Raster &raster, int scratch, const cgidrv::PdfBand *bands,
    size_t count, const uint8_t *fileId) {
  using namespace cgidrv;
  if (count == 0 || count > kPdfMaxBands) return kBadRequest;
  // libharu counts the document's bytes in 32 bits: a page that codes to
  // near 4 GiB (none that fits the format's sizes does) is refused.
  uint64_t total = 0;
  for (size_t k = 0; k < count; ++k) total += bands[k].size;
  if (total > UINT32_MAX - (uint64_t{1} << 24)) return kWriteFailed;
  BandSource *sources = static_cast<BandSource *>(std::calloc(count, sizeof(BandSource)));
  if (!sources) return kNoMemory;
  for (size_t k = 0; k < count; ++k)
    sources[k] = BandSource{scratch, bands[k].offset, static_cast<uint32_t>(bands[k].size), 0};
  Failure failure;
  HPDF_Doc pdf = HPDF_New(noteError, &failure);
  HPDF_STATUS result = pdf ? writeDocument(pdf, output, raster, sources, bands, count, fileId)
                           : HPDF_FAILD_TO_ALLOC_MEM;
  if (failure.first != HPDF_OK) result = failure.first;
  if (pdf) HPDF_Free(pdf);
  std::free(sources);
  if (result == HPDF_OK) return 0;
  return result == HPDF_FAILD_TO_ALLOC_MEM ? kNoMemory : kWriteFailed;
}
