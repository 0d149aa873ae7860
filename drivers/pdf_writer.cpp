// The PDF module: a one-page PDF whose page is the image at the size its
// density gives, around the Group 4 data that the driver coded into a
// scratch file as the rows arrived. qpdf lays out the document.
#include <sys/mman.h>
#include <unistd.h>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "raster_writer.h"

namespace cgidrv {
namespace {

// qpdf's output, into the driver's output file.
class OutputPipeline : public Pipeline {
 public:
  explicit OutputPipeline(ByteSink &output) : Pipeline("cgidrv output", nullptr), output_(output) {}
  void write(unsigned char const *data, size_t size) override {
    if (!output_.write(data, size)) throw std::runtime_error("cannot write the output");
  }
  void finish() override {}

 private:
  ByteSink &output_;
};

// A band's coded data, handed to qpdf when it writes the band's image.
// qpdf 11's writer gathers a stream's data in a buffer before it writes it,
// and copies that once more: the data goes in one piece, mapped from the
// scratch file, so that the buffer is allocated once at its size instead of
// growing to twice it. Peak: twice the largest band, while qpdf writes it;
// the driver cuts a large page into bands to keep that small.
class StripProvider : public QPDFObjectHandle::StreamDataProvider {
 public:
  StripProvider(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  void provideStreamData(QPDFObjGen const &, Pipeline *pipeline) override {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t start = offset_ - offset_ % page, length = offset_ + size_ - start;
    void *mapped = mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(start));
    if (mapped == MAP_FAILED) throw std::runtime_error("cannot map the coded image");
    const unsigned char *strip = static_cast<const unsigned char *>(mapped) + (offset_ - start);
    try {
      pipeline->write(strip, static_cast<size_t>(size_));
    } catch (...) {
      munmap(mapped, static_cast<size_t>(length));
      throw;
    }
    munmap(mapped, static_cast<size_t>(length));
    pipeline->finish();
  }

 private:
  int fd_;
  uint64_t offset_, size_;
};

QPDFObjectHandle imageStream(QPDF &pdf, const Raster &raster, int32_t rows, std::shared_ptr<StripProvider> strip) {
  QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
  QPDFObjectHandle dictionary = image.getDict();
  dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dictionary.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dictionary.replaceKey("/Width", QPDFObjectHandle::newInteger(raster.width));
  dictionary.replaceKey("/Height", QPDFObjectHandle::newInteger(rows));
  dictionary.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
  dictionary.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
  // K -1: pure two-dimensional coding (Group 4). The coder's white runs
  // decode to 1 bits, which DeviceGray shows as white.
  QPDFObjectHandle parameters = QPDFObjectHandle::newDictionary();
  parameters.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
  parameters.replaceKey("/Columns", QPDFObjectHandle::newInteger(raster.width));
  parameters.replaceKey("/Rows", QPDFObjectHandle::newInteger(rows));
  image.replaceStreamData(strip, QPDFObjectHandle::newName("/CCITTFaxDecode"), parameters);
  // qpdf cannot decode Group 4: without this it would read the strip once in
  // an attempt to recompress it, fail, and read it again to copy it.
  image.setFilterOnWrite(false);
  return image;
}

std::string number(double value) { return QPDFObjectHandle::newReal(value, 6, true).unparse(); }

// A band's image, top to bottom in the page's rows.
struct BandImage {
  QPDFObjectHandle image;
  int32_t firstRow, rows;
};

// Draws the bands in order, each over the last row of the one before (the
// same row in both), so that no renderer shows a seam between them.
// Renderers differ on an image edge that falls exactly on a pixel boundary
// (poppler paints one more column or row there and stretches the image into
// it; others paint the pixels whose centres are inside), and rounding puts
// the edge on either side. Each image therefore keeps 1/16 pixel clear of
// its edges, and every renderer gives its own pixels at the image's density.
std::string drawing(const Raster &raster, const std::vector<BandImage> &bands, QPDFObjectHandle objects) {
  const double pixel = 72.0 / raster.dpi, inset = pixel / 16, width = raster.width * 72.0 / raster.dpi;
  std::string draw;
  for (size_t k = 0; k < bands.size(); ++k) {
    const std::string name = "/Im" + std::to_string(k);
    objects.replaceKey(name, bands[k].image);
    const double height = bands[k].rows * 72.0 / raster.dpi;
    const double bottom = (raster.height - bands[k].firstRow - bands[k].rows) * 72.0 / raster.dpi;
    draw += "q " + number(width - 2 * inset) + " 0 0 " + number(height - 2 * inset) + " " + number(inset) + " " +
            number(bottom + inset) + " cm " + name + " Do Q\n";
  }
  return draw;
}

// The page: width / dpi inches by height / dpi, in points, with the image
// filling it.
void addPage(QPDF &pdf, const Raster &raster, const std::vector<BandImage> &bands) {
  const double width = raster.width * 72.0 / raster.dpi, height = raster.height * 72.0 / raster.dpi;
  // A reader makes the page ceil(points x dpi / 72) pixels, where a size
  // that is exact in decimals can come out a hair over: it is written 1/1024
  // pixel short, rounded down.
  const double pixel = 72.0 / raster.dpi;
  auto shortOf = [&](double points) { return std::floor((points - pixel / 1024) * 1e6) / 1e6; };
  QPDFObjectHandle box = QPDFObjectHandle::newArray();
  for (double value : {0.0, 0.0, shortOf(width), shortOf(height)})
    box.appendItem(QPDFObjectHandle::newReal(value, 6, true));
  QPDFObjectHandle objects = QPDFObjectHandle::newDictionary();
  const std::string draw = drawing(raster, bands, objects);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", objects);
  QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", box);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, draw));
  QPDFPageDocumentHelper(pdf).addPage(pdf.makeIndirectObject(page), false);
}

// The document's identifier: the page's digest, put in the trailer, which
// qpdf takes as the identifier's first string; told to write a static
// identifier, it writes its own fixed second one. Its other ways to make
// the identifier hash the time (the same image would not give the same
// file) or the whole file as written, which is slower than writing it
// (2.5 ms for a page of 1.35 MB).
void setFileId(QPDF &pdf, QPDFWriter &writer, const uint8_t *fileId) {
  const std::string id(reinterpret_cast<const char *>(fileId), kPdfFileIdSize);
  pdf.getTrailer().replaceKey("/ID", QPDFObjectHandle::newArray({QPDFObjectHandle::newString(id),
                                                                  QPDFObjectHandle::newString(id)}));
  writer.setStaticID(true);
}

// Lays the document out and writes it.
void writeDocument(ByteSink &output, const Raster &raster, int scratch, const PdfBand *bands, size_t count,
                   const uint8_t *fileId) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.emptyPDF();
  std::vector<BandImage> images;
  for (size_t k = 0; k < count; ++k) {
    auto data = std::make_shared<StripProvider>(scratch, bands[k].offset, bands[k].size);
    images.push_back(BandImage{imageStream(pdf, raster, bands[k].rows, std::move(data)), bands[k].firstRow,
                               bands[k].rows});
  }
  addPage(pdf, raster, images);
  OutputPipeline pipeline(output);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&pipeline);
  setFileId(pdf, writer, fileId);  // the same image gives the same file
  writer.setDecodeLevel(qpdf_dl_none);
  // The page's drawing is a few dozen bytes a band: deflating it would cost
  // more time (a zlib stream set up) than it saves bytes.
  writer.setCompressStreams(false);
  writer.write();
}

}  // namespace
}  // namespace cgidrv

// The PDF module's entry (raster_writer.h).
extern "C" __attribute__((visibility("default"))) int16_t cgidrv_write_pdf(
    cgidrv::ByteSink &output, const cgidrv::Raster &raster, int scratch, const cgidrv::PdfBand *bands,
    size_t count, const uint8_t *fileId) {
  if (count == 0) return cgidrv::kBadRequest;
  try {
    cgidrv::writeDocument(output, raster, scratch, bands, count, fileId);
  } catch (const std::bad_alloc &) {
    return cgidrv::kNoMemory;
  } catch (...) {
    return cgidrv::kWriteFailed;
  }
  return 0;
}
