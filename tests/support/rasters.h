// Independent readers of the driver's outputs, for the tests: libpng,
// libtiff and poppler's pdftoppm give back the pixels (P4 rows, 1 = black,
// padding bits 0) and the density each format carries.
#pragma once

#include <png.h>
#include <setjmp.h>
#include <tiffio.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/shell.h"

namespace ibgp4_test {

struct Bitmap {
  int width = 0, height = 0;
  double dpi = 0;     // 0: the format says nothing
  std::string bits;   // rows of ceil(width / 8) bytes

  bool operator==(const Bitmap &other) const {
    return width == other.width && height == other.height && bits == other.bits;
  }
};

using RowSink = std::function<void(int y, const uint8_t *bits)>;

inline uint8_t LastByteMask(int width) { return static_cast<uint8_t>(0xFF00 >> (((width - 1) & 7) + 1)); }

// A P4 file's rows; false when it is not one.
inline bool ParsePbm(const std::string &data, Bitmap &image) {
  size_t pos = 0;
  auto token = [&]() {
    while (pos < data.size() && (data[pos] == '#' || std::isspace(static_cast<unsigned char>(data[pos])))) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else {
        ++pos;
      }
    }
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) ++pos;
    return data.substr(start, pos - start);
  };
  if (token() != "P4") return false;
  image.width = std::atoi(token().c_str());
  image.height = std::atoi(token().c_str());
  ++pos;  // the single blank after the height
  image.bits = data.substr(pos);
  return image.bits.size() == static_cast<size_t>((image.width + 7) / 8) * image.height;
}

// Every row of a one-bit grey PNG through libpng's row-by-row reader.
inline bool ReadPngRows(const std::string &path, Bitmap &shape, const RowSink &sink) {
  FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<uint8_t> row;
  bool ok = false;
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    shape.width = static_cast<int>(png_get_image_width(png, info));
    shape.height = static_cast<int>(png_get_image_height(png, info));
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) shape.dpi = x * 0.0254;
    if (png_get_bit_depth(png, info) == 1 && png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY &&
        png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
      row.resize(png_get_rowbytes(png, info));
      for (int r = 0; r < shape.height; ++r) {
        png_read_row(png, row.data(), nullptr);
        for (uint8_t &byte : row) byte = static_cast<uint8_t>(~byte);  // PNG's 0 is black
        if (!row.empty()) row.back() &= LastByteMask(shape.width);
        sink(r, row.data());
      }
      ok = true;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

// Every row of a one-bit TIFF through libtiff's scanline reader.
inline bool ReadTiffRows(const std::string &path, Bitmap &shape, const RowSink &sink) {
  TIFFSetErrorHandler(nullptr);
  TIFF *tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return false;
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, photometric = 0, unit = RESUNIT_INCH;
  float resolution = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution) && unit == RESUNIT_INCH) shape.dpi = resolution;
  shape.width = static_cast<int>(width);
  shape.height = static_cast<int>(height);
  bool ok = bits == 1;
  std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
  for (uint32_t r = 0; ok && r < height; ++r) {
    ok = TIFFReadScanline(tiff, row.data(), r, 0) == 1;
    if (photometric == PHOTOMETRIC_MINISBLACK)
      for (uint8_t &byte : row) byte = static_cast<uint8_t>(~byte);
    if (!row.empty()) row.back() &= LastByteMask(shape.width);
    if (ok) sink(static_cast<int>(r), row.data());
  }
  TIFFClose(tiff);
  return ok;
}

inline bool Collect(bool (*reader)(const std::string &, Bitmap &, const RowSink &), const std::string &path,
                    Bitmap &image) {
  image = Bitmap();
  return reader(path, image, [&](int, const uint8_t *bits) {
    image.bits.append(reinterpret_cast<const char *>(bits), (static_cast<size_t>(image.width) + 7) / 8);
  });
}

inline bool ReadPng(const std::string &path, Bitmap &image) { return Collect(ReadPngRows, path, image); }
inline bool ReadTiff(const std::string &path, Bitmap &image) { return Collect(ReadTiffRows, path, image); }

// The page as poppler draws it at `dpi`, one bit a pixel.
inline bool RenderPdf(const std::string &path, int dpi, Bitmap &image) {
  image = Bitmap();
  const std::string command = "pdftoppm -r " + std::to_string(dpi) + " -mono " + Quote(path) + " 2>/dev/null";
  if (!ParsePbm(CommandOutput(command), image)) return false;
  image.dpi = dpi;
  return true;
}

// The page size in points that pdfinfo reports ("Page size: 612 x 792 pts").
inline bool PdfPageSize(const std::string &path, double &width, double &height) {
  const std::string info = CommandOutput("pdfinfo " + Quote(path) + " 2>/dev/null");
  const size_t at = info.find("Page size:");
  return at != std::string::npos && std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &width, &height) == 2;
}

// Whether qpdf finds the file sound.
inline bool QpdfChecks(const std::string &path) {
  return std::system(("qpdf --check " + Quote(path) + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace ibgp4_test
