// Opening the host's source: its stream procedure, its memory block or a
// named file, closed again when the import or the query is done.
#include "filter.h"

namespace flt {

HostSource::HostSource(const SourceRequest &request) {
  OrxSource descriptor = {};
  const bool unnamed = request.name == nullptr || request.name[0] == '\0';
  if (request.procedure) {
    descriptor.owner = request.instance;
    descriptor.proc = request.procedure;
    stream_ = orxOpen(request.name, &descriptor, ORX_MODE_READ);
  } else if (request.memoryBlock && unnamed) {
    blockData_ = GlobalLock(request.memoryBlock);
    descriptor.owner = reinterpret_cast<intptr_t>(&blockData_);
    descriptor.blockSize = GlobalSize(request.memoryBlock);
    stream_ = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
    if (stream_) lockedBlock_ = request.memoryBlock;
    else GlobalUnlock(request.memoryBlock);
  } else {
    stream_ = orxOpen(request.name, nullptr, ORX_MODE_READ);
  }
}

HostSource::~HostSource() {
  if (stream_) orxClose(stream_);
  if (lockedBlock_) GlobalUnlock(lockedBlock_);
}

}  // namespace flt
