// GetFileInfo on a GP4 file held in a host's memory block, or served by a
// host stream procedure that may misbehave (claim more bytes than asked,
// answer negative counts, fail every call).
//   byte 0   source: bit 0x40 procedure (low three bits: its quirk), else block
//   byte 1   declared size of the record, taken modulo 72
//   byte 2   the quirk's extra amount
//   rest     the file
#include <ibgp4/filter.h>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t how = in.byte();
  const int32_t declared = in.byte() % 72;
  const uint8_t extra = in.byte();
  const std::vector<uint8_t> file = in.rest();

  // The record in a block of exactly its size, so that a write past it shows.
  auto *record = static_cast<FileInfoRecord *>(std::malloc(sizeof(FileInfoRecord)));
  std::memset(record, 0xA5, sizeof *record);
  record->declaredSize = declared;

  int32_t result;
  if (how & 0x40) {
    fuzz::HostSource source(file, how & 7, extra);
    result = GetFileInfo("host", record, source.Instance(), &fuzz::HostSource::Proc);
  } else {
    void *block = fuzz::FileBlock(file.data(), file.size());
    result = GetFileInfo("", record, reinterpret_cast<intptr_t>(block), nullptr);
    GlobalFree(block);
  }

  FUZZ_CHECK(result == 0 || result == 17922 || result == 17923);
  FUZZ_CHECK(record->declaredSize == declared);
  if (declared < 1 || declared > 64) FUZZ_CHECK(result == 17923);
  if (result == 0) {
    FUZZ_CHECK(record->item3 >= 1 && record->item3 <= 65535);
    FUZZ_CHECK(record->item4 >= 1 && record->item4 <= 65535);
    if (declared >= 60) FUZZ_CHECK(record->filled == 0xC);
    else if (declared > 56) FUZZ_CHECK(record->filled == 0);
  }
  std::free(record);
  return 0;
}
