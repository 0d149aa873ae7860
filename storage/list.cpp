// Listing the direct children of an opened storage.
#include "storage/storage.h"

namespace {

struct Listing {
  OrxEntryProc proc;
  intptr_t context;
  int32_t listed;
};

bool VisitForListing(void *context, uint32_t number, const DirectoryEntry &entry) {
  Listing *listing = static_cast<Listing *>(context);
  ++listing->listed;
  // A storage has no data: its size field means nothing.
  const bool storage = entry.type == kTypeStorage || entry.type == kTypeRoot;
  const uint32_t size = storage ? 0 : entry.size;
  return listing->proc && listing->proc(listing->context, entry.name, entry.type, size, number) != 0;
}

}  // namespace

extern "C" int32_t orxListStorage(void *storage, OrxEntryProc proc, intptr_t context) {
  OrxStream *block = LockBlock(storage);
  if (!block || block->docMode != 1 || block->isStream || !block->header) return -1;
  // The same walk as the search by name. Children behind a damaged link are
  // not reached; the caller learns of them from the result -1, after the
  // walk has reported every child it met.
  Listing listing{proc, context, 0};
  const WalkOutcome outcome = WalkChildren(storage, block->childEntry, LinkFrom(block->entryIndex, kLinkChild),
                                           VisitForListing, &listing);
  if (outcome.damaged) return -1;
  return listing.listed;
}
