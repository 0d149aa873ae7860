// Chief header of the filter interface: the host records, the setup block and
// the helpers shared by the entry, setup, reporting and file-information code.
#pragma once

#include <ibgp4/filter.h>
#include <ibgp4/platform.h>

#include <cstddef>

namespace flt {

// Copies text into one of the setup block's fixed string fields (capacity
// bytes, terminator included). A text that does not fit is refused: the field
// is left empty and the call answers false, so no cut name is ever used.
// A null text counts as empty.
bool CopyField(char *field, size_t capacity, const char *text);

template <size_t N>
bool CopyField(char (&field)[N], const char *text) {
  return CopyField(field, N, text);
}

// Whether text (null counts as empty) fits a field of capacity bytes.
bool FitsField(const char *text, size_t capacity);

// A result code with the level err_hand reports it at and what it means.
// The meaning is this library's own note: the host hears numbers only.
struct ReportedCode {
  int32_t code;
  int32_t level;
  const char *meaning;
};

// The row of a code (filter/reporting.cpp), or null for a code that is not
// listed (level 0).
const ReportedCode *ReportedCodeOf(int32_t code);

// Where the host's source is: the host's stream procedure and its instance,
// a movable block holding the whole file, or a name.
struct SourceRequest {
  const char *name;
  OrxStreamProc procedure;
  intptr_t instance;
  void *memoryBlock;
};

// The host's source opened for reading, in the first way that applies: through
// the procedure (with the name), from the memory block when the name is empty
// (the block stays locked while the stream is open), or the named file. The
// import run and the file-information query open their sources with it. The
// stream is closed, and then the block unlocked, when the object goes; a
// source that did not open has no stream and keeps no block locked.
class HostSource {
 public:
  explicit HostSource(const SourceRequest &request);
  ~HostSource();
  HostSource(const HostSource &) = delete;
  HostSource &operator=(const HostSource &) = delete;

  void *stream() const { return stream_; }

 private:
  void *stream_ = nullptr;
  void *lockedBlock_ = nullptr;
  void *blockData_ = nullptr;  // the memory stream's owner variable: stays in place
};

}  // namespace flt
