// PBM (P4): a text header, then the rows as they are.
#include <cstdio>

#include "raster_writer.h"

namespace cgidrv {
namespace {

class PbmWriter : public RasterWriter {
 public:
  PbmWriter(ByteSink &output, const Raster &raster)
      : output_(output), rowBytes_((static_cast<size_t>(raster.width) + 7) / 8) {}
  int16_t row(const uint8_t *bits) override { return output_.write(bits, rowBytes_) ? 0 : kWriteFailed; }
  int16_t finish() override { return 0; }

 private:
  ByteSink &output_;
  size_t rowBytes_;
};

}  // namespace

std::unique_ptr<RasterWriter> startPbm(ByteSink &output, const Raster &raster, int16_t &error) {
  char header[64];
  const int n = std::snprintf(header, sizeof header, "P4\n%d %d\n", raster.width, raster.height);
  if (!output.write(header, static_cast<size_t>(n))) {
    error = kWriteFailed;
    return nullptr;
  }
  return std::make_unique<PbmWriter>(output, raster);
}

}  // namespace cgidrv
