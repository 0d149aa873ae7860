// Bilevel PNG with the density in pHYs. libpng writes the signature, the
// header chunks and the chunk framing; the image data is one zlib stream
// deflated in stripes by several threads (StripeDeflate), which libpng's own
// compressor cannot do, handed to libpng one IDAT chunk per stripe.
#include <png.h>
#include <setjmp.h>

#include <cmath>
#include <vector>

#include "raster_writer.h"
#include "stripe_deflate.h"

namespace cgidrv {
namespace {

class PngWriter : public RasterWriter {
 public:
  PngWriter(ByteSink &output, const Raster &raster)
      : output_(output),
        rowBytes_((static_cast<size_t>(raster.width) + 7) / 8),
        line_(rowBytes_ + 1, 0),
        deflate_(raster.threads, [this](const uint8_t *data, size_t size) { return writeChunk("IDAT", data, size); }) {}
  ~PngWriter() override {
    if (png_) png_destroy_write_struct(&png_, &info_);
  }

  int16_t begin(const Raster &raster);
  int16_t row(const uint8_t *bits) override;
  int16_t finish() override;

 private:
  static void writeData(png_structp png, png_bytep data, png_size_t size);
  static void flushData(png_structp) {}
  static void onError(png_structp png, png_const_charp);
  static void onWarning(png_structp, png_const_charp) {}
  bool writeChunk(const char *name, const uint8_t *data, size_t size);

  ByteSink &output_;
  size_t rowBytes_;
  std::vector<uint8_t> line_;  // the filter byte (0, none) and the row, 0 = black
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  jmp_buf escape_;
  StripeDeflate deflate_;
};

void PngWriter::writeData(png_structp png, png_bytep data, png_size_t size) {
  auto *self = static_cast<PngWriter *>(png_get_io_ptr(png));
  if (!self->output_.write(data, size)) png_error(png, "write failed");
}

void PngWriter::onError(png_structp png, png_const_charp) {
  longjmp(static_cast<PngWriter *>(png_get_error_ptr(png))->escape_, 1);
}

int16_t PngWriter::begin(const Raster &raster) {
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, onError, onWarning);
  if (!png_) return kNoMemory;
  info_ = png_create_info_struct(png_);
  if (!info_) return kNoMemory;
  if (setjmp(escape_)) return kWriteFailed;
  png_set_write_fn(png_, this, writeData, flushData);
  png_set_IHDR(png_, info_, static_cast<png_uint_32>(raster.width), static_cast<png_uint_32>(raster.height), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  const auto perMetre = static_cast<png_uint_32>(std::lround(raster.dpi / 0.0254));
  png_set_pHYs(png_, info_, perMetre, perMetre, PNG_RESOLUTION_METER);
  png_write_info(png_, info_);
  return 0;
}

bool PngWriter::writeChunk(const char *name, const uint8_t *data, size_t size) {
  if (setjmp(escape_)) return false;
  png_write_chunk(png_, reinterpret_cast<png_const_bytep>(name), data, size);
  return true;
}

// PNG's grey scale has 0 for black: the row is inverted on its way in. (In
// locals: with stores of bytes in the loop, members would be read again at
// every byte, and the loop would not be vectorised.)
int16_t PngWriter::row(const uint8_t *bits) {
  uint8_t *to = line_.data() + 1;
  const size_t count = rowBytes_;
  for (size_t i = 0; i < count; ++i) to[i] = static_cast<uint8_t>(~bits[i]);
  return deflate_.append(line_.data(), line_.size()) ? 0 : kWriteFailed;
}

int16_t PngWriter::finish() {
  if (!deflate_.finish()) return kWriteFailed;
  return writeChunk("IEND", nullptr, 0) ? 0 : kWriteFailed;
}

}  // namespace

std::unique_ptr<RasterWriter> startPng(ByteSink &output, const Raster &raster, int16_t &error) {
  if (raster.width <= 0 || raster.height <= 0) {
    error = kBadRequest;  // PNG has no empty image
    return nullptr;
  }
  auto writer = std::make_unique<PngWriter>(output, raster);
  error = writer->begin(raster);
  if (error != 0) return nullptr;
  return writer;
}

}  // namespace cgidrv
