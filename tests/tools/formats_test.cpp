// gp4 convert to every format, checked by independent readers (libpng,
// libtiff, poppler's pdftoppm, qpdf --check): the same pixels as the PBM
// output, the density of the header or of --dpi, info as a checker, outputs
// that are not regular files, and the memory of one conversion at any size.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/g4_cals.h"
#include "support/rasters.h"
#include "tool_support.h"

namespace {

namespace fs = std::filesystem;
using ibgp4_test::Bitmap;
using tooltest::gp4;
using tooltest::Quote;
using tooltest::read;
using tooltest::Result;
using tooltest::TempDir;

const fs::path kFixtures = fs::path(IBGP4_FIXTURES) / "gp4";
const fs::path kSample = fs::path(IBGP4_SOURCE_DIR) / "samples" / "drawing.cal";

struct Format {
  const char *name, *extension;
};
const Format kImageFormats[] = {{"png", ".png"}, {"tiff", ".tif"}, {"pdf", ".pdf"}};

// The pixels of an output, by its format; a PDF drawn by poppler at `dpi`.
Bitmap decode(const std::string &path, const std::string &format, int dpi) {
  Bitmap image;
  bool ok = false;
  if (format == "pbm") ok = ibgp4_test::ParsePbm(read(path), image);
  if (format == "png") ok = ibgp4_test::ReadPng(path, image);
  if (format == "tiff") ok = ibgp4_test::ReadTiff(path, image);
  if (format == "pdf") ok = ibgp4_test::RenderPdf(path, dpi, image);
  EXPECT_TRUE(ok) << path << " is not a readable " << format;
  return image;
}

// The density a fixture's header gives (its rdensty record).
int headerDensity(const fs::path &cal) {
  const std::string header = read(cal).substr(9 * 128, 128);
  return std::atoi(header.c_str() + header.find(':') + 1);
}

std::vector<fs::path> corpus() {
  std::vector<fs::path> found{kSample};
  for (const auto &entry : fs::directory_iterator(kFixtures))
    if (entry.path().extension() == ".cal") found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// Every drawing of the corpus in every format: the pixels of its PBM output,
// a PDF that qpdf finds sound and that poppler draws at the file's density
// pixel for pixel, within 1.3 times the size of the CALS file.
TEST(Gp4Formats, EveryFormatGivesThePbmPixels) {
  TempDir dir;
  for (const fs::path &cal : corpus()) {
    const std::string pbm = dir.file("out.pbm");
    ASSERT_EQ(gp4("convert -q " + Quote(cal) + " " + Quote(pbm)).code, 0) << cal;
    const Bitmap expected = decode(pbm, "pbm", 0);
    const int dpi = headerDensity(cal);
    for (const Format &format : kImageFormats) {
      const std::string out = dir.file(std::string("out") + format.extension);
      Result r = gp4("convert -q " + Quote(cal) + " " + Quote(out));
      ASSERT_EQ(r.code, 0) << cal << " " << format.name << ": " << r.err;
      EXPECT_TRUE(decode(out, format.name, dpi) == expected) << cal << " as " << format.name;
    }
    const std::string pdf = dir.file("out.pdf");
    EXPECT_TRUE(ibgp4_test::QpdfChecks(pdf)) << cal;
    EXPECT_LE(fs::file_size(pdf), fs::file_size(cal) * 13 / 10) << cal;
    EXPECT_EQ(std::system(("tiffinfo " + Quote(dir.file("out.tif")) + " >/dev/null 2>&1").c_str()), 0) << cal;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

// The same image gives the same PDF, byte for byte: one file at a time or
// four at once in one process (each laid out by its own document), and
// again in a second run; its identifier is the page's digest in both of the
// trailer's strings, which differ between drawings.
TEST(Gp4Formats, PdfIsTheSameFileForTheSameImage) {
  TempDir one, four;
  std::string inputs;
  for (const fs::path &cal : corpus()) {
    const std::string out = one.file(cal.stem().string() + ".pdf");
    ASSERT_EQ(gp4("convert -q " + Quote(cal) + " " + Quote(out)).code, 0) << cal;
    inputs += " " + Quote(cal);
  }
  ASSERT_EQ(gp4("convert -q -j 4 --format pdf -o " + Quote(four.path().string()) + inputs).code, 0);
  std::set<std::string> ids;
  for (const fs::path &cal : corpus()) {
    const std::string name = cal.stem().string() + ".pdf", pdf = read(one.file(name));
    EXPECT_EQ(pdf, read(four.file(name))) << name << " differs when made beside others";
    const size_t at = pdf.rfind("/ID [");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string id = pdf.substr(at, pdf.find(']', at) - at);
    const size_t first = id.find('<'), second = id.find('<', first + 1);
    ASSERT_NE(second, std::string::npos) << id;
    EXPECT_EQ(id.substr(first, 34), id.substr(second, 34)) << id;
    EXPECT_EQ(id.find('>', first), first + 33) << "not 16 bytes: " << id;
    ids.insert(id.substr(first, 34));
  }
  EXPECT_GT(ids.size(), 1u) << "every drawing has the same identifier";
  const fs::path cal = corpus().front();
  const std::string again = one.file("again.pdf");
  ASSERT_EQ(gp4("convert -q " + Quote(cal) + " " + Quote(again)).code, 0);
  EXPECT_EQ(read(again), read(one.file(cal.stem().string() + ".pdf")));
}

// A 40 x 20 drawing whose header says what `records` says.
std::string smallDrawing(const TempDir &dir, const std::string &name, const std::map<int, std::string> &records) {
  const std::string path = dir.file(name);
  EXPECT_TRUE(ibgp4_test::WriteG4Cals(path, 40, 20, [](int y, uint8_t *bits) { bits[y % 5] = 0xF0; }, records));
  return path;
}

// The density written into an output: PNG's pHYs, TIFF's resolution, or
// what a PDF page of 40 pixels' width measures.
double densityOf(const std::string &path, const std::string &format) {
  Bitmap image;
  if (format == "png") ibgp4_test::ReadPng(path, image);
  if (format == "tiff") ibgp4_test::ReadTiff(path, image);
  if (format == "pdf") {
    double width = 0, height = 0;
    if (ibgp4_test::PdfPageSize(path, width, height)) image.dpi = 40 * 72.0 / width;
  }
  return image.dpi;
}

// The header's rdensty record gives the density, 200 when it is missing or
// not a density; --dpi overrides it. info says the same as the outputs carry.
TEST(Gp4Formats, DensityFromTheHeaderOrTheOption) {
  TempDir dir;
  struct Case {
    std::string record9, option;
    int dpi;
    const char *shown;
  };
  const Case cases[] = {
      {"rdensty: 0300", "", 300, "300 dpi,"},
      {"rdensty: 0300", "--dpi 150", 150, "150 dpi,"},
      {"rdensty: 1200", "", 1200, "1200 dpi,"},
      {"rdensty: NONE", "", 200, "200 dpi (default)"},
      {"rdensty: 0000", "", 200, "200 dpi (default)"},
      {"notes: 0300", "", 200, "200 dpi (default)"},
      {"", "", 200, "200 dpi (default)"},
  };
  for (const Case &c : cases) {
    const std::string cal = smallDrawing(dir, "in.cal", {{9, c.record9}});
    const Result info = gp4("info " + c.option + " " + Quote(cal));
    EXPECT_EQ(info.code, 0) << c.record9 << info.err;
    EXPECT_NE(info.out.find(c.shown), std::string::npos) << c.record9 << ": " << info.out;
    for (const Format &format : kImageFormats) {
      const std::string out = dir.file(std::string("out") + format.extension);
      ASSERT_EQ(gp4("convert -q " + c.option + " " + Quote(cal) + " " + Quote(out)).code, 0);
      EXPECT_NEAR(densityOf(out, format.name), c.dpi, c.dpi * 1e-4) << c.record9 << " " << format.name;
    }
  }
}

// info prints one line a file and fails (exit 1, the file and the cause on
// standard error) for every file convert would refuse.
TEST(Gp4Info, ChecksWhatConvertWouldRefuse) {
  TempDir dir;
  const std::string good = smallDrawing(dir, "good.cal", {{7, "rorient: 090,000"}});
  std::ofstream(dir.file("short.cal"), std::ios::binary) << read(good).substr(0, 1000);
  struct Case {
    std::string name;
    std::map<int, std::string> records;
    const char *cause;
  };
  const Case cases[] = {
      {"type2.cal", {{6, "rtype: 2"}}, "not a CALS Type 1 raster file"},
      {"type0.cal", {{6, "rtype: 0 1"}}, "not a CALS Type 1 raster file"},
      {"wide.cal", {{8, "rpelcnt: 040000,000020"}}, "image size 40000x20 is out of range"},
      {"empty.cal", {{8, "rpelcnt: 000040,000000"}}, "image size 40x0 is out of range"},
      {"nosize.cal", {{8, "rpelcnt: 000040"}}, "no image size"},
  };
  std::vector<std::pair<std::string, std::string>> refused = {
      {dir.file("short.cal"), "cut short (1000 of 2048 bytes)"},
      {dir.file("missing.cal"), "No such file or directory"},
  };
  for (const Case &c : cases) {
    std::string data = read(good);
    for (const auto &record : c.records) {
      std::string text = record.second;
      text.resize(128, ' ');
      data.replace(static_cast<size_t>(record.first) * 128, 128, text);
    }
    std::ofstream(dir.file(c.name), std::ios::binary) << data;
    refused.push_back({dir.file(c.name), c.cause});
  }
  for (const auto &[path, cause] : refused) {
    const Result r = gp4("info " + Quote(good) + " " + Quote(path));
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_EQ(r.out, good + ": 40x20, 200 dpi, 0.20x0.10 in, orientation 90,0\n");
    EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(cause), std::string::npos) << path << ": " << r.err;
    const Result json = gp4("info --json " + Quote(path));
    EXPECT_EQ(json.code, 1);
    EXPECT_EQ(json.out.rfind("{\"file\": " + std::string("\"") + path + "\", \"error\": \"", 0), 0u) << json.out;
  }
  // The ones the filter refuses today fail in convert too.
  for (const char *name : {"type2.cal", "wide.cal"})
    EXPECT_EQ(gp4("convert -q " + Quote(dir.file(name)) + " " + Quote(dir.file("x.pbm"))).code, 1) << name;
  const Result json = gp4("info --json " + Quote(good));
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"file\": \"" + good +
                          "\", \"width\": 40, \"height\": 20, \"dpi\": 200, \"dpi_from\": \"header\", "
                          "\"inches\": [0.200, 0.100], \"orientation\": [90, 0]}\n");
  const std::string unknown = smallDrawing(dir, "unknown.cal", {{7, "rorient: NONE"}});
  EXPECT_EQ(gp4("info " + Quote(unknown)).out, unknown + ": 40x20, 200 dpi, 0.20x0.10 in, orientation unknown\n");
  EXPECT_NE(gp4("info --json " + Quote(unknown)).out.find("\"orientation\": null}"), std::string::npos);
  for (const char *source : {"memory", "proc"}) {
    const Result r = gp4(std::string("info --source ") + source + " " + Quote(kSample));
    EXPECT_EQ(r.code, 0) << source << r.err;
    EXPECT_EQ(r.out, kSample.string() + ": 1700x1100, 200 dpi, 8.50x5.50 in, orientation 0,270\n") << source;
  }
}

// A damaged file's image is kept only with --keep-partial, and then whole in
// every format: the picture's size, white where the data ran out.
TEST(Gp4Formats, KeptPartialImageIsWholeInEveryFormat) {
  TempDir dir;
  std::string data = read(kSample);
  for (size_t i = 2048 + 2500; i < 2048 + 2600; ++i) data[i] = '\0';  // a third of the way in
  const std::string damaged = dir.file("damaged.cal");
  std::ofstream(damaged, std::ios::binary) << data;
  for (const Format &format : kImageFormats) {
    const std::string out = dir.file(std::string("out") + format.extension);
    EXPECT_EQ(gp4("convert -q " + Quote(damaged) + " " + Quote(out)).code, 1);
    EXPECT_FALSE(fs::exists(out)) << format.name;
    EXPECT_EQ(gp4("convert -q --keep-partial " + Quote(damaged) + " " + Quote(out)).code, 1);
    const Bitmap image = decode(out, format.name, 200);
    EXPECT_EQ(image.width, 1700) << format.name;
    EXPECT_EQ(image.height, 1100) << format.name;
    const std::string lastRow = image.bits.substr(image.bits.size() - 213);
    EXPECT_EQ(lastRow, std::string(213, '\0')) << format.name << ": the rows never drawn are white";
  }
}

// Runs gp4 convert with `arguments` while a reader copies the FIFO to
// `received`; answers gp4's exit status.
int convertIntoFifo(const std::string &arguments, const std::string &fifo, const std::string &received) {
  const std::string command = "cat " + Quote(fifo) + " >" + Quote(received) + " & " +
                              Quote(std::string(GP4_BIN_DIR) + "/gp4") + " convert -q " + arguments + " " +
                              Quote(fifo) + " 2>/dev/null; status=$?; wait; exit $status";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An output that exists and is not a regular file is written in place and
// never removed, also when the conversion fails; a folder is refused.
TEST(Gp4Formats, OutputThatIsNotARegularFile) {
  TempDir dir;
  const std::string fifo = dir.file("fifo"), received = dir.file("received");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string pbm = dir.file("sample.pbm");
  ASSERT_EQ(gp4("convert -q " + Quote(kSample) + " " + Quote(pbm)).code, 0);
  for (const Format &format : kImageFormats) {
    EXPECT_EQ(convertIntoFifo("--format " + std::string(format.name) + " " + Quote(kSample), fifo, received), 0);
    EXPECT_TRUE(decode(received, format.name, 200) == decode(pbm, "pbm", 0)) << format.name;
  }

  std::string data = read(kSample);
  for (size_t i = 2048 + 2500; i < 2048 + 2600; ++i) data[i] = '\0';
  std::ofstream(dir.file("damaged.cal"), std::ios::binary) << data;
  EXPECT_EQ(convertIntoFifo("--format tiff " + Quote(dir.file("damaged.cal")), fifo, received), 1);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo))) << "the FIFO was removed";

  fs::create_directory(dir.file("folder.png"));
  const Result r = gp4("convert -q " + Quote(kSample) + " " + Quote(dir.file("folder.png")));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot create " + dir.file("folder.png") + ": Is a directory"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir.file("folder.png")));
}

// Runs gp4 with the arguments and answers its exit code and its peak
// resident memory in KiB.
std::pair<int, long> runMeasured(const std::vector<std::string> &arguments) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char *> argv;
    const std::string program = std::string(GP4_BIN_DIR) + "/gp4";
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

// A frame round a 30000 x 30000 picture and a diagonal line: cheap to code,
// and its rows tell whether every row arrived where it belongs.
void frameAndDiagonal(int y, uint8_t *bits) {
  constexpr int kSide = 30000, kBytes = kSide / 8;
  if (y < 8 || y >= kSide - 8) {
    std::fill(bits, bits + kBytes, 0xFF);
    return;
  }
  bits[0] = 0x80;
  bits[kBytes - 1] |= 0x01;
  bits[y / 8] |= static_cast<uint8_t>(0x80 >> (y % 8));
}

bool rowIsRight(int y, const uint8_t *bits) {
  std::vector<uint8_t> expected(30000 / 8, 0);
  frameAndDiagonal(y, expected.data());
  return std::equal(expected.begin(), expected.end(), bits);
}

// No image is held whole: one conversion of a 30000 x 30000 drawing stays
// below 16 MiB in every format (a PDF may take its coded page besides, but
// its writer takes the page from the scratch file in pieces and needs
// none of it); two at a time (-j 2) below twice that. The memory is measured in the
// release build only: the sanitizers' own bookkeeping would dwarf it.
TEST(Gp4Formats, MemoryStaysBoundedAtAnySize) {
  TempDir dir;
  const std::string cal = dir.file("big.cal");
  ASSERT_TRUE(ibgp4_test::WriteG4Cals(cal, 30000, 30000, frameAndDiagonal));
  for (const char *format : {"pbm", "png", "tiff", "pdf"}) {
    const std::string out = dir.file(std::string("big.") + format);
    const auto [code, peakKiB] = runMeasured({"convert", "-q", "--format", format, cal, out});
    ASSERT_EQ(code, 0) << format;
#ifndef IBGP4_SANITIZED
    EXPECT_LT(peakKiB, 16 * 1024) << format << " took " << peakKiB << " KiB";
#else
    (void)peakKiB;
#endif
    Bitmap shape;
    int wrong = 0, rows = 0;
    auto check = [&](int y, const uint8_t *bits) {
      ++rows;
      if (!rowIsRight(y, bits)) ++wrong;
    };
    if (std::string(format) == "png") {
      EXPECT_TRUE(ibgp4_test::ReadPngRows(out, shape, check));
    } else if (std::string(format) == "tiff") {
      EXPECT_TRUE(ibgp4_test::ReadTiffRows(out, shape, check));
    }
    if (std::string(format) == "pbm") {
      EXPECT_EQ(fs::file_size(out), std::string("P4\n30000 30000\n").size() + 3750ull * 30000);
    } else if (std::string(format) == "pdf") {
      EXPECT_TRUE(ibgp4_test::QpdfChecks(out));
    } else {
      EXPECT_EQ(rows, 30000) << format;
      EXPECT_EQ(wrong, 0) << format;
    }
    fs::remove(out);
  }
  fs::copy_file(cal, dir.file("big2.cal"));
  fs::create_directory(dir.file("out"));
  const auto [code, peakKiB] = runMeasured({"convert", "-q", "-j", "2", "-o", dir.file("out"), cal, dir.file("big2.cal")});
  EXPECT_EQ(code, 0);
#ifndef IBGP4_SANITIZED
  EXPECT_LT(peakKiB, 2 * 16 * 1024) << "-j 2 took " << peakKiB << " KiB";
#else
  (void)peakKiB;
#endif
}

// A page of random noise codes to twice its pixels' size: its PDF's writer
// reads the coded bands from the scratch file in pieces, so the conversion
// stays below 16 MiB however large the coded page is, as small pages do.
TEST(Gp4Formats, NoisePdfStaysBelowSixteenMiB) {
  TempDir dir;
  const std::string cal = dir.file("noise.cal");
  std::mt19937 random(2);
  ASSERT_TRUE(ibgp4_test::WriteG4Cals(cal, 8000, 6000, [&](int, uint8_t *bits) {
    for (int b = 0; b < 1000; ++b) bits[b] = static_cast<uint8_t>(random());
  }));
  const std::string out = dir.file("noise.pdf");
  const auto [code, peakKiB] = runMeasured({"convert", "-q", cal, out});
  ASSERT_EQ(code, 0);
  const long codedKiB = static_cast<long>(fs::file_size(out) / 1024);
  ASSERT_GT(codedKiB, 10 * 1024) << "not the page it should be";
#ifndef IBGP4_SANITIZED
  EXPECT_LT(peakKiB, 16 * 1024) << "took " << peakKiB << " KiB";
#else
  (void)peakKiB;
#endif
  EXPECT_TRUE(ibgp4_test::QpdfChecks(out));
}

}  // namespace
