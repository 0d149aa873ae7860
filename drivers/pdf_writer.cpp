// The PDF module: a one-page PDF whose page is the image at the size its
// density gives, around the Group 4 strip that the TIFF module coded into a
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

// The coded strip, handed to qpdf when it writes the image. qpdf's writer
// gathers a stream's data in a buffer before it writes it, and copies that
// once more: the strip goes in one piece, mapped from the scratch file, so
// that the buffer is allocated once at its size instead of growing to twice
// it. Peak: about twice the coded page, while qpdf writes the image.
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

QPDFObjectHandle imageStream(QPDF &pdf, const Raster &raster, std::shared_ptr<StripProvider> strip) {
  QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
  QPDFObjectHandle dictionary = image.getDict();
  dictionary.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dictionary.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dictionary.replaceKey("/Width", QPDFObjectHandle::newInteger(raster.width));
  dictionary.replaceKey("/Height", QPDFObjectHandle::newInteger(raster.height));
  dictionary.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
  dictionary.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(1));
  // K -1: pure two-dimensional coding (Group 4). The coder's white runs
  // decode to 1 bits, which DeviceGray shows as white.
  QPDFObjectHandle parameters = QPDFObjectHandle::newDictionary();
  parameters.replaceKey("/K", QPDFObjectHandle::newInteger(-1));
  parameters.replaceKey("/Columns", QPDFObjectHandle::newInteger(raster.width));
  parameters.replaceKey("/Rows", QPDFObjectHandle::newInteger(raster.height));
  image.replaceStreamData(strip, QPDFObjectHandle::newName("/CCITTFaxDecode"), parameters);
  // qpdf cannot decode Group 4: without this it would read the strip once in
  // an attempt to recompress it, fail, and read it again to copy it.
  image.setFilterOnWrite(false);
  return image;
}

std::string number(double value) { return QPDFObjectHandle::newReal(value, 6, true).unparse(); }

// The page: width / dpi inches by height / dpi, in points, with the image
// filling it. Renderers differ on an image edge that falls exactly on a pixel
// boundary (poppler paints one more column or row there and stretches the
// image into it; others paint the pixels whose centres are inside), and
// rounding puts the edge on either side. The image therefore keeps 1/16
// pixel clear of the page's edges, and every renderer gives its own pixels
// at the image's density.
void addPage(QPDF &pdf, const Raster &raster, QPDFObjectHandle image) {
  const double width = raster.width * 72.0 / raster.dpi, height = raster.height * 72.0 / raster.dpi;
  // A reader makes the page ceil(points x dpi / 72) pixels, where a size
  // that is exact in decimals can come out a hair over: it is written 1/1024
  // pixel short, rounded down.
  const double pixel = 72.0 / raster.dpi, inset = pixel / 16;
  auto shortOf = [&](double points) { return std::floor((points - pixel / 1024) * 1e6) / 1e6; };
  QPDFObjectHandle box = QPDFObjectHandle::newArray();
  for (double value : {0.0, 0.0, shortOf(width), shortOf(height)})
    box.appendItem(QPDFObjectHandle::newReal(value, 6, true));
  const std::string draw = "q " + number(width - 2 * inset) + " 0 0 " + number(height - 2 * inset) + " " +
                           number(inset) + " " + number(inset) + " cm /Im0 Do Q\n";
  QPDFObjectHandle objects = QPDFObjectHandle::newDictionary();
  objects.replaceKey("/Im0", image);
  QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/XObject", objects);
  QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", box);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, draw));
  QPDFPageDocumentHelper(pdf).addPage(pdf.makeIndirectObject(page), false);
}

// Lays the document out and writes it.
void writeDocument(ByteSink &output, const Raster &raster, std::shared_ptr<StripProvider> strip) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.emptyPDF();
  addPage(pdf, raster, imageStream(pdf, raster, std::move(strip)));
  OutputPipeline pipeline(output);
  QPDFWriter writer(pdf);
  writer.setOutputPipeline(&pipeline);
  writer.setDeterministicID(true);  // the same image gives the same file
  writer.setDecodeLevel(qpdf_dl_none);
  writer.write();
}

}  // namespace
}  // namespace cgidrv

// The PDF module's entry (raster_writer.h).
extern "C" __attribute__((visibility("default"))) int16_t cgidrv_write_pdf(
    cgidrv::ByteSink &output, const cgidrv::Raster &raster, int scratch, uint64_t offset, uint64_t size) {
  try {
    cgidrv::writeDocument(output, raster, std::make_shared<cgidrv::StripProvider>(scratch, offset, size));
  } catch (const std::bad_alloc &) {
    return cgidrv::kNoMemory;
  } catch (...) {
    return cgidrv::kWriteFailed;
  }
  return 0;
}
