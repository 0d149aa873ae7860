// Record formats: orxReadStruct and orxWriteStruct with a fuzzed format over
// memory streams. The memory buffer is exactly as large as the format's
// memory layout says (worked out here independently, from the layout rules),
// so any write or read outside the records shows under the sanitizers.
//   byte 0   bit 0: intFormat 1; bit 1: floatFormat 1
//   byte 1   record count (0 to 7)
//   then     the format, up to 48 characters, ended by a zero byte
//   rest     the stream data to read
#include <cctype>
#include <cstring>

#include "fuzz/fuzz_support.h"

namespace {

// The layout model. Formats whose counts would need more than kLimit bytes
// are skipped: no caller can hand such a buffer.
constexpr uint64_t kLimit = 1 << 16;

struct Item {
  uint64_t count;
  char type;     // upper-cased; 0 when the format ends after a count
  size_t next;   // index after the item
};

Item itemAt(const std::string &f, size_t i) {
  Item item{0, 0, i};
  bool digits = false;
  while (item.next < f.size() && std::isdigit(static_cast<unsigned char>(f[item.next]))) {
    item.count = item.count * 10 + static_cast<uint64_t>(f[item.next] - '0');
    if (item.count > kLimit) item.count = kLimit + 1;
    digits = true;
    ++item.next;
  }
  if (!digits) item.count = 1;
  if (item.next < f.size()) item.type = static_cast<char>(std::toupper(static_cast<unsigned char>(f[item.next++])));
  return item;
}

uint64_t widthOf(char type) {
  switch (type) {
    case 'C': return 1;
    case 'S': return 2;
    case 'L': case 'F': return 4;
    case 'D': return 8;
    default: return 0;
  }
}

uint64_t alignUp(uint64_t position, uint64_t a) { return (position + a - 1) / a * a; }

bool opens(char c) { return c == '{' || c == '('; }
bool closes(char c) { return c == '}' || c == ')'; }

// Alignment of the whole format (from a non-bracket) or of the group or union
// opened at i.
uint64_t padWidth(const std::string &f, size_t i) {
  uint64_t width = 1;
  int depth = 0;
  for (size_t j = i; j < f.size(); ++j) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(f[j])));
    if (opens(c)) ++depth;
    if (closes(c) && --depth <= 0 && (opens(f[i]) || depth < 0)) break;
    if (c == 'S' && width < 2) width = 2;
    if ((c == 'F' || c == 'L') && width < 4) width = 4;
    if (c == 'D') return 8;
  }
  return width;
}

// Size of the union opened at i; *end is the index of its ')' (or the end).
uint64_t unionSize(const std::string &f, size_t i, size_t *end) {
  uint64_t size = 0, length = 0;
  size_t j = i + 1;
  while (j < f.size() && f[j] != ')') {
    const Item item = itemAt(f, j);
    if (!item.type) { j = item.next; break; }
    if (item.type == ')') { j = item.next - 1; break; }  // a count just before the close
    const uint64_t w = widthOf(item.type);
    if (w) {
      length = alignUp(length, w == 1 ? 1 : w) + item.count * w;
    } else if (item.type == '{') {
      length = alignUp(length, padWidth(f, item.next - 1));
    } else if (item.type == '(') {
      size_t inner = 0;
      length = alignUp(length, padWidth(f, item.next - 1));
      length += unionSize(f, item.next - 1, &inner);
      j = inner < f.size() ? inner + 1 : inner;
      if (length > kLimit) length = kLimit + 1;
      continue;
    } else if (item.type == '|') {
      if (length > size) size = length;
      length = 0;
    }
    if (length > kLimit) length = kLimit + 1;
    j = item.next;
  }
  if (length > size) size = length;
  *end = j;
  return size;
}

// Bytes of memory that count records of the format take; unions are the
// reader's (the writer has none).
uint64_t memorySize(const std::string &f, uint32_t records, bool reader) {
  const uint64_t recordAlign = padWidth(f, 0);
  uint64_t position = 0;
  for (uint32_t r = 0; r < records; ++r) {
    size_t i = 0;
    while (i < f.size()) {
      const Item item = itemAt(f, i);
      if (!item.type) break;
      const uint64_t w = widthOf(item.type);
      if (w) {
        position = alignUp(position, w) + item.count * w;
      } else if (item.type == '{') {
        position = alignUp(position, padWidth(f, item.next - 1));
      } else if (item.type == '(' && reader) {
        size_t end = 0;
        position = alignUp(position, padWidth(f, item.next - 1));
        position += unionSize(f, item.next - 1, &end);
        i = end < f.size() ? end + 1 : end;
        if (position > kLimit) return kLimit + 1;
        continue;
      }
      if (position > kLimit) return kLimit + 1;
      i = item.next;
    }
    position = alignUp(position, recordAlign);
  }
  return position;
}

// A format of plain fields and groups only (no skipping, unions or other
// characters, no count of 0): its fields' places in memory, for the round
// trip. False for any other format.
struct Field {
  uint64_t offset, length;
  char type;
};
bool plainFields(const std::string &f, uint32_t records, std::vector<Field> *fields) {
  for (char c : f)
    if (!std::isdigit(static_cast<unsigned char>(c)) && !std::strchr("cslfdCSLFD{}", c)) return false;
  const uint64_t recordAlign = padWidth(f, 0);
  uint64_t position = 0;
  for (uint32_t r = 0; r < records; ++r) {
    for (size_t i = 0; i < f.size();) {
      const Item item = itemAt(f, i);
      if (!item.type) return false;
      const uint64_t w = widthOf(item.type);
      if (w) {
        if (item.count == 0) return false;
        position = alignUp(position, w);
        fields->push_back({position, item.count * w, item.type});
        position += item.count * w;
      } else if (item.type == '{') {
        position = alignUp(position, padWidth(f, item.next - 1));
      }
      i = item.next;
    }
    position = alignUp(position, recordAlign);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.byte();
  const uint32_t records = in.byte() % 8;
  const std::string format = in.text(48);
  const std::vector<uint8_t> bytes = in.rest();

  const uint64_t readSize = memorySize(format, records, true);
  const uint64_t writeSize = memorySize(format, records, false);
  if (readSize > kLimit || writeSize > kLimit) return 0;

  // Read: the records' memory form, in a block of exactly its size.
  fuzz::MemoryStream source(bytes);
  FUZZ_CHECK(source.get() != nullptr);
  orxSetDataFormat(source.get(), flags & 1, (flags >> 1) & 1);
  std::vector<uint8_t> memory(static_cast<size_t>(readSize));
  uint8_t *destination = memory.empty() ? nullptr : memory.data();
  const int32_t got = orxReadStruct(source.get(), format.c_str(), destination, records);
  FUZZ_CHECK(got >= -1 && got <= static_cast<int32_t>(records));
  const int32_t consumed = orxSeek(source.get(), 0, 1);
  FUZZ_CHECK(consumed >= 0 && consumed <= static_cast<int32_t>(bytes.size()));

  // Write: records from a source of exactly the writer's layout size.
  std::vector<uint8_t> records_in(static_cast<size_t>(writeSize));
  for (size_t i = 0; i < records_in.size(); ++i)
    records_in[i] = i < bytes.size() ? bytes[i] : static_cast<uint8_t>(i * 37 + 11);
  void *outBlock = GlobalAlloc(GMEM_ORX, 8);
  void *outData = GlobalLock(outBlock);
  OrxSource target = {};
  target.owner = reinterpret_cast<intptr_t>(&outData);
  target.blockSize = 8;
  target.growBy = 256;
  void *out = orxOpen(nullptr, &target, ORX_MODE_CREATE | ORX_MODE_WRITE);
  FUZZ_CHECK(out != nullptr);
  orxSetDataFormat(out, flags & 1, (flags >> 1) & 1);
  const int32_t put = orxWriteStruct(out, format.c_str(), records_in.empty() ? nullptr : records_in.data(), records);
  FUZZ_CHECK(put >= -1 && put <= static_cast<int32_t>(records));
  const int32_t written = orxSeek(out, 0, 1);
  FUZZ_CHECK(written >= 0 && static_cast<uint64_t>(written) <= writeSize);

  // Round trip of a plain format: the stream holds exactly the fields, and
  // reading them back restores every field (16.16 reals aside, which lose
  // precision) with zeros in the gaps.
  std::vector<Field> fields;
  if (records > 0 && plainFields(format, records, &fields)) {
    uint64_t packed = 0;
    for (const Field &field : fields) packed += field.length;
    FUZZ_CHECK(put == static_cast<int32_t>(records));
    FUZZ_CHECK(static_cast<uint64_t>(written) == packed);
    const uint8_t *stored = static_cast<const uint8_t *>(outData);
    fuzz::MemoryStream back(stored, static_cast<size_t>(written));
    orxSetDataFormat(back.get(), flags & 1, (flags >> 1) & 1);
    std::vector<uint8_t> again(records_in.size(), 0);
    FUZZ_CHECK(orxReadStruct(back.get(), format.c_str(), again.empty() ? nullptr : again.data(), records) ==
               static_cast<int32_t>(records));
    std::vector<bool> isField(again.size(), false);
    for (const Field &field : fields) {
      for (uint64_t i = field.offset; i < field.offset + field.length; ++i) isField[i] = true;
      if (field.type == 'F' && (flags & 2)) continue;
      FUZZ_CHECK(std::memcmp(again.data() + field.offset, records_in.data() + field.offset, field.length) == 0);
    }
    for (size_t i = 0; i < again.size(); ++i) FUZZ_CHECK(isField[i] || again[i] == 0);
  }
  orxClose(out);
  GlobalFree(GlobalHandle(outData));
  return 0;
}
