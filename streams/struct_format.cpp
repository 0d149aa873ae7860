// Whole records between a stream and memory, described by a format string of
// items "[count]character". On the stream a record is packed; in memory every
// field sits at a multiple of its alignment and every record is padded to the
// record's largest alignment. Multi-byte fields go through the typed-value
// calls, so they follow the stream's DataFormat.
#include <ibgp4/streams.h>

#include <cstdint>
#include <cstring>

#include "internal.h"

using orxio::ByteRead;
using orxio::readValues;

extern "C" const uint8_t Type_Size[6] = {0, 1, 1, 2, 4, 8};

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One item of a format: its count (1 when absent) and its character, upper-cased.
// A count at the very end of the format makes the item a character outside the
// language ('\1'); so does a count too large for a signed 32-bit value before
// a field character. Other characters ignore their count, however long.
struct Item {
  int32_t count;
  char character;
};

constexpr char kOutside = '\1';

int fieldWidth(char c);

// Reads the item at `p` and leaves `p` on its character (or on the string's end).
Item readItem(const char *&p) {
  if (!isDigit(*p)) return {1, upper(*p)};
  int64_t count = 0;
  bool tooLarge = false;
  while (isDigit(*p)) {
    if (!tooLarge) {
      count = count * 10 + (*p - '0');
      if (count > INT32_MAX) tooLarge = true;
    }
    ++p;
  }
  if (*p == '\0') return {0, kOutside};
  const char c = upper(*p);
  if (tooLarge) return {0, fieldWidth(c) ? kOutside : c};
  return {static_cast<int32_t>(count), c};
}

// Alignment and width of a field character; 0 for anything else.
int fieldWidth(char c) {
  switch (c) {
    case 'C': return 1;
    case 'S': return 2;
    case 'L': case 'F': return 4;
    case 'D': return 8;
    default: return 0;
  }
}

uint64_t alignUp(uint64_t position, uint64_t alignment) {
  return (position + alignment - 1) / alignment * alignment;
}

int32_t padWidth(const char *p) {
  int32_t width = 1;
  if (!p) return width;
  const bool group = *p == '{' || *p == '(';
  int depth = 0;
  for (; *p; ++p) {
    const char c = upper(*p);
    if (c == '{' || c == '(') {
      ++depth;
    } else if (c == '}' || c == ')') {
      --depth;
      if (group ? depth == 0 : depth < 0) break;
    } else if (c == 'S') {
      if (width < 2) width = 2;
    } else if (c == 'F' || c == 'L') {
      if (width < 4) width = 4;
    } else if (c == 'D') {
      return 8;
    }
  }
  return width;
}

// Size of the union whose '(' is at `p`: the largest of its alternatives, each
// laid out from the union's start. Returns the position of the closing ')' or
// of the string's end.
const char *unionSize(const char *p, uint64_t *size) {
  uint64_t largest = 0, length = 0;
  ++p;
  while (*p && *p != ')') {
    const Item item = readItem(p);
    if (*p == '\0' || *p == ')') break;
    const int width = fieldWidth(item.character);
    if (width) {
      length = alignUp(length, width) + static_cast<uint64_t>(item.count) * width;
    } else if (item.character == '{') {
      length = alignUp(length, padWidth(p));
    } else if (item.character == '(') {
      uint64_t nested = 0;
      length = alignUp(length, padWidth(p));
      p = unionSize(p, &nested);
      length += nested;
      if (*p == '\0') break;
    } else if (item.character == '|') {
      if (length > largest) largest = length;
      length = 0;
    }
    ++p;
  }
  if (length > largest) largest = length;
  *size = largest;
  return p;
}

// Transfer of one run of fields, by direction: the reader as the typed-value
// calls read, through the byte reader it is given.
struct Reader {
  static int32_t transfer(ByteRead read, void *stream, char type, unsigned char *memory, int32_t count) {
    switch (type) {
      case 'C': return read(stream, memory, count);
      case 'S': return readValues(read, stream, memory, count, 2, false);
      case 'L': return readValues(read, stream, memory, count, 4, false);
      case 'F': return readValues(read, stream, memory, count, 4, true);
      default: return readValues(read, stream, memory, count, 8, false);
    }
  }
};

struct Writer {
  static int32_t transfer(ByteRead, void *stream, char type, unsigned char *memory, int32_t count) {
    switch (type) {
      case 'C': return orxWriteChar(stream, memory, count);
      case 'S': return orxWriteShort(stream, memory, count);
      case 'L': return orxWriteLong(stream, memory, count);
      case 'F': return orxWriteFloat(stream, memory, count);
      default: return orxWriteDouble(stream, memory, count);
    }
  }
};

// The common walk of both calls. The reader fills alignment gaps with zeros
// (except the odd byte before a 16-bit field, which it leaves alone) and
// passes over unions; the writer steps over gaps and knows no unions.
template <bool kReading>
int32_t transferRecords(ByteRead read, void *stream, const char *format, unsigned char *memory, uint32_t count) {
  if (!format) format = "";
  const uint64_t recordAlignment = static_cast<uint64_t>(padWidth(format));
  uint64_t position = 0;
  int64_t result = 0;
  bool skipping = false;
  int32_t last = 1;

  // Raises the position to `alignment`, zero-filling the gap when reading.
  auto align = [&](uint64_t alignment) {
    const uint64_t aligned = alignUp(position, alignment);
    if (kReading && aligned > position) std::memset(memory + position, 0, aligned - position);
    position = aligned;
  };

  for (uint32_t remaining = count; remaining > 0 && last > 0; --remaining) {
    for (const char *p = format; *p;) {
      const Item item = readItem(p);
      const char c = item.character;
      const int width = fieldWidth(c);
      if (width) {
        if (c == 'S') {
          position = alignUp(position, 2);  // the gap byte is left as it is
        } else if (width > 1) {
          align(static_cast<uint64_t>(width));
        }
        if (!skipping) {
          last = (kReading ? Reader::transfer : Writer::transfer)(read, stream, c, memory + position,
                                                                  item.count);
        }
        position += static_cast<uint64_t>(item.count) * width;
        if (last <= 0) break;
      } else if (c == '{') {
        align(static_cast<uint64_t>(padWidth(p)));
      } else if (c == '[') {
        skipping = true;
      } else if (c == ']') {
        skipping = false;
      } else if (c == '}' || c == '|') {
        // no action
      } else if (kReading && c == '(') {
        align(static_cast<uint64_t>(padWidth(p)));
        uint64_t size = 0;
        p = unionSize(p, &size);
        position += size;
        if (*p == '\0') break;
      } else if (kReading && (c == ')' || c == 'P')) {
        // no action in the reader
      } else {
        result = -1;
        if (c == kOutside && *p == '\0') break;
      }
      if (*p) ++p;
    }
    align(recordAlignment);
    result += 1;
  }
  if (last <= 0) return last;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(result)));
}

}  // namespace

namespace orxio {

int32_t readRecords(ByteRead read, void *stream, const char *format, void *destination, uint32_t count) {
  return transferRecords<true>(read, stream, format, static_cast<unsigned char *>(destination), count);
}

}  // namespace orxio

extern "C" int32_t orxReadStruct(void *stream, const char *format, void *destination,
                                 uint32_t count) {
  return orxio::readRecords(orxRead, stream, format, destination, count);
}

extern "C" int32_t orxWriteStruct(void *stream, const char *format, const void *source,
                                  uint32_t count) {
  // The writer only reads the source; the shared walk takes a mutable pointer.
  return transferRecords<false>(nullptr, stream, format,
                                const_cast<unsigned char *>(static_cast<const unsigned char *>(source)),
                                count);
}

extern "C" int32_t GetPadWidth(const char *position) { return padWidth(position); }

extern "C" const char *GetUnionSize(const char *position, uint32_t *size) {
  uint64_t total = 0;
  const char *end = position ? unionSize(position, &total) : position;
  if (size) *size = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
  return end;
}
