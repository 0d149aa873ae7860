// Where the driver's bytes go. A regular file (or a path that does not exist
// yet) is written to a temporary file beside it, renamed over it only when
// complete; anything else that exists (a device, a FIFO, a socket, a symlink
// to one) and a descriptor given by the host are written in place, never
// removed. A folder is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_sink.h"

namespace cgidrv {

class OutputFile final : public ByteSink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { discard(); }

  // Opens `path`, or with hostFd >= 0 a copy of the host's descriptor (path
  // then only names it). 0, or the errno value of the failure.
  int open(const std::string &path, int hostFd);
  bool isOpen() const { return fd_ >= 0; }

  bool write(const void *data, size_t size) override;
  bool flush() override;
  int fd() const override { return fd_; }
  bool seekableAtStart() const override;

  // Completes the output: the temporary file takes the target's name. False
  // (and nothing left behind) when that or an earlier write failed.
  bool commit();
  // Drops the output: a temporary file is removed, an output written in place
  // is left as it is.
  void discard();

 private:
  int openInPlace(const std::string &path);
  int createTemporary();
  bool closeDescriptor();

  std::string target_;
  std::string temporary_;  // empty when written in place
  int fd_ = -1;
  bool failed_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace cgidrv
