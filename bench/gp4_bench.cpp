// The Group 4 decoder against libtiff's: ReadGROUP4Data reading a memory
// stream with a strip writer that discards the rows, and TIFFReadEncodedStrip
// on the same coded data wrapped as a one-strip TIFF in memory. Both decode
// the same fixture files in the same run, in turns; the medians and their
// ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ibgp4/ibgp4.h>

#include "interleave.h"

namespace {

struct Image {
  // Sets only the name and goal, so main can list images as brace pairs; the remaining fields are
  // filled in while it registers the benchmarks.
  Image(const char *n, double g) : name(n), goal(g) {}
  std::string name;
  double goal;  // our time / libtiff's at most
  int width = 0, height = 0;
  std::vector<uint8_t> file;   // the CALS file
  std::vector<uint8_t> tiff;   // its coded data as a one-strip TIFF
};

// A file that cannot be opened yields an empty vector rather than an error, which main catches
// with its size check.
std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the coded data as the only strip of a Group 4 TIFF and reads the
// file back into memory.
std::vector<uint8_t> wrapAsTiff(const Image &image) {
  // mkstemp replaces the X's in place, so this has to be a writable array. The descriptor is
  // closed at once because TIFFOpen opens the file again by name.
  char path[] = "/tmp/ibgp4-g4-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  TIFF *tif = TIFFOpen(path, "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  // With as many rows per strip as the image has, strip 0 holds the whole picture, and Libtiff
  // below reads no other.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, image.height);
  // The raw call stores the bytes without encoding them, so libtiff later decodes the same codes
  // as ReadGROUP4Data. The first 2048 bytes are the CALS header and stay out; main has checked
  // that the file is at least that long.
  TIFFWriteRawStrip(tif, 0, const_cast<uint8_t *>(image.file.data() + 2048),
                    static_cast<tmsize_t>(image.file.size() - 2048));
  // Closing writes the TIFF directory, so the file must not be read back before this.
  TIFFClose(tif);
  std::vector<uint8_t> bytes = readFile(path);
  std::remove(path);
  return bytes;
}

// A TIFF held in memory, for TIFFClientOpen.
struct MemoryFile {
  const std::vector<uint8_t> *bytes;
  toff_t position = 0;
};
// Reads at most what is left and advances the position: with 100 bytes, position 90 and size 20,
// it copies 10 and returns 10. A position past the end counts as nothing left, since the unsigned
// subtraction would otherwise wrap.
tmsize_t memRead(thandle_t h, void *buffer, tmsize_t size) {
  MemoryFile *m = static_cast<MemoryFile *>(h);
  const toff_t left = m->bytes->size() > m->position ? m->bytes->size() - m->position : 0;
  const toff_t n = static_cast<toff_t>(size) < left ? static_cast<toff_t>(size) : left;
  std::memcpy(buffer, m->bytes->data() + m->position, n);
  m->position += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t memWrite(thandle_t, void *, tmsize_t) { return 0; }
toff_t memSeek(thandle_t h, toff_t offset, int whence) {
  MemoryFile *m = static_cast<MemoryFile *>(h);
  // Any whence other than SEEK_SET and SEEK_CUR counts from the end. The position is not clamped
  // here; memRead copes with one beyond the end.
  m->position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m->position + offset : m->bytes->size() + offset;
  return m->position;
}
// Nothing to release: the bytes belong to the Image and the MemoryFile is a local of Libtiff.
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile *>(h)->bytes->size(); }
int memMap(thandle_t h, void **base, toff_t *size) {
  MemoryFile *m = static_cast<MemoryFile *>(h);
  *base = const_cast<uint8_t *>(m->bytes->data());
  *size = m->bytes->size();
  return 1;
}
void memUnmap(thandle_t, void *, toff_t) {}

// Touching one byte of the strip keeps the compiler from treating the decoded rows as unused, at
// almost no cost to the measured time.
int32_t discard(FilterSetup *, uint8_t *strip, CoordCell *, SmallCell *, int16_t, int32_t) {
  benchmark::DoNotOptimize(strip[0]);
  return 0;
}

void Ours(benchmark::State &state, const Image *image) {
  // One byte longer than the file, to hold the 0xFF stored behind the data.
  void *block = GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(image->file.size() + 1));
  uint8_t *data = static_cast<uint8_t *>(GlobalLock(block));
  std::memcpy(data, image->file.data(), image->file.size());
  data[image->file.size()] = 0xFF;
  void *address = data;
  OrxSource source{};
  // The owner field receives the address of the pointer variable, not of the data itself; the
  // variable stays in scope until the stream is closed.
  source.owner = reinterpret_cast<intptr_t>(&address);
  source.blockSize = static_cast<intptr_t>(GlobalSize(block));
  void *stream = orxOpen(nullptr, &source, 0);
  auto setup = std::make_unique<FilterSetup>();
  StatusRecord status{};
  setup->statusRecord = &status;
  // The strip buffer as the image pass sizes it.
  const int spacing = ((image->width + 7) / 8 + 3) / 4 * 4;
  // Rows are padded to multiples of 4 bytes and the buffer is capped at 32767 bytes. A width of
  // 1203 gives 151 bytes, padded to 152; with 917 rows the cap applies, and size / spacing passes
  // 215 whole rows per strip.
  const int size = spacing * image->height < 32767 ? spacing * image->height : 32767;
  std::vector<uint8_t> strip(static_cast<size_t>(size), 0);
  for (auto _ : state) {
    // Each pass must start again at the coded data behind the 2048-byte header, because the
    // previous pass has moved the stream.
    orxSeek(stream, 2048, 0);
    setup->percentDone = 0;
    const int32_t result =
        ReadGROUP4Data(setup.get(), 100, strip.data(), 1, 2048, static_cast<uint16_t>(image->width),
                       static_cast<uint16_t>(image->height), stream, size / spacing, discard, nullptr,
                       nullptr, -1, size);
    if (result != 0) state.SkipWithError("decoding failed");
  }
  orxClose(stream);
  GlobalFree(block);
  // The value is the pixel count of one pass; the flag makes the library multiply it by the
  // iterations and divide by the time.
  state.counters["pixels/s"] = benchmark::Counter(
      static_cast<double>(image->width) * image->height, benchmark::Counter::kIsIterationInvariantRate);
}

void Libtiff(benchmark::State &state, const Image *image) {
  MemoryFile memory{&image->tiff};
  // The m in the mode turns memory mapping off, so libtiff fetches the strip through memRead even
  // though memMap is supplied.
  TIFF *tif = TIFFClientOpen("memory", "rm", &memory, memRead, memWrite, memSeek, memClose, memSize,
                             memMap, memUnmap);
  if (tif == nullptr) {
    state.SkipWithError("TIFFClientOpen failed");
    return;
  }
  std::vector<uint8_t> rows(static_cast<size_t>(TIFFStripSize(tif)));
  for (auto _ : state) {
    // A size of -1 asks for the whole strip, which fits because rows was sized by TIFFStripSize.
    if (TIFFReadEncodedStrip(tif, 0, rows.data(), -1) < 0) state.SkipWithError("libtiff failed");
    benchmark::DoNotOptimize(rows[0]);
  }
  TIFFClose(tif);
  state.counters["pixels/s"] = benchmark::Counter(
      static_cast<double>(image->width) * image->height, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char **argv) {
  TIFFSetWarningHandler(nullptr);
  const std::string folder = IBGP4_GP4_FIXTURES;
  std::vector<Image> images = {
      {"tasn1-p3-300dpi", 1.0}, {"bzip2-p5-200dpi", 1.0},   {"mime-p4-400dpi", 1.0},
      {"valgrind-p9-250dpi", 1.0}, {"drawing-1803x1201", 1.0}, {"noise-50pct", 1.2},
      {"noise-sparse-1203x917", 1.2},
  };
  for (Image &image : images) {
    image.file = readFile(folder + "/" + image.name + ".im.cal");
    if (image.file.size() < 2048 ||
        std::sscanf(reinterpret_cast<const char *>(image.file.data()) + 8 * 128, "rpelcnt: %d,%d",
                    &image.width, &image.height) != 2) {
      std::fprintf(stderr, "cannot read %s\n", image.name.c_str());
      return 1;
    }
    image.tiff = wrapAsTiff(image);
    for (const char *who : {"Ours/", "Libtiff/"})
      benchmark::RegisterBenchmark((who + image.name).c_str(), who[0] == 'O' ? Ours : Libtiff, &image)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.2);
  }
  benchmark::Initialize(&argc, argv);
  const char *runs = std::getenv("IBGP4_BENCH_RUNS");
  const int rounds = runs && std::atoi(runs) > 0 ? std::atoi(runs) : 7;
  std::printf("medians of %d runs, ours and libtiff's in turns\n", rounds);
  std::printf("%-24s %10s %10s %7s %s\n", "image", "ours Mpx/s", "tiff Mpx/s", "ratio", "goal");
  for (const Image &image : images) {
    const std::string ours = "Ours/" + image.name, theirs = "Libtiff/" + image.name;
    std::map<std::string, double> seconds = bench::interleavedMedians({theirs, ours}, rounds);
    if (!seconds.count(ours) || !seconds.count(theirs)) {
      std::printf("%-24s failed\n", image.name.c_str());
      continue;
    }
    const double mpx = static_cast<double>(image.width) * image.height / 1e6;
    const double r = seconds[ours] / seconds[theirs];
    std::printf("%-24s %10.0f %10.0f %7.2f <= %.1f %s\n", image.name.c_str(), mpx / seconds[ours],
                mpx / seconds[theirs], r, image.goal, r <= image.goal ? "ok" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
