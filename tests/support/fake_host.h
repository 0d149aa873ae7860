// A scripted host for the filter's tests: a status procedure that records
// every call and answers from a script, the host's records wired to it, a
// stream procedure serving a byte buffer, and movable blocks holding files.
#pragma once

#include <ibgp4/ibgp4.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/shell.h"

namespace ibgp4_test {

struct StatusCall {
  intptr_t statusData;
  int32_t kind, code, value1, value2, level;
  bool hasArguments;                           // false when the list address was 0
  std::array<intptr_t, STATUS_ARGUMENT_WORDS> arguments;
};

// The host: its StatusRecord and InterpretStructure point at each other and
// at the recording status procedure. statusData is the host's own address.
class FakeHost {
 public:
  FakeHost() {
    status.statusData = reinterpret_cast<intptr_t>(this);
    status.statusProc = &FakeHost::Proc;
    interpret.statusRecord = &status;
  }
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  // The next answers, in order; once the script is used up, defaultAnswer.
  void Answer(std::initializer_list<int32_t> answers) { script.assign(answers); }
  // Takes precedence over the script when set.
  std::function<int32_t(const StatusCall &)> responder;
  int32_t defaultAnswer = 0;

  // The host without a status procedure.
  void Mute() { status.statusProc = nullptr; }

  std::vector<StatusCall> OfKind(int32_t kind) const {
    std::vector<StatusCall> found;
    for (const StatusCall &call : calls)
      if (call.kind == kind) found.push_back(call);
    return found;
  }

  std::vector<StatusCall> calls;
  std::deque<int32_t> script;
  StatusRecord status{};
  InterpretStructure interpret{};

 private:
  static int32_t Proc(intptr_t statusData, int32_t kind, int32_t code, int32_t value1,
                      int32_t value2, int32_t level, intptr_t *arguments) {
    FakeHost *host = reinterpret_cast<FakeHost *>(statusData);
    StatusCall call{statusData, kind, code, value1, value2, level, arguments != nullptr, {}};
    if (arguments) std::copy(arguments, arguments + STATUS_ARGUMENT_WORDS, call.arguments.begin());
    host->calls.push_back(call);
    if (host->responder) return host->responder(call);
    if (host->script.empty()) return host->defaultAnswer;
    int32_t answer = host->script.front();
    host->script.pop_front();
    return answer;
  }
};

// A host stream procedure serving a byte buffer (read-only). The instance
// given at open is the source's own address; the open answers it back.
class FakeSource {
 public:
  explicit FakeSource(std::string bytes) : data(std::move(bytes)) {}

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    FakeSource *self = reinterpret_cast<FakeSource *>(instance);
    self->operations.push_back(operation);
    switch (operation) {
      case ORX_PROC_OPEN:
        if (self->decline) return 0;
        self->openName = a ? reinterpret_cast<const char *>(a) : "";
        self->open = true;
        return instance;
      case ORX_PROC_READ: {
        if (b <= 0) return 0;
        size_t left = self->position < self->data.size() ? self->data.size() - self->position : 0;
        size_t count = std::min(left, static_cast<size_t>(b));
        std::memcpy(reinterpret_cast<void *>(a), self->data.data() + self->position, count);
        self->position += count;
        return static_cast<intptr_t>(count);
      }
      case ORX_PROC_SEEK: {
        int64_t offset = *reinterpret_cast<const int32_t *>(a);
        int64_t base = b == 0 ? 0 : b == 1 ? static_cast<int64_t>(self->position)
                                           : static_cast<int64_t>(self->data.size());
        if (b < 0 || b > 2 || base + offset < 0) return -1;
        self->position = static_cast<size_t>(base + offset);
        return static_cast<intptr_t>(self->position);
      }
      case ORX_PROC_CLOSE:
        self->open = false;
        self->closed++;
        return 0;
      default:
        return -1;
    }
  }

  intptr_t Instance() { return reinterpret_cast<intptr_t>(this); }

  std::string data;
  size_t position = 0;
  bool decline = false;  // the open operation declines
  bool open = false;
  int closed = 0;
  std::string openName;
  std::vector<int32_t> operations;
};


// A movable block holding a whole file as the stream library expects of a
// host's block: the data, then one 0xFF terminator.
inline void *MakeFileBlock(const std::string &bytes) {
  void *block = GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(bytes.size() + 1));
  char *data = static_cast<char *>(GlobalLock(block));
  std::memcpy(data, bytes.data(), bytes.size());
  data[bytes.size()] = static_cast<char>(0xFF);
  GlobalUnlock(block);
  return block;
}

// A read stream over bytes held in a movable block, as the filter opens a
// host's block. The block and the owner variable live as long as the stream.
class MemoryStream {
 public:
  explicit MemoryStream(const std::string &bytes) : block_(MakeFileBlock(bytes)) {
    data_ = GlobalLock(block_);
    OrxSource source = {};
    source.owner = reinterpret_cast<intptr_t>(&data_);
    source.blockSize = static_cast<intptr_t>(GlobalSize(block_));
    stream_ = orxOpen(nullptr, &source, ORX_MODE_READ);
  }
  ~MemoryStream() {
    if (stream_) orxClose(stream_);
    GlobalFree(block_);
  }
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;
  void *get() const { return stream_; }

 private:
  void *block_;
  void *data_ = nullptr;
  void *stream_ = nullptr;
};

}  // namespace ibgp4_test
