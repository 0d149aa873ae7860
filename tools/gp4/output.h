// The outputs of the conversions.
//
// The tool opens every output itself and hands the driver the descriptor
// (";fd=N" in the device name), so that an output path of any length works,
// a failure to create the output has the system's reason, and the temporary
// files of the images in flight are the tool's own, which a signal removes.
// The path is followed link by link (tools/output_path.h), and a symbolic
// link is never replaced:
//  - standard output ("-"), and a link into this process's descriptors
//    (/dev/stdout, /dev/fd/N, /proc/self/fd/N), are that descriptor, written
//    where it stands (so `>> out.png` appends and `> out.png` fills the file
//    the shell opened), and never removed;
//  - where the links lead to an existing file that is not a regular file (a
//    device, a FIFO), it is written in place and never removed;
//  - a folder is refused;
//  - anything else is written to a temporary file beside where the links
//    lead (TARGET.part<pid>-<n>, or .gp4-<pid>-<n>.part for a long name),
//    which takes TARGET's permission bits (and owner, as root) and is renamed
//    over TARGET when complete and removed otherwise, so that a failed or
//    stopped conversion leaves an existing TARGET as it was.

#pragma once

#include <string>

#include "tools/gp4/session.h"

namespace gp4tool {

struct OutputFile {
  std::string path;       // as given, for messages ("-": standard output)
  std::string target;     // where the temporary file is renamed to: `path` with its links resolved
  std::string temporary;  // the file that stands in for the output, or ""
  int fd = -1;
  bool ownsFd = false;    // false for standard output and a descriptor named by a link: the caller's
  InFlight *slot = nullptr;     // where the temporary file is published
  StopControl *stop = nullptr;  // the run's stop, which removes published files
  const StandardStreams *standard = nullptr;
};

// Opens `path` for the driver; false with the message in `why`, or with
// `stopped` set when a stop ended the wait for a FIFO's reader.
bool openOutput(Session &session, OutputFile &out, const std::string &path, InFlight &slot, std::string &why,
                bool &stopped);

// Gives a temporary file the target's name when `keep` (never over a file
// that appeared meanwhile with --no-clobber: then `skipped`), removes it
// otherwise. False, with the message in `why`, when the output could not be
// completed.
bool finishOutput(OutputFile &out, bool keep, bool noClobber, std::string &why, bool &skipped);

// ---- The driver's scratch folder
//
// The driver lays some images out in an unnamed scratch file in $TMPDIR (or
// /tmp) before they go to the output: every PDF, and a TIFF whose output is
// not a regular file at its start (libtiff seeks back to finish the file).
// A failure there is not the output's: the tool names the folder.

// The scratch folder as messages name it.
std::string scratchFolderName();
// Whether the driver writes the image through a scratch file, by the same
// rule as the driver.
bool usesScratchFile(const std::string &format, int fd);
// Why the driver could make no scratch file, or "".
std::string scratchFileProblem();
// Whether the scratch folder's file system has (next to) no room left.
bool scratchFolderIsFull();

}  // namespace gp4tool
