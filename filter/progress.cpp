// Progress of an import: the source's length and the share of it read so far,
// kept in the setup block for the escape poll.
#include "filter.h"

#include <ibgp4/streams.h>

extern "C" {

int32_t FileLengthOrxio(void *stream) {
  int32_t position = orxSeek(stream, 0, SEEK_CUR);
  if (position == -1) return -1;
  int32_t length = orxSeek(stream, 0, SEEK_END);
  orxSeek(stream, position, SEEK_SET);
  return length;
}

void Get_File_Size_Orxio(void *stream, FilterSetup *setup) {
  setup->fileSize = FileLengthOrxio(stream);
}

void Get_Percent_Orxio(void *stream, FilterSetup *setup) {
  int32_t position = orxSeek(stream, 0, SEEK_CUR);
  if (setup->fileSize <= 0) {
    // No known length: there is no share to tell.
    setup->percentDone = 0;
    return;
  }
  // The product is taken in 32 bits, as the percentage always was.
  int32_t product = static_cast<int32_t>(static_cast<uint32_t>(position) * 100u);
  setup->percentDone = product / setup->fileSize;
}

}  // extern "C"
