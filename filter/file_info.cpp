// The file-information query: the image's width and height, read from the
// CALS header of a named file, a host's memory block or a host's stream
// procedure, written into the host's FileInfoRecord.
#include "filter.h"

#include <ibgp4/gp4.h>

#include <cstring>

namespace {

// Answers a host's query for an image's dimensions. GetFileInfo picks a source, opens it as a
// stream, clears the record and passes both to iGetFileInfo, which has ReadHeader fill a
// CalsHeader and stores width as item 3 and height as item 4 through InfoPut. The caller must set
// declaredSize first: it limits the clearing and decides which fields InfoPut may write.
constexpr int32_t kMaxRecordSize = static_cast<int32_t>(sizeof(FileInfoRecord));  // 64
constexpr int32_t kItemCount = 9;

// Offset and size of each item's field, by item number.
struct ItemField {
  size_t offset;
  size_t size;
};
const ItemField kItems[kItemCount + 1] = {
    {0, 0},
    {offsetof(FileInfoRecord, item1), sizeof(double)},
    {offsetof(FileInfoRecord, item2), sizeof(double)},
    {offsetof(FileInfoRecord, item3), sizeof(int32_t)},
    {offsetof(FileInfoRecord, item4), sizeof(int32_t)},
    {offsetof(FileInfoRecord, item5), sizeof(int32_t)},
    {offsetof(FileInfoRecord, item6), sizeof(int32_t)},
    {offsetof(FileInfoRecord, item7), sizeof(int32_t)},
    {offsetof(FileInfoRecord, item8), sizeof(int32_t)},
    {offsetof(FileInfoRecord, item9), sizeof(int32_t)},
};

// The sign test comes before the cast, since a negative size would turn into a huge size_t and
// cover every field.
bool Covers(const FileInfoRecord *record, size_t offset, size_t size) {
  return record->declaredSize >= 0 && static_cast<size_t>(record->declaredSize) >= offset + size;
}

bool ValueInRange(int32_t item, const void *value) {
  if (item == 1 || item == 2) {
    double real;
    std::memcpy(&real, value, sizeof real);
    return real > 0.0;
  }
  int32_t integer;
  std::memcpy(&integer, value, sizeof integer);
  return item == 8 ? (integer == 0 || integer == 1) : integer >= 1;
}

}  // namespace

extern "C" {

int32_t InfoPut(FileInfoRecord *record, int32_t item, const void *value) {
  if (item < 1 || item > kItemCount || !record) return FILTER_INFO_BAD_ITEM;
  if (!value || !ValueInRange(item, value)) return FILTER_INFO_BAD_VALUE;
  const ItemField &field = kItems[item];
  if (!Covers(record, field.offset, field.size)) return FILTER_INFO_BAD_ITEM;
  std::memcpy(reinterpret_cast<char *>(record) + field.offset, value, field.size);
  // A record too short for the mask still gets its value. Items 3 and 4 set bits 2 and 3, giving 4
  // + 8 = 12.
  if (Covers(record, offsetof(FileInfoRecord, filled), sizeof record->filled))
    record->filled |= 1u << (item - 1);
  return FILTER_OK;
}

int32_t iGetFileInfo(void *stream, FileInfoRecord *record, intptr_t) {
  if (!record || record->declaredSize < 1 || record->declaredSize > kMaxRecordSize)
    return FILTER_INFO_BAD_SIZE;
  // A size record that cannot be read as written (a number beyond 16 bits,
  // or a pair not inside its record) gives no size rather than a wrong one.
  CalsHeader header = {};
  if (ReadHeader(stream, &header) != 0) return FILTER_INFO_BAD_VALUE;
  const int32_t width = header.pelsPerLine;
  if (InfoPut(record, 3, &width) != FILTER_OK) return FILTER_INFO_BAD_VALUE;
  const int32_t height = header.lineCount;
  if (InfoPut(record, 4, &height) != FILTER_OK) return FILTER_INFO_BAD_VALUE;
  return FILTER_OK;
}

int32_t GetFileInfo(const char *name, FileInfoRecord *record, intptr_t source,
                    OrxStreamProc procedure) {
  if (!record) return FILTER_INFO_BAD_SIZE;
  if (record->declaredSize > 56) record->filled = 0;

  // The procedure's instance, or the handle of the memory block holding the file.
  const flt::HostSource opened(flt::SourceRequest{name, procedure, source, reinterpret_cast<void *>(source)});
  // Clear the record after its size field, never beyond the record's 64 bytes
  // whatever size it declares.
  int32_t clear = record->declaredSize < kMaxRecordSize ? record->declaredSize : kMaxRecordSize;
  if (clear > 4) std::memset(reinterpret_cast<char *>(record) + 4, 0, static_cast<size_t>(clear - 4));

  return iGetFileInfo(opened.stream(), record, 0);
}

}  // extern "C"
