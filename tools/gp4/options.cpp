#include "tools/gp4/options.h"

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

const char kUsageText[] =
    "usage: gp4 info [--json] [--dpi N] [--source file|memory|proc] [--timeout S]\n"
    "                [--files-from LIST] FILE...\n"
    "       gp4 convert [options] IN OUT\n"
    "       gp4 convert [options] -o DIR [IN...] [--files-from LIST]\n"
    "\n"
    "Converts GP4 drawings (CALS Type 1 raster files with Group 4 data) to PNG, PBM,\n"
    "Group 4 TIFF or PDF, at the density of the file's header.\n"
    "\n"
    "  info                   one line a file: size, density, orientation; exits 1\n"
    "                         for a file convert would refuse, saying why\n"
    "  convert IN OUT         convert one file; the format comes from OUT's extension\n"
    "                         (.png, .pbm, .tif or .tiff, .pdf)\n"
    "  convert -o DIR IN...   convert each IN to DIR/NAME.png (or .pbm, .tif, .pdf)\n"
    "\n"
    "IN and FILE may be '-' for standard input, OUT '-' for standard output (with\n"
    "--format); FIFOs and other inputs that cannot be positioned are read as they\n"
    "come.\n"
    "\n"
    "options:\n"
    "  -o, --output-dir DIR   batch mode: write the images into DIR (made if missing)\n"
    "      --parents          batch mode: keep the inputs' folders below DIR\n"
    "                         (a/b/1.cal to DIR/a/b/1.png)\n"
    "  -n, --no-clobber       skip an output that exists\n"
    "  -j, --jobs N           convert N files at a time (default 1)\n"
    "      --format png|pbm|tiff|pdf|null\n"
    "                         output format (null: decode and draw, write nothing)\n"
    "      --dpi N            density of the output, instead of the header's (its\n"
    "                         rdensty record; 200 when it has none)\n"
    "      --json             info: one JSON object a line\n"
    "      --source file|memory|proc\n"
    "                         feed the filter a named file (default), the file in a\n"
    "                         memory block, or a stream procedure of the tool\n"
    "      --files-from LIST  read input paths from LIST, one a line ('-': standard input)\n"
    "  -0, --null             names in LIST end with a NUL byte, not a newline\n"
    "      --timeout S        fail an input that gives nothing to read, or a FIFO\n"
    "                         output without a reader, after S seconds\n"
    "      --keep-partial     keep the incomplete image of a damaged file\n"
    "  -q, --quiet            no progress bar\n"
    "  -h, --help             this text\n"
    "      --version          the tool's and the filter's versions\n"
    "\n"
    "exit status: 0 all converted, 1 some failed, 2 usage error; stopped by SIGINT,\n"
    "SIGTERM or SIGHUP: 130, 143, 129 (every temporary file removed)\n";

enum LongOnly { kFormatOption = 256, kSourceOption, kFilesFromOption, kKeepPartialOption, kParentsOption,
                kTimeoutOption, kVersionOption, kDpiOption, kJsonOption };

const option kLongOptions[] = {
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"format", required_argument, nullptr, kFormatOption},
    {"dpi", required_argument, nullptr, kDpiOption},
    {"json", no_argument, nullptr, kJsonOption},
    {"source", required_argument, nullptr, kSourceOption},
    {"files-from", required_argument, nullptr, kFilesFromOption},
    {"null", no_argument, nullptr, '0'},
    {"parents", no_argument, nullptr, kParentsOption},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"timeout", required_argument, nullptr, kTimeoutOption},
    {"keep-partial", no_argument, nullptr, kKeepPartialOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};
const char kShortOptions[] = ":o:j:0nqh";  // ':' first: a missing value is told apart

// The option getopt_long could not take, as the user wrote it.
std::string optionWord(char **argv) {
  const std::string word = argv[optind - 1];
  if (word.compare(0, 2, "--") == 0) return word.substr(0, word.find('='));
  if (optopt != 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  const option *known = nullptr;
  for (const option *o = kLongOptions; o->name; ++o)
    if (o->val == optopt) known = o;
  if (optopt != 0 && known) return std::string("--") + known->name;
  return word;
}

// Why a long option was not recognised: unknown, or an abbreviation of
// several.
std::string unknownOption(const std::string &word) {
  if (word.compare(0, 2, "--") != 0) return "unknown option " + word;
  const std::string name = word.substr(2);
  std::string matches;
  for (const option *o = kLongOptions; o->name; ++o)
    if (std::strncmp(o->name, name.c_str(), name.size()) == 0) matches += std::string(matches.empty() ? "" : ", ") + "--" + o->name;
  if (matches.find(',') != std::string::npos) return "option " + word + " is ambiguous (" + matches + ")";
  return "unknown option " + word;
}

// A whole number from `low` to `high`, nothing else.
bool wholeNumber(const char *text, long low, long high, long &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return *text && !*end && errno == 0 && value >= low && value <= high;
}

// Seconds as a decimal number above 0 and up to a day, in milliseconds.
bool timeoutOf(const char *text, int &milliseconds) {
  char *end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (!*text || *end || !(seconds > 0) || seconds > 86400) return false;
  milliseconds = std::max(1, static_cast<int>(seconds * 1000 + 0.5));
  return true;
}

// Whether an option means something to the command: info reads headers
// (--json, --dpi, --source, --timeout, the lists), convert everything but
// --json. --help and --version stand alone; so does --quiet, which a script
// may give every command (info has no progress bar to leave out).
bool belongsTo(const std::string &command, int option) {
  if (option == 'h' || option == kVersionOption || option == 'q') return true;
  if (command == "convert") return option != kJsonOption;
  return option == kJsonOption || option == kDpiOption || option == kSourceOption || option == kTimeoutOption ||
         option == kFilesFromOption || option == '0' || option == 'o';  // -o has its own message
}

// An option as --help names it.
std::string optionName(int option) {
  for (const struct option *o = kLongOptions; o->name; ++o)
    if (o->val == option) return std::string("--") + o->name;
  return std::string("-") + static_cast<char>(option);
}

}  // namespace

int usage(const std::string &problem) {
  std::fprintf(stderr, "gp4: %s\nTry 'gp4 --help' for more information.\n", problem.c_str());
  return kUsage;
}

bool readList(const std::string &list, bool nulls, std::vector<std::string> &inputs) {
  const int fd = list == "-" ? STDIN_FILENO : open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[65536];
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  if (fd != STDIN_FILENO) close(fd);
  const char end = nulls ? '\0' : '\n';
  for (size_t at = 0; at < text.size();) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) stop = text.size();
    std::string name = text.substr(at, stop - at);
    if (!nulls && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) inputs.push_back(name);
    at = stop + 1;
  }
  errno = error;
  return error == 0;  // a read error (a folder given as the list) is not an empty list
}

const std::string kFormats = "png|pbm|tiff|pdf|null";

bool isFormat(const std::string &name) {
  return name == "png" || name == "pbm" || name == "tiff" || name == "pdf" || name == "null";
}

std::string formatOfExtension(const std::string &extension) {
  if (extension == "tif") return "tiff";
  return isFormat(extension) && extension != "null" ? extension : "";
}

std::string extensionOfFormat(const std::string &format) { return format == "tiff" ? ".tif" : "." + format; }

std::string extensionOf(const std::string &path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string stemOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

int parseOptions(int argc, char **argv, Options &options, std::string &command, bool &version) {
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    long number = 0;
    options.given.push_back(option);
    switch (option) {
      case 'o': options.outputDir = optarg; break;
      case 'j':
        if (!wholeNumber(optarg, 1, 256, number))
          return usage(std::string("-j needs a number from 1 to 256, not '") + optarg + "'");
        options.jobs = static_cast<int>(number);
        break;
      case kFormatOption:
        // Case-blind, as the extensions are: PNG, TIFF, Tif.
        options.format = lowerCase(optarg);
        if (options.format == "tif") options.format = "tiff";
        if (!isFormat(options.format)) return usage("--format needs " + kFormats + ", not '" + optarg + "'");
        break;
      case kDpiOption:
        if (!wholeNumber(optarg, 1, 65535, number))
          return usage(std::string("--dpi needs a number from 1 to 65535, not '") + optarg + "'");
        options.dpi = static_cast<uint32_t>(number);
        break;
      case kJsonOption: options.json = true; break;
      case kSourceOption:
        if (std::strcmp(optarg, "file") == 0) options.source = Source::File;
        else if (std::strcmp(optarg, "memory") == 0) options.source = Source::Memory;
        else if (std::strcmp(optarg, "proc") == 0) options.source = Source::Procedure;
        else return usage(std::string("--source needs file, memory or proc, not '") + optarg + "'");
        break;
      case kFilesFromOption: options.lists.push_back(optarg); break;
      case '0': options.nullLists = true; break;
      case kParentsOption: options.parents = true; break;
      case 'n': options.noClobber = true; break;
      case kTimeoutOption:
        if (!timeoutOf(optarg, options.timeoutMs))
          return usage(std::string("--timeout needs seconds above 0 and up to 86400, not '") + optarg + "'");
        break;
      case kKeepPartialOption: options.keepPartial = true; break;
      case 'q': options.quiet = true; break;
      case 'h': std::fputs(kUsageText, stdout); return std::fflush(stdout) == 0 ? kOk : kFailed;
      case kVersionOption: version = true; break;
      case ':': return usage("option " + optionWord(argv) + " needs a value");
      default: return usage(unknownOption(optionWord(argv)));
    }
  }
  if (version) return -1;
  if (optind >= argc) return usage("no command given (info or convert)");
  command = argv[optind++];
  if (command != "info" && command != "convert") return usage("unknown command '" + command + "'");
  options.inputs.assign(argv + optind, argv + argc);
  return -1;
}

int checkOptions(const std::string &command, const Options &options) {
  const bool single = command == "convert" && options.outputDir.empty();
  long fromStdin = std::count(options.lists.begin(), options.lists.end(), "-");
  if (single) fromStdin += !options.inputs.empty() && options.inputs[0] == "-";
  else fromStdin += std::count(options.inputs.begin(), options.inputs.end(), "-");
  if (fromStdin > 1) return usage("standard input ('-') can be read only once");
  if (command == "info" && !options.outputDir.empty()) return usage("info writes no images: -o is for convert");
  for (int option : options.given)
    if (!belongsTo(command, option)) return usage("option " + optionName(option) + " is for " + (command == "info" ? "convert" : "info") + ", not " + command);
  if (options.parents && options.outputDir.empty()) return usage("--parents needs -o DIR");
  if (single && !options.lists.empty()) return usage("--files-from needs -o DIR");
  return -1;
}

}  // namespace gp4tool
