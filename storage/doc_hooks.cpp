// Placeholder for the compound-document calls that the stream library
// forwards to while a block's docMode is set. Replaced by the storage layer.
#include <ibgp4/storage.h>

extern "C" int32_t docRead(void *, void *, int32_t) { return -1; }
extern "C" int32_t docSeek(void *, int32_t, int32_t) { return -1; }
