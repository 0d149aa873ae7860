// cfbtool: lists the entries of a compound document and prints its streams.
//
//   cfbtool list FILE...       every entry below the root, depth first:
//                              "storage - PATH" or "stream SIZE PATH"
//                              (with several files, each under "FILE:")
//   cfbtool cat FILE PATH...   the bytes of each stream on standard output
//   cfbtool create OUT PATH... a new document holding the files and
//                              directories (tools/cfbtool/create.cpp)
//
// PATH joins the names from the root with '/'. Bytes below 0x20 or above
// 0x7E, '/' and '\' are written as \xNN (as in \x05SummaryInformation), and
// read back the same way; a PATH given in UTF-8 finds the Latin-1 names that
// `create` stores (caf\xE9 and café name the same stream). Children are
// listed in case-blind name order.
//
// Damage is never passed over: `list` names every storage whose entries
// cannot all be read (and every entry linked twice or of an unknown type),
// lists what it can, and exits 1; `cat` fails on a stream that cannot be
// read in full.
//
// The units: read (list and cat), names, damage (what is wrong with a
// document the library cannot open), create and layout (the size check).
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/cfbtool/create.h"
#include "tools/cfbtool/read.h"
#include "tools/output_path.h"

using namespace cfbtool;

namespace {

const char kHelpText[] =
    "usage: cfbtool list FILE...\n"
    "       cfbtool cat FILE PATH...\n"
    "       cfbtool create OUT PATH...\n"
    "\n"
    "Lists, prints and makes compound documents (structured storage, version 3).\n"
    "\n"
    "  list FILE...         print every entry below the root, depth first:\n"
    "                       \"storage - PATH\" or \"stream SIZE PATH\"; with several\n"
    "                       files, each listing follows a \"FILE:\" line\n"
    "  cat FILE PATH...     write the bytes of each stream to standard output\n"
    "  create OUT PATH...   write a new document OUT: each directory becomes a\n"
    "                       storage, each file a stream; names in UTF-8 are stored\n"
    "                       as Latin-1 characters, and refused when they cannot be\n"
    "\n"
    "PATH joins the names from the root with '/'; bytes below 0x20 or above 0x7E,\n"
    "'/' and '\\' are written as \\xNN and read back the same way. '--' ends the\n"
    "options, for a PATH that begins with '-'.\n"
    "\n"
    "options:\n"
    "  -h, --help           this text\n"
    "      --version        the tool's version\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error; stopped by a signal,\n"
    "128 + its number (create removes its temporary file first)\n";

// Standard output, flushed: 0, or 1 with the cause when it cannot be written.
int Flushed() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::fprintf(stderr, "cfbtool: cannot write the output: %s\n", std::strerror(errno));
  return 1;
}

int Usage(const std::string &problem) {
  std::fprintf(stderr, "cfbtool: %s\nTry 'cfbtool --help' for more information.\n", problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  // Before the tool opens any file of its own.
  const tools::InheritedDescriptors inherited = tools::InheritedDescriptors::record();
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  bool version = false;
  for (int option; (option = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1;) {
    if (option == 'h') {
      std::fputs(kHelpText, stdout);
      return Flushed();
    }
    if (option == 'V') {
      version = true;
      continue;
    }
    const std::string word = argv[optind - 1];
    return Usage("unknown option " +
                 (word.compare(0, 2, "--") == 0 ? word.substr(0, word.find('=')) : std::string("-") + char(optopt)));
  }
  if (version) {
    std::printf("cfbtool %s\n", IBGP4_VERSION);
    return Flushed();
  }
  if (optind >= argc) return Usage("no command given (list, cat or create)");
  const std::string command = argv[optind];
  const std::vector<std::string> operands(argv + optind + 1, argv + argc);
  int status;
  if (command == "list") {
    if (operands.empty()) return Usage("list needs a FILE");
    status = ListAll(operands);
  } else if (command == "cat") {
    if (operands.size() < 2) return Usage("cat needs a FILE and a PATH inside it");
    status = CatAll(operands[0], {operands.begin() + 1, operands.end()});
  } else if (command == "create") {
    if (operands.size() < 2) return Usage("create needs OUT and a PATH to store");
    return CfbtoolCreate(operands, inherited);
  } else {
    return Usage("unknown command '" + command + "'");
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail(std::string("cannot write the output: ") + std::strerror(errno));
  return status;
}
