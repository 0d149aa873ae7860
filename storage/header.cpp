// The document header: signature, class ids, and the header block shared by
// every block of one document.
#include "storage/storage.h"

extern "C" {
const uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// {EA7BAE70-FB3B-11CD-A903-00AA00510EA3}
const uint8_t ROOT_CLASSID[16] = {0x70, 0xAE, 0x7B, 0xEA, 0x3B, 0xFB, 0xCD, 0x11,
                                            0xA9, 0x03, 0x00, 0xAA, 0x00, 0x51, 0x0E, 0xA3};
// {00020801-0000-0000-C000-000000000046}
const uint8_t STORAGE_CLASSID[16] = {0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
}

CompoundHeader *NewHeader() {
  return static_cast<CompoundHeader *>(orxPtrGlobalAlloc(sizeof(DocumentHeader)));
}

DirectoryCache *HeaderCache(void *header) {
  if (!header || GlobalSize(orxPtrGlobalHandle(header)) < sizeof(DocumentHeader)) return nullptr;
  return &static_cast<DocumentHeader *>(header)->directory;
}

MiniStreamIndex *HeaderMiniStream(void *header) {
  if (!header || GlobalSize(orxPtrGlobalHandle(header)) < sizeof(DocumentHeader)) return nullptr;
  return &static_cast<DocumentHeader *>(header)->miniStream;
}

void FreeHeader(void *header) {
  if (!header) return;
  if (DirectoryCache *cache = HeaderCache(header)) {
    if (cache->entries) orxPtrGlobalFree(cache->entries);
    if (cache->readable) orxPtrGlobalFree(cache->readable);
    if (cache->holder) orxPtrGlobalFree(cache->holder);
  }
  if (MiniStreamIndex *index = HeaderMiniStream(header)) {
    if (index->sectors) orxPtrGlobalFree(index->sectors);
  }
  orxPtrGlobalFree(header);
}
