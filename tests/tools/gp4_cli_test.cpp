// gp4 as a Unix tool: GNU option parsing and one-line usage errors, outputs
// that would overwrite an input, standard input and FIFOs as inputs, every
// stop signal, folder trees and reruns, NUL-separated lists, and messages
// that name the cause. Signal and FIFO cases run in a scratch folder, with
// FIFOs made by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/cals_file.h"
#include "support/rasters.h"
#include "tool_support.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using tooltest::Quote;
using tooltest::read;
using tooltest::TempDir;

const std::string kGp4 = std::string(GP4_BIN_DIR) + "/gp4";
const fs::path kSample = fs::path(IBGP4_SOURCE_DIR) / "samples" / "drawing.cal";

struct Result {
  int code = -1;
  std::string out, err;
};

int statusCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Runs gp4 through the shell: `arguments` already quoted, `before` a prefix
// such as environment settings or a pipe, standard input from `input` (none
// for a pipe).
Result gp4(const std::string &arguments, const std::string &before = "", const std::string &input = "/dev/null") {
  TempDir scratch;
  const std::string out = scratch.file("out"), err = scratch.file("err");
  const std::string command =
      before + " " + Quote(kGp4) + " " + arguments + " >" + Quote(out) + " 2>" + Quote(err) +
      (input.empty() ? "" : " <" + Quote(input));
  Result result;
  result.code = statusCode(std::system(command.c_str()));
  result.out = read(out);
  result.err = read(err);
  return result;
}

// gp4 started in the background (the shell execs it, so that signals reach
// gp4 itself); its standard error goes to `err`.
class Background {
 public:
  Background(const std::string &arguments, const std::string &err) {
    const std::string command = "exec " + Quote(kGp4) + " " + arguments + " </dev/null >/dev/null 2>" + Quote(err);
    const char *argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int number) const { kill(pid_, number); }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return statusCode(status);
  }
  // The exit status once the tool ends within `ms`, or -1 (the destructor
  // then kills it).
  int waitAtMost(int ms) {
    int status = 0;
    for (int waited = 0; waited < ms; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return statusCode(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> namesIn(const fs::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::recursive_directory_iterator(folder))
    names.push_back(fs::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int lineCount(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// ---- Usage and option parsing ------------------------------------------------

TEST(Gp4Usage, ErrorsAreOneLineNamingTheProblemAndPointToHelp) {
  struct Case {
    std::string arguments, named;
  };
  const Case cases[] = {
      {"", "no command given"},
      {"frobnicate", "unknown command 'frobnicate'"},
      {"convert --bogus a b.png", "unknown option --bogus"},
      {"convert -x a b.png", "unknown option -x"},
      {"convert --f png a b.png", "--f is ambiguous"},
      {"convert -j", "option -j needs a value"},
      {"convert --jobs", "option --jobs needs a value"},
      {"convert -j 0 -o out a.cal", "-j needs a number from 1 to 256, not '0'"},
      {"convert --jobs=x -o out a.cal", "not 'x'"},
      {"convert --format=gif a.cal b.png", "--format needs png|pbm|tiff|pdf|null, not 'gif'"},
      {"convert --dpi 0 a.cal b.png", "--dpi needs a number from 1 to 65535, not '0'"},
      {"convert a.cal -", "writing to standard output ('-') needs --format"},
      {"convert --timeout 0 a.cal b.png", "--timeout needs seconds"},
      {"convert a.cal b.gif", "cannot tell the output format of b.gif"},
      {"convert a.cal", "convert needs IN and OUT"},
      {"convert --parents a.cal b.png", "--parents needs -o DIR"},
      {"convert -o out - a.cal", "standard input ('-') has no name"},
      {"info - -", "standard input ('-') can be read only once"},
      {"info", "info needs files"},
      // An option of the other command is an error, not passed over.
      {"convert --json a.cal b.png", "option --json is for info, not convert"},
      {"info --format pdf a.cal", "option --format is for convert, not info"},
      {"info -j 2 a.cal", "option --jobs is for convert, not info"},
      {"info --parents a.cal", "option --parents is for convert, not info"},
      {"info --keep-partial a.cal", "option --keep-partial is for convert, not info"},
  };
  for (const Case &c : cases) {
    Result r = gp4(c.arguments);
    EXPECT_EQ(r.code, 2) << c.arguments;
    EXPECT_TRUE(contains(r.err, c.named)) << c.arguments << ": " << r.err;
    EXPECT_EQ(lineCount(r.err), 2) << c.arguments << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "Try 'gp4 --help' for more information.")) << r.err;
    EXPECT_EQ(r.out, "") << c.arguments;
  }
  Result help = gp4("convert --help");
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(contains(help.out, "usage: gp4")) << "--help goes to standard output";
  EXPECT_EQ(help.err, "");
}

// --jobs=2, -j2, bundled short flags and -- ending the options, anywhere on
// the line (the options may follow the operands).
TEST(Gp4Usage, OptionsParseAsGnuToolsDo) {
  TempDir dir;
  fs::copy_file(kSample, dir.path() / "-q.cal");  // a name that looks like an option
  const std::string folder = Quote(dir.path().string());
  const std::string forms[] = {
      "convert --jobs=2 --quiet --output-dir=" + folder + "/a " + Quote(kSample.string()),
      "convert -j2 -q -o" + folder + "/b " + Quote(kSample.string()),
      "convert -qj2 -o " + folder + "/c " + Quote(kSample.string()),
      "convert " + Quote(kSample.string()) + " -o " + folder + "/d -qj 2",
      "--quiet convert -o " + folder + "/e -- " + folder + "/-q.cal",
  };
  for (const std::string &form : forms) {
    Result r = gp4(form);
    EXPECT_EQ(r.code, 0) << form << ": " << r.err;
  }
  for (const char *sub : {"a/drawing.png", "b/drawing.png", "c/drawing.png", "d/drawing.png", "e/-q.png"})
    EXPECT_TRUE(fs::exists(dir.path() / sub)) << sub;
}

// --format is case-blind, as the extensions are.
TEST(Gp4Usage, FormatNamesInAnyCase) {
  const struct {
    const char *format, *magic;
  } cases[] = {{"PNG", "\x89PNG"}, {"Pbm", "P4"}, {"TIFF", "II*"}, {"TIF", "II*"}, {"PDF", "%PDF"}};
  for (const auto &c : cases) {
    Result r = gp4(std::string("convert -q --format ") + c.format + " " + Quote(kSample.string()) + " -");
    EXPECT_EQ(r.code, 0) << c.format << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, std::strlen(c.magic)), c.magic) << c.format;
  }
}

// ---- Outputs that are inputs ---------------------------------------------------

// An output that names an input of the same run, by its path, a hard link, a
// symbolic link or a folder given as -o, is refused before anything is
// written; the input stays as it was, and the rest of a batch goes on.
TEST(Gp4Outputs, AnOutputThatIsAnInputIsRefused) {
  TempDir dir;
  const std::string original = read(kSample);
  fs::copy_file(kSample, dir.path() / "x.png");
  fs::create_hard_link(dir.path() / "x.png", dir.path() / "hard.png");
  fs::create_symlink(dir.path() / "x.png", dir.path() / "soft.pbm");
  const std::string x = Quote(dir.file("x.png"));
  struct Case {
    std::string arguments;
    int code;
    std::string said;
  };
  const Case cases[] = {
      {"convert -q " + x + " " + x, 1, "is the input itself"},
      {"convert -q " + x + " " + Quote(dir.file("hard.png")), 1, "is the input itself"},
      {"convert -q " + x + " " + Quote(dir.file("soft.pbm")), 1, "is the input itself"},
      {"convert -q " + x + " " + Quote(dir.path().string() + "/./x.png"), 1, "is the input itself"},
      // DIR/drawing.png is an input: the other input's image would overwrite it.
      {"convert -q -o " + Quote(dir.path().string()) + " " + Quote(kSample.string()) + " " +
           Quote(dir.file("drawing.png")),
       1, "is the input " + dir.file("drawing.png") + " of this run"},
  };
  fs::copy_file(kSample, dir.path() / "drawing.png");
  for (const Case &c : cases) {
    Result r = gp4(c.arguments);
    EXPECT_EQ(r.code, c.code) << c.arguments << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "not converted: its output")) << r.err;
    EXPECT_TRUE(contains(r.err, c.said)) << r.err;
    EXPECT_TRUE(read(dir.file("x.png")) == original) << c.arguments;
    EXPECT_TRUE(read(dir.file("drawing.png")) == original) << c.arguments;
  }
  // In a batch, the refused job fails alone.
  Result batch = gp4("convert -q -o " + Quote(dir.path().string()) + " " + x + " " + Quote(kSample.string()));
  EXPECT_EQ(batch.code, 1) << batch.err;
  EXPECT_TRUE(contains(batch.err, "1 converted, 1 failed")) << batch.err;
  EXPECT_TRUE(read(dir.file("x.png")) == original);
  EXPECT_TRUE(fs::exists(dir.path() / "drawing.png"));
}

// '-' as OUT writes the image to standard output, in a pipe or into a file
// the shell opened; standard output that is an input of the run is refused.
TEST(Gp4Outputs, StandardOutput) {
  TempDir dir;
  const std::string sample = Quote(kSample.string());
  ASSERT_EQ(gp4("convert -q " + sample + " " + Quote(dir.file("direct.png"))).code, 0);
  const std::string direct = read(dir.file("direct.png"));
  Result file = gp4("convert -q --format png " + sample + " -");  // standard output: a file
  EXPECT_EQ(file.code, 0) << file.err;
  EXPECT_TRUE(file.out == direct);
  Result pipe = gp4("convert -q --format=png - - | cat", "cat " + sample + " |", "");
  EXPECT_EQ(pipe.code, 0) << pipe.err;
  EXPECT_TRUE(pipe.out == direct);

  fs::copy_file(kSample, dir.path() / "in.cal");
  const std::string before = read(dir.file("in.cal"));
  const std::string appending = Quote(kGp4) + " convert -q --format pbm " + Quote(dir.file("in.cal")) + " - >>" +
                                Quote(dir.file("in.cal")) + " 2>" + Quote(dir.file("err"));
  EXPECT_EQ(statusCode(std::system(appending.c_str())), 1);
  EXPECT_TRUE(contains(read(dir.file("err")), "its output standard output is the input itself")) << read(dir.file("err"));
  EXPECT_TRUE(read(dir.file("in.cal")) == before);

  // A closed standard stream is never stood in for by a file the tool opens.
  const std::string closedOut = Quote(kGp4) + " convert -q --format pbm " + sample + " - >&- 2>" + Quote(dir.file("err"));
  EXPECT_EQ(statusCode(std::system(closedOut.c_str())), 1);
  EXPECT_TRUE(contains(read(dir.file("err")), "cannot write standard output: it is closed")) << read(dir.file("err"));
  const std::string closedIn = Quote(kGp4) + " info - <&- 2>" + Quote(dir.file("err"));
  EXPECT_EQ(statusCode(std::system(closedIn.c_str())), 1);
  EXPECT_TRUE(contains(read(dir.file("err")), "cannot read standard input: it is closed")) << read(dir.file("err"));
}

// A device made by the test is written in place and stays a device; a full
// one says "No space left on device". A FIFO output without a reader fails
// after --timeout and stays a FIFO. A failed conversion leaves an existing
// regular output as it was.
TEST(Gp4Outputs, DevicesFifosAndExistingFiles) {
  TempDir dir;
  const std::string sample = Quote(kSample.string());
  const std::string null = dir.file("null.png"), full = dir.file("full.png");
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 && mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
    Result r = gp4("convert -q " + sample + " " + Quote(null));
    EXPECT_EQ(r.code, 0) << r.err;
    r = gp4("convert -q " + sample + " " + Quote(full));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(contains(r.err, "cannot write " + full + ": No space left on device")) << r.err;
    for (const std::string &node : {null, full})
      EXPECT_TRUE(fs::is_character_file(fs::symlink_status(node))) << node << " was replaced";
  } else {
    std::printf("no device nodes here (mknod needs privilege): devices not tried\n");
  }

  const std::string fifo = dir.file("fifo.png");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Result noReader = gp4("convert -q --timeout 0.3 " + sample + " " + Quote(fifo));
  EXPECT_EQ(noReader.code, 1);
  EXPECT_TRUE(contains(noReader.err, fifo + ": no reader within 0.3 s")) << noReader.err;
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

  std::string data = read(kSample);
  for (size_t i = 2048 + 600; i < 2048 + 700; ++i) data[i] = '\0';
  std::ofstream(dir.file("damaged.cal"), std::ios::binary) << data;
  std::ofstream(dir.file("old.png")) << "older";
  Result damaged = gp4("convert -q " + Quote(dir.file("damaged.cal")) + " " + Quote(dir.file("old.png")));
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(read(dir.file("old.png")), "older");
  for (const std::string &name : namesIn(dir.path())) EXPECT_FALSE(contains(name, ".part")) << name;
}

// Outputs reached through symbolic links: a link is never replaced. A link
// to a file (also through a chain, or a dangling one) has the file where it
// leads written, with the file's mode kept; a link into the tool's own
// descriptors (like /dev/stdout and /dev/fd/N, here made in the scratch
// folder) is that descriptor, so `>>` appends and `>` fills what the shell
// opened; a descriptor the caller did not give, or gave for reading, is
// refused with the cause.
TEST(Gp4Outputs, LinksAreFollowedAndNeverReplaced) {
  TempDir dir;
  const std::string sample = Quote(kSample.string());
  ASSERT_EQ(gp4("convert -q " + sample + " " + Quote(dir.file("direct.png"))).code, 0);
  const std::string png = read(dir.file("direct.png"));
  auto isLink = [](const std::string &path) { return fs::is_symlink(fs::symlink_status(path)); };
  std::ofstream(dir.file("target.png")) << "older";
  ASSERT_EQ(chmod(dir.file("target.png").c_str(), 0640), 0);
  fs::create_symlink("target.png", dir.path() / "link.png");
  fs::create_symlink("link.png", dir.path() / "chain.png");
  fs::create_symlink("made.png", dir.path() / "dangling.png");
  fs::create_directories(dir.path() / "real");
  fs::create_symlink("real", dir.path() / "folder");
  fs::create_symlink("/proc/self/fd", dir.path() / "fd");
  fs::create_symlink("/proc/self/fd/1", dir.path() / "stdout");
  const struct {
    std::string output, redirect, written;  // the file the image must land in
    bool appends;
  } cases[] = {
      {"link.png", "", "target.png", false},
      {"chain.png", "", "target.png", false},
      {"dangling.png", "", "made.png", false},
      {"folder/x.png", "", "real/x.png", false},
      {"stdout", ">" + Quote(dir.file("shell.png")), "shell.png", false},
      {"stdout", ">>" + Quote(dir.file("kept.png")), "kept.png", true},
      {"fd/5", "5>" + Quote(dir.file("five.png")), "five.png", false},
      {"fd/5", "5>>" + Quote(dir.file("kept5.png")), "kept5.png", true},
  };
  for (const auto &c : cases) {
    if (c.appends) std::ofstream(dir.file(c.written)) << "before";
    const std::string command = "cd " + Quote(dir.path().string()) + " && " + Quote(kGp4) + " convert -q --format png " +
                                sample + " " + c.output + " " + c.redirect + " 2>" + Quote(dir.file("err"));
    EXPECT_EQ(statusCode(std::system(command.c_str())), 0) << c.output << ": " << read(dir.file("err"));
    EXPECT_TRUE(read(dir.file(c.written)) == (c.appends ? "before" + png : png)) << c.output << " " << c.redirect;
  }
  for (const char *link : {"link.png", "chain.png", "dangling.png", "folder", "fd", "stdout"})
    EXPECT_TRUE(isLink(dir.file(link))) << link << " was replaced";
  struct stat info;
  ASSERT_EQ(stat(dir.file("target.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the replaced file's mode";

  const struct {
    std::string output, redirect, said;
  } refused[] = {
      {"fd/7", "", "cannot write fd/7: descriptor 7 is not open"},
      {"fd/7", "7<" + Quote(dir.file("direct.png")), "cannot write fd/7: descriptor 7 is open for reading only"},
  };
  for (const auto &r : refused) {
    const std::string command = "cd " + Quote(dir.path().string()) + " && " + Quote(kGp4) + " convert -q --format png " +
                                sample + " " + r.output + " " + r.redirect + " 2>" + Quote(dir.file("err"));
    EXPECT_EQ(statusCode(std::system(command.c_str())), 1) << r.output;
    EXPECT_TRUE(contains(read(dir.file("err")), r.said)) << read(dir.file("err"));
  }
  for (const auto &entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(contains(entry.path().filename().string(), ".part")) << entry.path();
}

// A replaced output keeps its permission bits: a private drawing stays
// private on a rerun; as root, its owner too. A new one gets the usual mode
// (the umask's).
TEST(Gp4Outputs, AReplacedFileKeepsItsMode) {
  TempDir dir;
  for (mode_t mode : {0600, 0640, 0444, 0755}) {
    const std::string out = dir.file("mode.png");
    std::ofstream(out) << "older";
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    Result r = gp4("convert -q " + Quote(kSample.string()) + " " + Quote(out));
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_NE(read(out), "older");
  }
  if (geteuid() == 0) {
    // As root the owner and group are kept too (those of nobody here).
    const std::string out = dir.file("owned.png");
    std::ofstream(out) << "older";
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(out.c_str(), 04750), 0);
    Result r = gp4("convert -q " + Quote(kSample.string()) + " " + Quote(out));
    EXPECT_EQ(r.code, 0) << r.err;
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 04750u) << "the set-user bit stays with the owner it was set for";
  }
  Result fresh = gp4("convert -q " + Quote(kSample.string()) + " " + Quote(dir.file("new.png")), "umask 027 &&");
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  struct stat info;
  ASSERT_EQ(stat(dir.file("new.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// TIFF, whose writer seeks back, is whole wherever it goes: into a device
// (a node made by the test, like /dev/null), into a file opened for
// appending behind other bytes, and into a non-blocking pipe that another
// program left so (read slowly here), as PNG is.
TEST(Gp4Outputs, TiffIsWholeOnDevicesAppendedFilesAndNonBlockingPipes) {
  TempDir dir;
  const std::string sample = Quote(kSample.string());
  const std::string null = dir.file("null.tif");
  if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    Result r = gp4("convert -q " + sample + " " + Quote(null));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(null)));
  } else {
    std::printf("no device nodes here (mknod needs privilege): the device not tried\n");
  }
  ASSERT_EQ(gp4("convert -q " + sample + " " + Quote(dir.file("direct.tif"))).code, 0);
  const std::string tiff = read(dir.file("direct.tif"));
  std::ofstream(dir.file("appended.tif")) << "before";
  const std::string appending = Quote(kGp4) + " convert -q --format tiff " + sample + " - >>" +
                                Quote(dir.file("appended.tif")) + " 2>" + Quote(dir.file("err"));
  EXPECT_EQ(statusCode(std::system(appending.c_str())), 0) << read(dir.file("err"));
  EXPECT_TRUE(read(dir.file("appended.tif")) == "before" + tiff);

  for (const char *format : {"tiff", "png"}) {
    ASSERT_EQ(gp4(std::string("convert -q --format ") + format + " " + sample + " " + Quote(dir.file("ref"))).code, 0);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    const std::string formatOption = std::string("--format=") + format;
    const char *argv[] = {kGp4.c_str(), "convert", "-q", formatOption.c_str(), kSample.c_str(), "-", nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kGp4.c_str(), &actions, nullptr, const_cast<char **>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    std::string got;
    char chunk[4096];
    usleep(100000);  // the pipe fills, and the writer finds it full
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0; usleep(1000)) got.append(chunk, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(statusCode(status), 0) << format;
    EXPECT_TRUE(got == read(dir.file("ref"))) << format << ": " << got.size() << " bytes";
  }
}

// An output name of up to 255 bytes gets a temporary file whose name fits
// too, which a stop removes as any other.
TEST(Gp4Outputs, LongOutputNamesAndTheirTemporaryFiles) {
  TempDir dir;
  const std::string name = std::string(251, 'n') + ".png";
  for (const char *polls : {"50", "50,50"}) {
    Result r = gp4("convert -q " + Quote(kSample.string()) + " " + name,
                   "cd " + Quote(dir.path().string()) + " && GP4_INTERRUPT_AFTER_POLLS=" + polls);
    EXPECT_EQ(r.code, 130) << polls << ": " << r.err;
    EXPECT_TRUE(namesIn(dir.path()).empty()) << polls << ": left " << namesIn(dir.path())[0];
  }
  Result r = gp4("convert -q " + Quote(kSample.string()) + " " + name, "cd " + Quote(dir.path().string()) + " &&");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{name});
}

// ---- Pipes and FIFOs ---------------------------------------------------------------

// A drawing piped in converts to the same image as the file itself; info
// reads standard input too; a pipe that is not a drawing fails with a cause.
TEST(Gp4Pipes, StandardInputConverts) {
  TempDir dir;
  ASSERT_EQ(gp4("convert -q " + Quote(kSample.string()) + " " + Quote(dir.file("direct.pbm"))).code, 0);
  const std::string cat = "cat " + Quote(kSample.string()) + " |";
  Result piped = gp4("convert -q - " + Quote(dir.file("piped.pbm")), cat, "");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_TRUE(read(dir.file("piped.pbm")) == read(dir.file("direct.pbm")));
  for (const char *source : {"file", "memory", "proc"}) {
    Result info = gp4(std::string("info --source ") + source + " -", cat, "");
    EXPECT_EQ(info.code, 0) << source << info.err;
    EXPECT_EQ(info.out, "-: 1700x1100, 200 dpi, 8.50x5.50 in, orientation 0,270\n") << source;
  }
  Result notCals = gp4("convert -q - " + Quote(dir.file("bad.pbm")), "printf 'not a drawing' |", "");
  EXPECT_EQ(notCals.code, 1);
  EXPECT_TRUE(contains(notCals.err, "standard input: ")) << notCals.err;
  EXPECT_FALSE(fs::exists(dir.file("bad.pbm")));
}

// A FIFO whose writer comes later converts; one without a writer fails alone
// after --timeout, while the rest of the batch converts.
TEST(Gp4Pipes, FifoInputsConvertOrTimeOutAlone) {
  TempDir dir;
  const std::string fifo = dir.file("late.cal"), idle = dir.file("idle.cal");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(idle.c_str(), 0600), 0);
  const std::string writer = "( cat " + Quote(kSample.string()) + " > " + Quote(fifo) + " & ) ;";
  Result late = gp4("convert -q " + Quote(fifo) + " " + Quote(dir.file("late.pbm")), writer);
  EXPECT_EQ(late.code, 0) << late.err;
  EXPECT_TRUE(fs::exists(dir.file("late.pbm")));

  fs::create_directories(dir.path() / "out");
  for (const char *jobs : {"1", "2"}) {
    Result r = gp4(std::string("convert -q -j ") + jobs + " --timeout 0.3 -o " + Quote(dir.file("out")) + " " +
                   Quote(idle) + " " + Quote(kSample.string()));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(contains(r.err, idle + ": nothing to read within 0.3 s")) << r.err;
    EXPECT_TRUE(contains(r.err, "1 converted, 1 failed")) << r.err;
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "drawing.png"));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "idle.png"));
  }
}

// A piped drawing is read only as far as its image goes: a drawing followed
// by endless bytes converts, and damaged data fails at once, naming the
// line, without the rest being read; in the release build the memory of
// either stays that of a file's conversion.
TEST(Gp4Pipes, APipedDrawingIsReadNoFurtherThanItsImage) {
  TempDir dir;
  ASSERT_EQ(gp4("convert -q " + Quote(kSample.string()) + " " + Quote(dir.file("direct.pbm"))).code, 0);
  std::string data = read(kSample);
  for (size_t i = 2048 + 600; i < 2048 + 700; ++i) data[i] = '\0';
  std::ofstream(dir.file("damaged.cal"), std::ios::binary) << data;
  // `timeout` ends a run that would read /dev/zero for ever.
  Result endless = gp4("convert -q - " + Quote(dir.file("endless.pbm")),
                       "cat " + Quote(kSample.string()) + " /dev/zero | timeout 60", "");
  EXPECT_EQ(endless.code, 0) << endless.err;
  EXPECT_TRUE(read(dir.file("endless.pbm")) == read(dir.file("direct.pbm")));
  Result damaged = gp4("convert -q - " + Quote(dir.file("damaged.pbm")),
                       "cat " + Quote(dir.file("damaged.cal")) + " /dev/zero | timeout 60", "");
  EXPECT_EQ(damaged.code, 1) << damaged.err;
  EXPECT_TRUE(contains(damaged.err, "standard input: image data damaged at line")) << damaged.err;
  EXPECT_FALSE(fs::exists(dir.file("damaged.pbm")));
#ifndef IBGP4_SANITIZED
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 32L * 1024) << "peak KiB of the largest child: " << usage.ru_maxrss;
#endif
}

// ---- Signals -----------------------------------------------------------------------

struct StopSignal {
  int number;
  const char *name;
};
const StopSignal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// Each stop signal (raised by the tool itself at a poll, so without timing)
// stops the run, leaves no partial image and no temporary file, and ends the
// tool by that signal; a second one ends it at once, with the same clean-up,
// alone and in a batch of two workers whose outputs lie in two folders.
TEST(Gp4Signals, EveryStopSignalCleansUp) {
  TempDir in, out;
  fs::create_directories(in.path() / "a");
  fs::create_directories(in.path() / "b");
  fs::copy_file(kSample, in.path() / "a" / "1.cal");
  fs::copy_file(kSample, in.path() / "b" / "1.cal");
  for (const StopSignal &s : kStopSignals) {
    const std::string env = "GP4_INTERRUPT_SIGNAL=" + std::to_string(s.number) + " GP4_INTERRUPT_AFTER_POLLS=";
    const std::string single = "convert -q " + Quote(kSample.string()) + " " + Quote(out.file("one.png"));
    const std::string batch = "convert -q -j 2 --parents -o " + Quote(out.path().string()) + " " +
                              Quote(in.file("a/1.cal")) + " " + Quote(in.file("b/1.cal"));
    for (const std::string &arguments : {single, batch}) {
      for (const char *polls : {"50", "50,50"}) {
        Result r = gp4(arguments, env + polls);
        EXPECT_EQ(r.code, 128 + s.number) << s.name << " " << polls << " " << arguments << ": " << r.err;
        for (const std::string &name : namesIn(out.path())) {
          EXPECT_FALSE(contains(name, ".part")) << s.name << " " << polls << " left " << name;
          EXPECT_FALSE(contains(name, ".png")) << s.name << " " << polls << " left " << name;
        }
      }
    }
  }
}

// A real SIGTERM, SIGHUP or SIGINT reaches a run that waits on a FIFO without
// data: the wait ends at once, and the tool ends by the signal.
TEST(Gp4Signals, AStopEndsAWaitForAFifo) {
  TempDir dir;
  const std::string fifo = dir.file("wait.cal");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const StopSignal &s : kStopSignals) {
    Background run("convert -q " + Quote(fifo) + " " + Quote(dir.file("wait.png")), dir.file("err"));
    ASSERT_TRUE(run.started());
    // Opening the FIFO for writing returns once gp4 has opened it to read.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    run.signal(s.number);
    EXPECT_EQ(run.wait(), 128 + s.number) << s.name << ": " << read(dir.file("err"));
    close(writer);
    EXPECT_FALSE(fs::exists(dir.file("wait.png"))) << s.name;
  }
}

// Ctrl-C while a damaged file's image is written (here: when the damage is
// reported): the image is not kept, and the file counts as failed.
TEST(Gp4Signals, ADamagedImageStoppedIsFailedAndRemoved) {
  TempDir dir, out;
  std::string data = read(kSample);
  for (size_t i = 2048 + 600; i < 2048 + 700; ++i) data[i] = '\0';
  std::ofstream(dir.file("damaged.cal"), std::ios::binary) << data;
  for (const char *keep : {"", "--keep-partial "}) {
    Result r = gp4(std::string("convert -q ") + keep + "-o " + Quote(out.path().string()) + " " +
                       Quote(dir.file("damaged.cal")),
                   "GP4_INTERRUPT_ON_REPORT=1");
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_TRUE(contains(r.err, "interrupted: 0 converted, 1 failed")) << keep << r.err;
    if (*keep == '\0') {
      EXPECT_FALSE(fs::exists(out.path() / "damaged.png"));
    }
  }
}

// A stop while a worker is blocked writing to a FIFO whose reader holds it
// open without reading ends the run all the same, within the 2 s the
// workers are given, by the signal; the other worker's image, half read
// from a FIFO that gives no more, leaves no temporary file and no output.
TEST(Gp4Signals, AStopEndsABatchWhoseOutputStalls) {
  TempDir dir, out;
  const std::string stalled = out.file("drawing.pbm"), slow = dir.file("slow.cal");
  ASSERT_EQ(mkfifo(stalled.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(slow.c_str(), 0600), 0);
  const int reader = open(stalled.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const StopSignal &s : kStopSignals) {
    Background run("convert -q -j 2 --format pbm -o " + Quote(out.path().string()) + " " + Quote(kSample.string()) +
                       " " + Quote(slow),
                   dir.file("err"));
    ASSERT_TRUE(run.started());
    const int writer = open(slow.c_str(), O_WRONLY | O_CLOEXEC);  // returns once gp4 reads it
    ASSERT_GE(writer, 0);
    const std::string part = read(kSample).substr(0, 4096);
    ASSERT_EQ(write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // Both workers under way: the slow one's temporary file exists, and the
    // FIFO stays full.
    bool temporary = false;
    int held = 0, last = -1, steady = 0;
    for (int i = 0; i < 1000 && (!temporary || steady < 5); i++) {
      usleep(10000);
      for (const auto &entry : fs::directory_iterator(out.path()))
        temporary = temporary || contains(entry.path().filename().string(), ".part");
      ioctl(reader, FIONREAD, &held);
      steady = held > 60000 && held == last ? steady + 1 : 0;
      last = held;
    }
    ASSERT_TRUE(temporary && steady == 5) << s.name << ": the batch did not get under way";
    run.signal(s.number);
    EXPECT_EQ(run.waitAtMost(5000), 128 + s.number) << s.name << " (-1: still running 5 s later): "
                                                     << read(dir.file("err"));
    close(writer);
    for (const auto &entry : fs::directory_iterator(out.path()))
      EXPECT_EQ(entry.path().filename().string(), "drawing.pbm") << s.name << " left " << entry.path();
    char drain[65536];
    while (::read(reader, drain, sizeof drain) > 0) {
    }
  }
  close(reader);
}

// ---- Trees, reruns and lists ---------------------------------------------------------

// --parents keeps the inputs' folders, so that drawings of one name in two
// folders no longer collide; -o makes its folder; --no-clobber makes a rerun
// skip what exists and count it.
TEST(Gp4Batches, TreesAndReruns) {
  TempDir in, out;
  for (const char *folder : {"dwg1", "dwg2", "a/b"}) {
    fs::create_directories(in.path() / folder);
    fs::copy_file(kSample, in.path() / folder / "0001.cal");
  }
  const std::string target = out.file("made/by/gp4");
  const std::string inputs = " dwg1/0001.cal ./dwg2/0001.cal a/b/../b/0001.cal";
  const std::string cd = "cd " + Quote(in.path().string()) + " &&";
  Result r = gp4("convert -q -j 2 --parents -o " + Quote(target) + inputs, cd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "3 converted, 0 failed")) << r.err;
  const std::vector<std::string> expected = {"a", "a/b", "a/b/0001.png", "dwg1", "dwg1/0001.png", "dwg2",
                                             "dwg2/0001.png"};
  EXPECT_EQ(namesIn(target), expected);

  // A rerun after one image went missing converts that one alone.
  fs::remove(fs::path(target) / "dwg2" / "0001.png");
  const auto kept = fs::last_write_time(fs::path(target) / "dwg1" / "0001.png");
  r = gp4("convert -q --no-clobber --parents -o " + Quote(target) + inputs, cd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "1 converted, 0 failed, 2 skipped")) << r.err;
  EXPECT_EQ(fs::last_write_time(fs::path(target) / "dwg1" / "0001.png"), kept);
  EXPECT_EQ(namesIn(target), expected);

  // A path that leads above its folder has no place in the tree.
  r = gp4("convert -q --parents -o " + Quote(target) + " ../" + in.path().filename().string() + "/dwg1/0001.cal",
          cd);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "leads above")) << r.err;
}

// --files-from with -0 takes the names that find -print0 writes, blanks and
// newlines in them included; an empty list converts nothing and succeeds.
TEST(Gp4Batches, NulSeparatedAndEmptyLists) {
  TempDir in, out;
  fs::copy_file(kSample, in.path() / "with space.cal");
  fs::copy_file(kSample, in.path() / "with\nnewline.cal");
  const std::string list = in.file("list");
  {
    std::ofstream names(list, std::ios::binary);
    names << in.file("with space.cal") << '\0' << in.file("with\nnewline.cal") << '\0';
  }
  Result r = gp4("convert -q -0 -o " + Quote(out.path().string()) + " --files-from " + Quote(list));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out.path() / "with space.png"));
  EXPECT_TRUE(fs::exists(out.path() / "with\nnewline.png"));

  Result found = gp4("convert -q --null -o " + Quote(out.file("found")) + " --files-from -",
                     "find " + Quote(in.path().string()) + " -name '*.cal' -print0 |", "");
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_TRUE(contains(found.err, "2 converted, 0 failed")) << found.err;

  std::ofstream(in.file("empty"));
  for (const std::string nulls : {"", "-0 "}) {
    Result empty = gp4("convert -q " + nulls + "-o " + Quote(out.path().string()) + " --files-from " +
                       Quote(in.file("empty")));
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_TRUE(contains(empty.err, "0 converted, 0 failed")) << empty.err;
  }
}

// ---- Messages ---------------------------------------------------------------------------

// Each failure names the file and the cause in words, with the system's
// reason where there is one.
TEST(Gp4Messages, FailuresNameTheFileAndTheCause) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder.png");
  std::ofstream(dir.file("text.cal")) << std::string(3000, 'x');
  std::ofstream(dir.file("short.cal"), std::ios::binary) << read(kSample).substr(0, 1000);
  std::ofstream(dir.file("wide.cal"), std::ios::binary) << ibgp4_test::CalsFileOfSize("040000", "000020");
  struct Case {
    std::string arguments, said;
  };
  const std::string sample = Quote(kSample.string());
  const Case cases[] = {
      {"convert " + Quote(dir.file("missing.cal")) + " " + Quote(dir.file("m.png")),
       "cannot open " + dir.file("missing.cal") + ": No such file or directory"},
      {"convert " + sample + " " + Quote(dir.file("nodir/x.png")),
       "cannot create " + dir.file("nodir/x.png") + ": No such file or directory"},
      {"convert " + sample + " " + Quote(dir.file("folder.png")),
       "cannot create " + dir.file("folder.png") + ": Is a directory"},
      {"info " + Quote(dir.path().string()), "cannot open " + dir.path().string() + ": Is a directory"},
      {"convert " + Quote(dir.path().string()) + " " + Quote(dir.file("d.png")),
       "cannot open " + dir.path().string() + ": Is a directory"},
      {"convert " + Quote(dir.file("text.cal")) + " " + Quote(dir.file("t.png")),
       dir.file("text.cal") + ": not a CALS Type 1 raster file (error -23)"},
      {"convert " + Quote(dir.file("short.cal")) + " " + Quote(dir.file("s.png")),
       dir.file("short.cal") + ": the CALS header is cut short (1000 of 2048 bytes)"},
      {"convert " + Quote(dir.file("wide.cal")) + " " + Quote(dir.file("w.png")),
       dir.file("wide.cal") + ": image size 40000x20 is out of range (1 to 32767 pixels a side) (error -23)"},
      {"convert -o " + Quote(dir.file("text.cal")) + " " + sample,
       "cannot write into " + dir.file("text.cal") + ": Not a directory"},
  };
  for (const Case &c : cases) {
    Result r = gp4("-q " + c.arguments);
    EXPECT_EQ(r.code, 1) << c.arguments;
    EXPECT_TRUE(contains(r.err, c.said)) << c.arguments << ": " << r.err;
  }
  // The same causes for a drawing piped in, told from the tool's buffer.
  Result piped = gp4("convert -q --format pbm - " + Quote(dir.file("p.pbm")), "cat " + Quote(dir.file("short.cal")) + " |", "");
  EXPECT_EQ(piped.code, 1);
  EXPECT_TRUE(contains(piped.err, "standard input: the CALS header is cut short (1000 of 2048 bytes)")) << piped.err;
}

// info's verdict on a header is convert's, for headers laid out as CALS
// writers lay them out and for ones a reader might take either way: the
// filter judges both. A refusal says why, and a record whose field is not
// where the filter reads it is shown with the column its value is read from.
TEST(Gp4Messages, InfoAndConvertJudgeEveryHeaderAlike) {
  TempDir dir;
  const struct {
    int record;
    std::string text;
    bool accepted;
    std::string said;  // part of the refusal
  } cases[] = {
      {6, "rtype: 1", true, ""},
      {6, "rtype:1", false, "not a CALS Type 1 raster file (record 6 reads \"rtype:1\"; its value is read from character 8 on"},
      {6, "rtype: 2", false, "not a CALS Type 1 raster file"},
      {8, "rpelcnt: 001700,001100", true, ""},
      {8, "rpelcnt:\t001700,001100", true, ""},
      {8, "rpelcnt: +1700,+1100", true, ""},
      {8, "rpelcnt 001700,001100", true, ""},
      {8, "rpelcnt: 1700 ,1100", true, ""},
      {8, std::string("rpelcnt: 001700\0,001100", 23), true, ""},
      {8, "rpelcnt: 1700x1100", false, "the CALS header gives no image size that can be read"},
      {8, "rpelcnt: 070000,001100", false, "image size 70000x1100 is out of range"},
      {8, "  rpelcnt: 001700,001100", false, "(record 8 reads \"  rpelcnt: 001700,001100\"; its value is read from character 10 on"},
  };
  for (const auto &c : cases) {
    std::string file = read(kSample);
    std::string record = c.text;
    record.resize(128, ' ');
    file.replace(static_cast<size_t>(c.record) * 128, 128, record);
    std::ofstream(dir.file("case.cal"), std::ios::binary) << file;
    Result info = gp4("info " + Quote(dir.file("case.cal")));
    Result convert = gp4("convert -q " + Quote(dir.file("case.cal")) + " " + Quote(dir.file("case.pbm")));
    EXPECT_EQ(info.code, c.accepted ? 0 : 1) << c.text << ": " << info.err;
    EXPECT_EQ(convert.code, info.code) << c.text << ": " << convert.err;
    EXPECT_TRUE(contains(info.err, c.said) && contains(convert.err, c.said)) << c.text << ": " << info.err << convert.err;
  }
  // A file that ends before its image data: its header's records may all be
  // there, but the header is cut short for both.
  std::ofstream(dir.file("short.cal"), std::ios::binary) << read(kSample).substr(0, 1500);
  for (const std::string command : {"info ", "convert -q --format pbm "}) {
    Result r = gp4(command + Quote(dir.file("short.cal")) + (command[0] == 'c' ? " -" : ""));
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_TRUE(contains(r.err, "the CALS header is cut short (1500 of 2048 bytes)")) << command << r.err;
  }
}

// A scratch folder that is missing or full is named as the cause, not the
// output: PDF is always laid out there, TIFF for an output that cannot seek.
// (The full one is a small file system mounted in the scratch folder, where
// the tests may mount.)
TEST(Gp4Messages, TheScratchFolderIsNamed) {
  TempDir dir;
  const std::string sample = Quote(kSample.string());
  Result pdf = gp4("convert -q " + sample + " " + Quote(dir.file("x.pdf")), "TMPDIR=/nonexistent");
  EXPECT_EQ(pdf.code, 1);
  EXPECT_TRUE(contains(pdf.err, "cannot write " + dir.file("x.pdf") +
                                    ": no scratch file can be made in /nonexistent ($TMPDIR), where the image is laid out: "
                                    "No such file or directory"))
      << pdf.err;
  Result piped = gp4("convert -q --format tiff " + sample + " - 2>" + Quote(dir.file("err")) + " | cat", "TMPDIR=/nonexistent");
  EXPECT_TRUE(contains(read(dir.file("err")), "cannot write standard output: no scratch file can be made in /nonexistent"))
      << read(dir.file("err"));
  Result beside = gp4("convert -q " + sample + " " + Quote(dir.file("x.tif")), "TMPDIR=/nonexistent");
  EXPECT_EQ(beside.code, 0) << "a TIFF file needs no scratch folder: " << beside.err;
  EXPECT_FALSE(fs::exists(dir.file("x.pdf")));

  const std::string small = dir.file("small");
  fs::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + Quote(small) + " 2>/dev/null").c_str()) != 0) {
    std::printf("no mount here: the full scratch folder not tried\n");
    return;
  }
  std::ofstream(small + "/filler", std::ios::binary) << std::string(60000, 'x');
  Result full = gp4("convert -q " + sample + " " + Quote(dir.file("x.pdf")), "TMPDIR=" + Quote(small));
  std::system(("umount " + Quote(small)).c_str());
  EXPECT_EQ(full.code, 1);
  EXPECT_TRUE(contains(full.err, "cannot write " + dir.file("x.pdf") + ": No space left on device in the scratch folder " +
                                     small + " ($TMPDIR)"))
      << full.err;
}

}  // namespace
