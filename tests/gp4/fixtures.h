// The Group 4 fixture corpus: CALS files and the bitmaps they were made from.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

// Pairs each CALS file in the fixture folder with the bitmap it must decode to. The files are read
// as raw bytes, while the bitmaps are unzipped and parsed into packed rows. A bitmap that cannot
// be opened or is not a raw PBM throws, which stops the whole load.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rows;  // packed, (width + 7) / 8 bytes a row, 1 = black
};

struct Fixture {
  std::string name;  // file name of the CALS file
  std::string path;
  std::vector<uint8_t> file;
  Bitmap expected;
};

inline std::string folder() { return std::string(IBGP4_FIXTURES) + "/gp4"; }

// A file that cannot be opened gives an empty vector, not an exception.
inline std::vector<uint8_t> readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> gunzip(const std::string &path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> out;
  uint8_t buffer[65536];
  int got;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + got);
  gzclose(file);
  return out;
}

// A raw PBM (P4) with a header of three blank-separated fields.
inline Bitmap parsePbm(const std::vector<uint8_t> &data) {
  Bitmap bitmap;
  size_t pos = 0;
  std::string fields[3];
  for (std::string &field : fields) {
    while (pos < data.size() && std::isspace(data[pos])) ++pos;
    while (pos < data.size() && !std::isspace(data[pos])) field += static_cast<char>(data[pos++]);
  }
  // Exactly one blank separates the header from the pixels. Skipping more could eat pixel bytes
  // that happen to look like blanks, such as 0x20.
  ++pos;
  if (fields[0] != "P4") throw std::runtime_error("not a raw PBM");
  bitmap.width = std::stoi(fields[1]);
  bitmap.height = std::stoi(fields[2]);
  bitmap.rows.assign(data.begin() + static_cast<long>(pos), data.end());
  return bitmap;
}

inline std::vector<Fixture> all() {
  std::vector<Fixture> found;
  for (const auto &entry : std::filesystem::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".cal") continue;
    Fixture fixture;
    fixture.name = name;
    fixture.path = entry.path().string();
    fixture.file = readFile(fixture.path);
    // The name is cut at its first dot, so a.im.cal and a.gs.cal share a.pbm.gz.
    const std::string stem = name.substr(0, name.find('.'));
    fixture.expected = parsePbm(gunzip(folder() + "/" + stem + ".pbm.gz"));
    found.push_back(std::move(fixture));
  }
  // Directory order is unspecified. Sorting gives the seeded damage tests the same files in the
  // same order on each run.
  std::sort(found.begin(), found.end(),
            [](const Fixture &a, const Fixture &b) { return a.name < b.name; });
  return found;
}

}  // namespace fixtures
