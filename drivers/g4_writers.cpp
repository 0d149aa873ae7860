// Group 4 TIFF and PDF: the driver codes the page (G4PageCoder) and a
// module lays the file out around the coded data; the module loads on a
// thread of its own while the page is decoded and coded (ModuleLoad).
// TIFF's strip is appended to as the data comes, the file begun when the
// first coded bytes are there; a PDF's bands go to a scratch file and the
// PDF module makes the document of them at the end.
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

#include "g4_page_coder.h"
#include "raster_writer.h"
#include "scratch_file.h"
#include "writer_modules.h"

static_assert(cgidrv::CodedDigest::kSize == cgidrv::kPdfFileIdSize, "the page's digest is the PDF's identifier");
static_assert(cgidrv::G4PageCoder::kMaxBands <= cgidrv::kPdfMaxBands, "a PDF page takes every band");

namespace cgidrv {
namespace {

constexpr const char *kTiffModule = "cgidrv-tiff.so", *kPdfModule = "cgidrv-pdf.so";

// Loads a module on a thread of its own: libtiff and libharu, with their
// libraries, take a millisecond or so to load, which then pass while the page is
// decoded and coded. The writer takes the module when it needs it, waiting
// for the load if it is still going. Started once the coder's helper
// threads run: while the loader maps and relocates the libraries it holds
// the lock that starting a thread takes, and a thread started then waits
// for the whole load.
class ModuleLoad {
 public:
  ModuleLoad(const char *file, const char *entry) {
    try {
      thread_ = std::thread([file, entry] { moduleEntry(file, entry); });
    } catch (const std::system_error &) {
      // No thread: the module loads when the writer asks for it.
    }
  }
  ModuleLoad(const ModuleLoad &) = delete;
  ModuleLoad &operator=(const ModuleLoad &) = delete;
  ~ModuleLoad() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class TiffWriter : public RasterWriter {
 public:
  TiffWriter(ByteSink &output, const Raster &raster)
      : output_(output),
        raster_(raster),
        coder_(std::make_unique<G4PageCoder>(raster.width, raster.threads, 0,
                                             [this](const uint8_t *data, size_t size) { return append(data, size); })),
        load_(kTiffModule, kTiffEntry) {}
  ~TiffWriter() override {
    coder_.reset();  // its helper threads stop before the strip goes
  }

  int16_t row(const uint8_t *bits) override { return coder_->row(bits) ? 0 : failure(); }
  int16_t finish() override {
    if (!coder_->finish()) return failure();
    if (!strip_ && !startStrip()) return error_;  // a page that codes to nothing before its end
    return strip_->finish();
  }

 private:
  // The file is begun with the first coded bytes: by then the TIFF module
  // has loaded beside the decoding.
  bool startStrip() {
    error_ = kBadRequest;  // a module this installation lacks: the format cannot be written
    if (const auto start = moduleFunction<StartTiff>(kTiffModule, kTiffEntry))
      strip_.reset(start(output_, raster_, &error_));
    return strip_ != nullptr;
  }
  bool append(const uint8_t *data, size_t size) {
    if (!strip_ && !startStrip()) return false;
    if (strip_->append(data, size)) return true;
    error_ = kWriteFailed;
    return false;
  }
  int16_t failure() const { return error_ != 0 ? error_ : int16_t{kWriteFailed}; }

  ByteSink &output_;
  Raster raster_;
  std::unique_ptr<CodedStrip> strip_;
  int16_t error_ = 0;
  std::unique_ptr<G4PageCoder> coder_;
  ModuleLoad load_;  // after the coder: its threads first
};

class PdfWriter : public RasterWriter {
 public:
  PdfWriter(ByteSink &output, const Raster &raster) : output_(output), raster_(raster) {}
  ~PdfWriter() override {
    coder_.reset();
    if (scratch_ >= 0) ::close(scratch_);
  }

  int16_t begin() {
    scratch_ = openScratchFile();
    if (scratch_ < 0) return kWriteFailed;
    const int scratch = scratch_;
    coder_ = std::make_unique<G4PageCoder>(
        raster_.width, raster_.threads, raster_.pdfBandBytes,
        [scratch](const uint8_t *data, size_t size) { return appendToScratchFile(scratch, data, size); });
    load_ = std::make_unique<ModuleLoad>(kPdfModule, kPdfEntry);
    return 0;
  }

  int16_t row(const uint8_t *bits) override { return coder_->row(bits) ? 0 : kWriteFailed; }

  int16_t finish() override {
    if (!coder_->finish()) return kWriteFailed;
    const auto write = moduleFunction<WritePdf>(kPdfModule, kPdfEntry);
    if (!write) return kBadRequest;  // this installation cannot write PDF
    std::vector<PdfBand> bands;
    for (const G4PageCoder::Band &band : coder_->bands())
      bands.push_back(PdfBand{band.offset, band.size, band.firstRow, band.rows});
    // The page's data, size and density name it.
    CodedDigest page = coder_->digest();
    page.add((uint64_t{static_cast<uint32_t>(raster_.width)} << 32) | static_cast<uint32_t>(raster_.height));
    page.add(raster_.dpi);
    uint8_t fileId[CodedDigest::kSize];
    page.get(fileId);
    return write(output_, raster_, scratch_, bands.data(), bands.size(), fileId);
  }

 private:
  ByteSink &output_;
  Raster raster_;
  int scratch_ = -1;
  std::unique_ptr<G4PageCoder> coder_;
  std::unique_ptr<ModuleLoad> load_;
};

}  // namespace

std::unique_ptr<RasterWriter> startTiff(ByteSink &output, const Raster &raster, int16_t &error) {
  if (raster.width <= 0 || raster.height <= 0) {
    error = kBadRequest;  // TIFF has no empty image
    return nullptr;
  }
  return std::make_unique<TiffWriter>(output, raster);
}

std::unique_ptr<RasterWriter> startPdf(ByteSink &output, const Raster &raster, int16_t &error) {
  if (raster.width <= 0 || raster.height <= 0) {
    error = kBadRequest;  // a page has a size
    return nullptr;
  }
  auto writer = std::make_unique<PdfWriter>(output, raster);
  error = writer->begin();
  if (error != 0) return nullptr;
  return writer;
}

}  // namespace cgidrv
