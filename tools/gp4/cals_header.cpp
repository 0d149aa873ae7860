#include "tools/gp4/cals_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/gp4/filter_library.h"
#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

constexpr size_t kRecordSize = CALS_RECORD_SIZE;

// Record n of a header (blanks where the file is shorter).
std::string recordOf(const std::string &header, int n) {
  const size_t at = static_cast<size_t>(n) * kRecordSize;
  std::string record = at < header.size() ? header.substr(at, kRecordSize) : "";
  record.resize(kRecordSize, ' ');
  return record;
}

// The text of record n after its field name ("rdensty: "), without the
// trailing blanks.
std::string recordValue(const std::string &header, int n) {
  const std::string record = recordOf(header, n);
  const size_t colon = record.find(':');
  std::string value = colon == std::string::npos ? "" : record.substr(colon + 1);
  const size_t end = value.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? "" : value.substr(0, end + 1);
}

// The number at `at` (leading blanks, digits up to the first non-digit); -1
// when there are no digits. Values are not cut to 16 bits: the size as
// written is what counts.
long numberAt(const std::string &text, size_t &at) {
  while (at < text.size() && text[at] == ' ') ++at;
  long value = -1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = (value < 0 ? 0 : value) * 10 + (text[at++] - '0');
    if (value > 99999999) value = 99999999;  // far out of range; no overflow
  }
  return value;
}

bool pairOf(const std::string &value, long &first, long &second) {
  size_t at = 0;
  first = numberAt(value, at);
  if (first < 0 || at >= value.size() || value[at] != ',') return false;
  ++at;
  second = numberAt(value, at);
  return second >= 0;
}

std::string fieldName(const std::string &header, int n) {
  const std::string record = recordOf(header, n);
  return lowerCase(record.substr(0, record.find(':')));
}

// The density of record 9, "rdensty: 0300"; 0 when it is missing or not a
// number from 1 to 65535.
uint32_t densityOf(const std::string &header) {
  if (fieldName(header, 9) != "rdensty") return 0;
  const std::string value = recordValue(header, 9);
  size_t at = 0;
  const long dpi = numberAt(value, at);
  return dpi >= 1 && dpi <= 65535 ? static_cast<uint32_t>(dpi) : 0;
}

}  // namespace

HeaderFacts headerFactsOf(const std::string &first) {
  HeaderFacts facts;
  facts.first = first.substr(0, kHeaderSize);
  facts.orientationKnown = pairOf(recordValue(first, 7), facts.pelPath, facts.lineProgression);
  const uint32_t dpi = densityOf(first);
  facts.dpiFromHeader = dpi != 0;
  if (dpi != 0) facts.dpi = dpi;
  return facts;
}

HeaderFacts readHeaderFacts(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return HeaderFacts();
  std::string header(kHeaderSize, ' ');
  size_t got = 0;
  int error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && got < kHeaderSize) {
    const ssize_t n = read(fd, &header[got], kHeaderSize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (fd >= 0) close(fd);
  header.resize(got);
  HeaderFacts facts = headerFactsOf(header);
  facts.readError = error;
  return facts;
}

namespace {

// The filter's verdict on a header held in memory, read as an import reads
// it (a memory block laid out as the stream library reads one: the bytes,
// then 0xFF); `read` holds what it read. Unjudged: the filter had no memory
// for the block or the stream.
enum class Verdict { Taken, Refused, Unjudged };

Verdict filterJudgesHeader(const Filter &filter, const std::string &first, CalsHeader &read, bool &sizeReadable) {
  read = CalsHeader{};
  sizeReadable = false;
  void *block = filter.globalAlloc(GMEM_ORX, static_cast<uint32_t>(first.size() + 1));
  if (!block) return Verdict::Unjudged;
  void *data = filter.globalLock(block);
  std::memcpy(data, first.data(), first.size());
  static_cast<uint8_t *>(data)[first.size()] = 0xFF;
  OrxSource source{};
  source.owner = reinterpret_cast<intptr_t>(&data);  // the owner's variable holding the address
  source.blockSize = static_cast<intptr_t>(first.size() + 1);
  void *stream = filter.orxOpen(nullptr, &source, ORX_MODE_READ);
  Verdict verdict = Verdict::Unjudged;
  if (stream) {
    sizeReadable = filter.readHeader(stream, &read) == 0;
    verdict = sizeReadable && filter.checkHeader(&read) == 0 ? Verdict::Taken : Verdict::Refused;
    filter.orxClose(stream);
  }
  filter.globalUnlock(block);
  filter.globalFree(block);
  return verdict;
}

// A record as a message shows it: trailing blanks dropped, other bytes
// outside printable ASCII as \xNN, at most 48 characters.
std::string shownRecord(const std::string &record) {
  const size_t end = record.find_last_not_of(std::string(" \0", 2));
  std::string shown;
  for (size_t i = 0; end != std::string::npos && i <= end && shown.size() < 48; ++i) {
    const unsigned char c = static_cast<unsigned char>(record[i]);
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", c);
    shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(escape);
  }
  return end != std::string::npos && end >= 48 ? shown + "..." : shown;
}

// Where the filter reads the value of record n: after a field name of a
// fixed size, which the filter exports.
size_t valueColumn(const Filter &filter, int n) {
  const size_t sizes[11] = {10, 10, 10, 7, 8, 8, 7, 9, 9, 10, 7};
  return filter.fieldNameSizes ? filter.fieldNameSizes[n] : sizes[n];
}

// For a record that names its field (`name`, any case) but not where the
// filter reads it: what the record reads and from which character its value
// is taken. "" for a record laid out as usual, or one that is not that field
// at all (another kind of file).
std::string misplacedNote(const Filter &filter, const std::string &first, int n, const std::string &name) {
  const std::string record = recordOf(first, n);
  const size_t column = valueColumn(filter, n);
  if (lowerCase(record).find(name) == std::string::npos || lowerCase(record.substr(0, column)) == name + ": ")
    return "";
  return " (record " + std::to_string(n) + " reads \"" + shownRecord(record) + "\"; its value is read from character " +
         std::to_string(column + 1) + " on, after \"" + name + ": \")";
}

std::string sizeText(long width, long height) {
  return "image size " + std::to_string(width) + "x" + std::to_string(height) +
         " is out of range (1 to 32767 pixels a side)";
}

}  // namespace

std::string headerProblem(const Filter &filter, const HeaderFacts &facts) {
  const std::string &first = facts.first;
  if (facts.readError != 0) return std::string("cannot read the CALS header: ") + std::strerror(facts.readError);
  if (first.size() < kHeaderSize)
    return "the CALS header is cut short (" + std::to_string(first.size()) + " of 2048 bytes)";
  CalsHeader read;
  bool sizeReadable = false;
  const Verdict verdict = filterJudgesHeader(filter, first, read, sizeReadable);
  if (verdict == Verdict::Taken) return "";
  if (verdict == Verdict::Unjudged) return "out of memory to read the header";
  if (read.rasterType != 1) return "not a CALS Type 1 raster file" + misplacedNote(filter, first, 6, "rtype");
  long width = 0, height = 0;
  const bool pair = pairOf(recordValue(first, 8), width, height);
  const std::string note = misplacedNote(filter, first, 8, "rpelcnt");
  if (!sizeReadable && pair && note.empty() && (width > CALS_MAX_EXTENT || height > CALS_MAX_EXTENT))
    return sizeText(width, height);  // beyond 16 bits, which the filter does not cut down
  if (!sizeReadable) return "the CALS header gives no image size that can be read" + note;
  return sizeText(read.pelsPerLine, read.lineCount) + note;
}

}  // namespace gp4tool
