// The command line of gp4: its options, as GNU tools parse them, the lists
// of inputs (--files-from) and the names of the formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gp4tool {

// Exit codes.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

enum class Source { File, Memory, Procedure };

struct Options {
  std::string format;      // png, pbm, tiff, pdf, null or empty
  uint32_t dpi = 0;        // --dpi; 0: the header's density
  bool json = false;       // info: one JSON object a line
  int threads = 1;         // compression threads the driver may use for each image
  Source source = Source::File;
  bool keepPartial = false;
  bool quiet = false;
  bool parents = false;    // --parents: the outputs keep the inputs' folders
  bool noClobber = false;  // --no-clobber: an output that exists is skipped
  bool nullLists = false;  // -0: the lists end each name with a NUL byte
  int timeoutMs = -1;      // --timeout; -1 waits as long as it takes
  int jobs = 1;
  std::string outputDir;
  std::vector<std::string> inputs;
  std::vector<std::string> lists;  // --files-from
  std::vector<int> given;          // the options on the command line, as getopt_long names them
};


// Reads the options into `options`; `command` and `version` say what was
// asked for. Returns -1 to go on, or the exit status (--help, a usage error).
int parseOptions(int argc, char **argv, Options &options, std::string &command, bool &version);

// What the command line asks of standard input and of the options' mix,
// checked before anything is read: -1 to go on, or the exit status.
int checkOptions(const std::string &command, const Options &options);

// One line saying what is wrong with the command line, then where help is;
// returns kUsage.
int usage(const std::string &problem);

// Adds the names of a list to `inputs`: lines (a CR before the LF dropped),
// or with `nulls` names that each end with a NUL byte. Empty names are
// skipped. False, with errno, when the list cannot be read.
bool readList(const std::string &list, bool nulls, std::vector<std::string> &inputs);

// The formats, as --format names them: "png|pbm|tiff|pdf|null".
extern const std::string kFormats;
bool isFormat(const std::string &name);
// The format a file name's extension asks for, or "".
std::string formatOfExtension(const std::string &extension);
// The extension of a format's files, with its dot.
std::string extensionOfFormat(const std::string &format);
// The extension of a path, lower-cased, without its dot; "" for none.
std::string extensionOf(const std::string &path);
// The file name of a path without its extension.
std::string stemOf(const std::string &path);

}  // namespace gp4tool
