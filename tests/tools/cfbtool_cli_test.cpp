// cfbtool as a Unix tool: one-line usage errors, several files for list, a
// storage given to cat, names in UTF-8 stored as the Latin-1 characters they
// are (and refused when they cannot be), the size check that agrees with
// what the writer stores, a failed write that says why, and create's
// temporary file removed on every signal that ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_support.h"
#include "tools/cfbtool/layout.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using tooltest::Quote;
using tooltest::read;
using tooltest::TempDir;

const std::string kCfbtool = std::string(GP4_BIN_DIR) + "/cfbtool";

struct Result {
  int code = -1;
  std::string out, err;
};

int statusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs cfbtool through the shell, `before` a prefix such as a `cd` or a limit.
Result cfbtool(const std::string &arguments, const std::string &before = "") {
  TempDir scratch;
  const std::string out = scratch.file("out"), err = scratch.file("err");
  const std::string command = before + " " + Quote(kCfbtool) + " " + arguments + " >" + Quote(out) + " 2>" +
                              Quote(err) + " </dev/null";
  Result result;
  result.code = statusCode(std::system(command.c_str()));
  result.out = read(out);
  result.err = read(err);
  return result;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

void writeFile(const fs::path &path, size_t size, char fill = 'x') {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// A reader of the format from Debian's packages, or "" when it is missing.
std::string pythonOlefile() {
  return std::system("/usr/bin/python3 -c 'import olefile' >/dev/null 2>&1") == 0 ? "/usr/bin/python3" : "";
}

TEST(CfbtoolUsage, ErrorsAreOneLineAndHelpGoesToStandardOutput) {
  struct Case {
    std::string arguments, named;
  };
  const Case cases[] = {
      {"", "no command given"},
      {"frobnicate x", "unknown command 'frobnicate'"},
      {"--bogus list x", "unknown option --bogus"},
      {"-x list x", "unknown option -x"},
      {"list", "list needs a FILE"},
      {"cat doc.cfb", "cat needs a FILE and a PATH"},
      {"create out.cfb", "create needs OUT and a PATH"},
  };
  for (const Case &c : cases) {
    Result r = cfbtool(c.arguments);
    EXPECT_EQ(r.code, 2) << c.arguments;
    EXPECT_TRUE(contains(r.err, "cfbtool: " + c.named)) << c.arguments << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "\nTry 'cfbtool --help' for more information.\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
  for (const char *help : {"--help", "-h", "list --help"}) {
    Result r = cfbtool(help);
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_TRUE(contains(r.out, "usage: cfbtool list FILE...")) << help;
    EXPECT_EQ(r.err, "");
  }
  Result version = cfbtool("--version");
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out.rfind("cfbtool ", 0), 0u) << version.out;
}

// list takes several files, each under its name; one that cannot be opened
// is named with the reason and the others are listed all the same. cat says
// a storage is one; -- lets a path begin with '-'.
TEST(CfbtoolRead, SeveralFilesAStorageAndPathsThatLookLikeOptions) {
  TempDir dir;
  writeFile(dir.path() / "tree" / "-dash", 3);
  writeFile(dir.path() / "tree" / "sub" / "inner", 5);
  const std::string cd = "cd " + Quote(dir.path().string()) + " &&";
  ASSERT_EQ(cfbtool("create a.cfb tree", cd).code, 0);
  ASSERT_EQ(cfbtool("create b.cfb tree/sub", cd).code, 0);
  Result both = cfbtool("list a.cfb missing.cfb b.cfb", cd);
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.out,
            "a.cfb:\nstorage - tree\nstream 3 tree/-dash\nstorage - tree/sub\nstream 5 tree/sub/inner\n"
            "\nb.cfb:\nstorage - sub\nstream 5 sub/inner\n");
  EXPECT_TRUE(contains(both.err, "cannot open missing.cfb: No such file or directory")) << both.err;
  EXPECT_EQ(cfbtool("list b.cfb", cd).out, "storage - sub\nstream 5 sub/inner\n") << "one file: no heading";

  Result storage = cfbtool("cat a.cfb tree/sub", cd);
  EXPECT_EQ(storage.code, 1);
  EXPECT_TRUE(contains(storage.err, "tree/sub is a storage, not a stream")) << storage.err;
  Result dash = cfbtool("cat -- a.cfb tree/-dash", cd);
  EXPECT_EQ(dash.code, 0) << dash.err;
  EXPECT_EQ(dash.out, "xxx");
}

// Names in UTF-8 are stored as the Latin-1 characters they are: olefile and
// gsf read "café" back, and cat finds it by its UTF-8 name or by \xE9. A name
// Latin-1 cannot hold, a name that is not UTF-8, and two names that differ
// only in the case of a Latin-1 letter are refused, and nothing is written.
TEST(CfbtoolNames, Utf8NamesAreStoredAsLatin1OrRefused) {
  TempDir dir;
  writeFile(dir.path() / "tree" / "café", 4, 'c');
  writeFile(dir.path() / "tree" / (std::string(30, 'a') + "é"), 1);  // 31 characters, 32 bytes
  const std::string cd = "cd " + Quote(dir.path().string()) + " &&";
  Result made = cfbtool("create doc.cfb tree", cd);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(contains(cfbtool("list doc.cfb", cd).out, "stream 4 tree/caf\\xE9\n"));
  EXPECT_EQ(cfbtool("cat doc.cfb tree/café", cd).out, "cccc");
  EXPECT_EQ(cfbtool("cat doc.cfb 'tree/caf\\xE9'", cd).out, "cccc");
  if (!pythonOlefile().empty()) {
    const std::string script = "import olefile; print(sorted('/'.join(p) for p in olefile.OleFileIO('doc.cfb').listdir()))";
    TempDir scratch;
    const std::string listing = scratch.file("listing");
    ASSERT_EQ(std::system((cd + " /usr/bin/python3 -c " + Quote(script) + " >" + Quote(listing)).c_str()), 0);
    EXPECT_TRUE(contains(read(listing), "'tree/café'")) << read(listing);
  }
  if (std::system("command -v gsf >/dev/null 2>&1") == 0) {
    TempDir scratch;
    const std::string listing = scratch.file("listing");
    ASSERT_EQ(std::system((cd + " gsf list doc.cfb >" + Quote(listing) + " 2>&1").c_str()), 0);
    EXPECT_TRUE(contains(read(listing), "tree/café")) << read(listing);
  }

  struct Refused {
    std::vector<std::string> names;
    std::string said;
  };
  const Refused refused[] = {
      {{"名前"}, "holds 名 (U+540D)"},
      {{"caf\xE9"}, "the name 'caf\\xE9' is not valid UTF-8"},
      {{"café", "CAFÉ"}, "is already taken"},
      {{std::string(31, 'a') + "é"}, "has 32 characters"},
      // The format forbids four characters in names.
      {{"a\\b"}, "the name 'a\\b' holds '\\', which a compound document name may not hold"},
      {{"c:d"}, "holds ':'"},
      {{"e!f"}, "holds '!'"},
  };
  for (const Refused &r : refused) {
    TempDir case_;
    for (const std::string &name : r.names) writeFile(case_.path() / "in" / name, 1);
    Result result = cfbtool("create out.cfb in", "cd " + Quote(case_.path().string()) + " &&");
    EXPECT_EQ(result.code, 1) << r.said;
    EXPECT_TRUE(contains(result.err, r.said)) << result.err;
    EXPECT_FALSE(fs::exists(case_.path() / "out.cfb")) << r.said;
    for (const auto &entry : fs::directory_iterator(case_.path()))
      EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();
  }
}

// The size the check computes is the size of the document the writer makes,
// for trees across the mini-stream cut-off, many entries, and a FAT too
// large for the header's list (a DIFAT); the largest stream that fits makes
// a document of exactly the limit.
TEST(CfbtoolSize, TheCheckAgreesWithTheWriter) {
  struct Tree {
    const char *what;
    std::vector<std::pair<std::string, size_t>> files;
  };
  std::vector<Tree> trees = {
      {"one small stream", {{"a", 1}}},
      {"empty streams only", {{"a", 0}, {"b/c", 0}}},
      {"empty streams among small ones", {{"a", 0}, {"b", 64}, {"c", 0}, {"d", 448}, {"e", 0}}},
      {"around the mini sector", {{"a", 63}, {"b", 64}, {"c", 65}, {"d/e", 4095}}},
      {"around the cut-off", {{"a", 4096}, {"b", 4097}, {"c/d", 4095}, {"c/e", 10000}}},
      {"many small streams", {}},
      {"a FAT past the header's list", {{"big", 7'500'000}, {"small", 100}}},
  };
  for (Tree &tree : trees)
    if (tree.files.empty())
      for (int i = 0; i < 300; ++i) tree.files.push_back({"s/" + std::to_string(i), 100 + i});
  for (const Tree &tree : trees) {
    TempDir dir;
    cfbtool::DocumentCounts counts;
    std::vector<std::string> folders;
    for (const auto &file : tree.files) {
      writeFile(dir.path() / "in" / file.first, file.second);
      cfbtool::AddStream(counts, file.second);
    }
    for (const auto &entry : fs::recursive_directory_iterator(dir.path() / "in"))
      if (entry.is_directory()) counts.entries += 1;
    counts.entries += 1;  // in/ itself
    Result made = cfbtool("create " + Quote(dir.file("doc.cfb")) + " " + Quote(dir.file("in")));
    ASSERT_EQ(made.code, 0) << tree.what << ": " << made.err;
    EXPECT_EQ(fs::file_size(dir.file("doc.cfb")), cfbtool::DocumentBytes(counts)) << tree.what;
  }
  cfbtool::DocumentCounts largest;
  cfbtool::AddStream(largest, 2'130'572'288);
  EXPECT_EQ(cfbtool::DocumentBytes(largest), cfbtool::kMaxDocumentBytes);
  cfbtool::DocumentCounts over;
  cfbtool::AddStream(over, 2'130'572'289);
  EXPECT_GT(cfbtool::DocumentBytes(over), cfbtool::kMaxDocumentBytes);
}

// A file whose document would pass the limit is refused at once, before
// anything is written (a sparse file: nothing of it is read).
TEST(CfbtoolSize, ADocumentPastTheLimitIsRefusedBeforeWriting) {
  TempDir dir;
  for (uint64_t size : {uint64_t{2'130'572'289}, uint64_t{2'130'706'432}}) {
    const std::string big = dir.file("big");
    std::ofstream(big, std::ios::trunc).close();
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(size)), 0);
    Result r = cfbtool("create " + Quote(dir.file("doc.cfb")) + " " + Quote(big));
    EXPECT_EQ(r.code, 1) << size;
    EXPECT_TRUE(contains(r.err, "a compound document holds at most 2147483136")) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("doc.cfb")));
  }
  for (const auto &entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();
}

// A write that fails says why, removes the temporary file and leaves OUT as
// it was (here the file size limit of the shell that starts the tool).
TEST(CfbtoolCreate, AFailedWriteSaysWhyAndLeavesNothing) {
  TempDir dir;
  writeFile(dir.path() / "data", 1 << 20);
  std::ofstream(dir.file("doc.cfb")) << "older";
  Result r = cfbtool("create doc.cfb data", "cd " + Quote(dir.path().string()) + " && ulimit -f 64 &&");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "File too large")) << r.err;
  EXPECT_EQ(read(dir.file("doc.cfb")), "older");
  for (const auto &entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();
}

// create stopped by SIGINT, SIGTERM or SIGHUP while it writes removes its
// OUT.part file and ends by the signal; an existing OUT stays as it was.
// The tool is frozen (SIGSTOP) as soon as its temporary file appears, so the
// signal arrives while the document is being written.
TEST(CfbtoolCreate, EverySignalThatEndsItRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string big = dir.file("big");
  std::ofstream(big).close();
  ASSERT_EQ(truncate(big.c_str(), 256 << 20), 0);  // sparse: read as zeros, quickly
  // A name of 255 bytes has a short temporary name of its own.
  const std::string names[] = {"doc.cfb", std::string(251, 'd') + ".cfb"};
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    for (const std::string &name : names) {
      std::ofstream(dir.file(name)) << "older";
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, number);
      posix_spawnattr_setsigdefault(&attributes, &defaults);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
      const std::string out = dir.file(name);
      const char *argv[] = {kCfbtool.c_str(), "create", out.c_str(), big.c_str(), nullptr};
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, kCfbtool.c_str(), nullptr, &attributes, const_cast<char **>(argv), environ), 0);
      posix_spawnattr_destroy(&attributes);
      bool seen = false;
      for (int wait = 0; !seen && wait < 200000; ++wait) {
        for (const auto &entry : fs::directory_iterator(dir.path()))
          seen = seen || contains(entry.path().filename().string(), ".part");
        if (!seen) usleep(50);
      }
      kill(pid, SIGSTOP);
      kill(pid, number);
      kill(pid, SIGCONT);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(seen) << "the temporary file never appeared";
      EXPECT_EQ(statusCode(status), 128 + number) << number;
      EXPECT_EQ(read(out), "older") << number;
      for (const auto &entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << number << " left " << entry.path();
    }
  }
}

// OUT reached through a symbolic link: the link is never replaced. A link to
// a file (or a dangling one) has the file where it leads replaced (or made),
// with its mode kept; a link into the tool's descriptors, like /dev/stdout
// (made here in the scratch folder), writes the document where the
// descriptor stands when it is a regular file, and is refused otherwise.
TEST(CfbtoolCreate, LinksAreFollowedAndNeverReplaced) {
  TempDir dir;
  writeFile(dir.path() / "tree" / "a", 5000);
  const std::string cd = "cd " + Quote(dir.path().string()) + " &&";
  ASSERT_EQ(cfbtool("create direct.cfb tree", cd).code, 0);
  const std::string document = read(dir.file("direct.cfb"));
  std::ofstream(dir.file("target.cfb")) << "older";
  ASSERT_EQ(chmod(dir.file("target.cfb").c_str(), 0600), 0);
  fs::create_symlink("target.cfb", dir.path() / "link.cfb");
  fs::create_symlink("made.cfb", dir.path() / "dangling.cfb");
  fs::create_symlink("/proc/self/fd/1", dir.path() / "stdout");
  std::ofstream(dir.file("appended.cfb")) << "before";
  const struct {
    std::string output, redirect, written, expected;
  } cases[] = {
      {"link.cfb", "", "target.cfb", document},
      {"dangling.cfb", "", "made.cfb", document},
      {"stdout", ">shell.cfb", "shell.cfb", document},
      {"stdout", ">>appended.cfb", "appended.cfb", "before" + document},
  };
  for (const auto &c : cases) {
    const std::string command = cd + " " + Quote(kCfbtool) + " create " + c.output + " tree " + c.redirect + " 2>err";
    EXPECT_EQ(statusCode(std::system(command.c_str())), 0) << c.output << ": " << read(dir.file("err"));
    EXPECT_TRUE(read(dir.file(c.written)) == c.expected) << c.output << " " << c.redirect;
  }
  for (const char *link : {"link.cfb", "dangling.cfb", "stdout"})
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file(link)))) << link << " was replaced";
  struct stat info;
  ASSERT_EQ(stat(dir.file("target.cfb").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const std::string piped = cd + " " + Quote(kCfbtool) + " create stdout tree 2>err | cat >/dev/null";
  EXPECT_EQ(statusCode(std::system(piped.c_str())), 0);  // cat's status; the message tells
  EXPECT_TRUE(contains(read(dir.file("err")), "stdout leads to descriptor 1, which is not a regular file")) << read(dir.file("err"));
  for (const auto &entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();
}

// A document cut short, or whose header names a sector beyond its end, is
// refused with what is damaged, not only that it is.
TEST(CfbtoolRead, DamageIsNamed) {
  TempDir dir;
  writeFile(dir.path() / "tree" / "big", 5000);
  writeFile(dir.path() / "tree" / "small", 10);
  const std::string cd = "cd " + Quote(dir.path().string()) + " &&";
  ASSERT_EQ(cfbtool("create doc.cfb tree", cd).code, 0);
  const std::string document = read(dir.file("doc.cfb"));
  std::string farDirectory = document;
  farDirectory[48] = '\x77';  // the first directory sector: 0x77 + the rest, far beyond the end
  farDirectory[49] = '\x77';
  const struct {
    std::string bytes, said;
  } cases[] = {
      {document.substr(0, 100), "damaged compound document: the header is cut short (100 of 512 bytes)"},
      {document.substr(0, 512), "damaged compound document: FAT sector "},
      {document.substr(0, 2000), "is outside the file"},
      {farDirectory, "on the chain of the directory"},
  };
  for (const auto &c : cases) {
    std::ofstream(dir.file("damaged.cfb"), std::ios::binary) << c.bytes;
    for (const char *command : {"list damaged.cfb", "cat damaged.cfb tree/small"}) {
      Result r = cfbtool(command, cd);
      EXPECT_EQ(r.code, 1) << command;
      EXPECT_TRUE(contains(r.err, "cfbtool: damaged.cfb: " + c.said) || contains(r.err, c.said)) << command << ": " << r.err;
    }
  }
}


// A document is read by position. One on a FIFO that cannot be read in
// sequence is said to be on something that cannot be positioned, and the
// damage check does not open the FIFO a second time (it would wait for a
// writer that never comes). A file named "stdin" is that file, not the
// tool's standard input.
TEST(CfbtoolRead, PipesAndAFileNamedStdinAreNamedForWhatTheyAre) {
  TempDir dir;
  const std::string document = std::string(IBGP4_SOURCE_DIR) + "/tests/fixtures/storage/writer.doc";
  const std::string cd = "cd " + Quote(dir.path().string()) + " &&";
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const char *command : {"list fifo", "cat fifo WordDocument"}) {
    Result r = cfbtool(command, cd + " (cat " + Quote(document) + " >fifo &) && timeout 10");
    EXPECT_EQ(r.code, 1) << command << ": " << r.err;
    EXPECT_EQ(r.err, "cfbtool: fifo: cannot read a compound document from a pipe, a FIFO or a terminal: its "
                     "sectors are read by position\n")
        << command;
  }
  ASSERT_EQ(std::system(("cp " + Quote(document) + " " + Quote(dir.file("stdin"))).c_str()), 0);
  Result named = cfbtool("list stdin", cd);
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_TRUE(contains(named.out, "stream 11823 WordDocument")) << named.out;
}

}  // namespace
