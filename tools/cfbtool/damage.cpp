#include "tools/cfbtool/damage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <ibgp4/storage.h>

namespace cfbtool {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kLastRegularSector = 0xFFFFFFFAu;  // above: the format's special values
constexpr uint32_t kChainEnd = 0xFFFFFFFEu;

uint32_t Word32(const std::vector<unsigned char> &bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
uint16_t Word16(const std::vector<unsigned char> &bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The file a damage message looks into: its size and its sectors.
class RawDocument {
 public:
  explicit RawDocument(const char *file) : fd_(open(file, O_RDONLY | O_CLOEXEC)) {
    struct stat info;
    size_ = fd_ >= 0 && fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }
  ~RawDocument() {
    if (fd_ >= 0) close(fd_);
  }
  RawDocument(const RawDocument &) = delete;
  RawDocument &operator=(const RawDocument &) = delete;

  uint64_t size() const { return size_; }
  // Sector n lies at byte (n + 1) * 512, after the header's own sector.
  bool holds(uint32_t sector) const { return (uint64_t{sector} + 2) * kSector <= size_; }
  bool read(uint64_t at, size_t count, std::vector<unsigned char> &bytes) const {
    bytes.assign(count, 0);
    return fd_ >= 0 && pread(fd_, bytes.data(), count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  }
  bool sector(uint32_t n, std::vector<unsigned char> &bytes) const {
    return holds(n) && read((uint64_t{n} + 1) * kSector, kSector, bytes);
  }
  std::string outside(const std::string &what, uint32_t n) const {
    return what + " " + std::to_string(n) + " is outside the file (it would end at byte " +
           std::to_string((uint64_t{n} + 2) * kSector) + "; the file has " + std::to_string(size_) + ")";
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The sectors of a chain through the FAT, or in `problem` why it cannot be
// followed.
std::vector<uint32_t> Chain(const RawDocument &file, const std::vector<uint32_t> &fat, uint32_t first,
                            const std::string &what, std::string &problem) {
  std::vector<uint32_t> sectors;
  for (uint32_t at = first; at != kChainEnd;) {
    if (at > kLastRegularSector) {
      problem = "the chain of the " + what + " holds the special value " + std::to_string(at) + " where a sector belongs";
    } else if (!file.holds(at)) {
      problem = file.outside("sector", at) + ", on the chain of the " + what;
    } else if (at >= fat.size()) {
      problem = "sector " + std::to_string(at) + ", on the chain of the " + what + ", is beyond the FAT";
    } else if (sectors.size() > fat.size()) {
      problem = "the chain of the " + what + " runs in a circle";
    }
    if (!problem.empty()) return sectors;
    sectors.push_back(at);
    at = fat[at];
  }
  return sectors;
}

// The FAT, read from the sectors the header and the DIFAT list; "" or the
// damage in `problem`.
std::vector<uint32_t> ReadRawFat(const RawDocument &file, const std::vector<unsigned char> &header,
                                 std::string &problem) {
  const uint32_t count = Word32(header, 44);
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < count && i < 109; ++i) list.push_back(Word32(header, 76 + 4 * i));
  std::vector<unsigned char> bytes;
  uint32_t difat = Word32(header, 68);
  for (uint32_t k = 0; list.size() < count && k < Word32(header, 72); ++k) {
    if (!file.sector(difat, bytes)) {
      problem = file.outside("DIFAT sector", difat);
      return {};
    }
    for (size_t i = 0; i < 127 && list.size() < count; ++i) list.push_back(Word32(bytes, 4 * i));
    difat = Word32(bytes, 508);
  }
  if (list.size() < count) {
    problem = "the header counts " + std::to_string(count) + " FAT sectors, but the DIFAT lists " +
              std::to_string(list.size());
    return {};
  }
  std::vector<uint32_t> fat;
  for (uint32_t sector : list) {
    if (!file.sector(sector, bytes)) {
      problem = file.outside("FAT sector", sector);
      return {};
    }
    for (size_t i = 0; i < kSector / 4; ++i) fat.push_back(Word32(bytes, 4 * i));
  }
  return fat;
}

}  // namespace

std::string DescribeDamage(const char *file) {
  RawDocument raw(file);
  std::vector<unsigned char> header;
  if (raw.size() < kSector || !raw.read(0, kSector, header))
    return "the header is cut short (" + std::to_string(raw.size()) + " of 512 bytes)";
  if (Word16(header, 28) != 0xFFFE) return "the header's byte order mark is not 0xFFFE";
  if (Word16(header, 30) != 9)
    return "the header gives sectors of 2^" + std::to_string(Word16(header, 30)) +
           " bytes; documents of version 3, with sectors of 512 bytes, are read";
  if (Word16(header, 32) != 6 || Word32(header, 56) != 4096)
    return "the header gives a mini stream layout other than 64-byte mini sectors below 4096 bytes";
  const uint32_t fatSectors = Word32(header, 44);
  if (fatSectors == 0) return "the header lists no FAT sector";
  if (fatSectors > raw.size() / kSector)
    return "the header counts " + std::to_string(fatSectors) + " FAT sectors, more than the file holds";
  std::string problem;
  const std::vector<uint32_t> fat = ReadRawFat(raw, header, problem);
  if (!problem.empty()) return problem;
  if (Word32(header, 64) > 0) Chain(raw, fat, Word32(header, 60), "MiniFAT", problem);
  if (!problem.empty()) return problem;
  const std::vector<uint32_t> directory = Chain(raw, fat, Word32(header, 48), "directory", problem);
  if (!problem.empty()) return problem;
  std::vector<unsigned char> entries;
  if (directory.empty() || !raw.sector(directory[0], entries)) return "the header gives no directory sector";
  if (entries[66] != ORX_ENTRY_ROOT) return "the directory's first entry is not the root (its type is " + std::to_string(entries[66]) + ")";
  if (Word32(entries, 120) > 0) Chain(raw, fat, Word32(entries, 116), "mini stream", problem);
  return problem;
}

}  // namespace cfbtool
