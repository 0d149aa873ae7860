#include "tools/gp4/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "tools/gp4/text.h"

namespace gp4tool {

namespace fs = std::filesystem;

namespace {

// What a path names, to tell whether an output is one of the inputs: the
// device and inode of a file that exists (standard input's for "-"), else
// the normalised absolute path.
std::string identityOf(const std::string &path) {
  struct stat info;
  const bool exists = path == "-" ? fstat(STDIN_FILENO, &info) == 0 : stat(path.c_str(), &info) == 0;
  if (exists) return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  std::error_code ignored;
  return "path " + fs::weakly_canonical(fs::absolute(path, ignored), ignored).string();
}

// The output of `input` in a tree below `dir` (--parents): the input's path
// with its "." parts dropped and its ".." parts resolved, and the format's
// extension; a leading '/' is dropped. "" for a path whose ".." leads above
// where it starts, whose image would land outside `dir`.
std::string treeOutputPath(const std::string &dir, const std::string &input, const std::string &format) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= input.size();) {
    size_t stop = input.find('/', at);
    if (stop == std::string::npos) stop = input.size();
    const std::string part = input.substr(at, stop - at);
    if (part == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = stop + 1;
  }
  if (parts.empty()) return "";
  std::string path = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) path += "/" + parts[i];
  return path + "/" + stemOf(parts.back()) + extensionOfFormat(format);
}

// What an output names: standard output's file for "-".
std::string outputIdentityOf(const std::string &path) {
  struct stat info;
  if (path == "-")
    return fstat(STDOUT_FILENO, &info) == 0 ? "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)
                                            : "-";
  return identityOf(path);
}

// Refuses every job whose output is one of the run's inputs or lists, by
// what the paths name (a hard link or symbolic link to an input counts), so
// that no input is overwritten, not even by another input's image.
void refuseOutputsThatAreInputs(std::vector<Job> &jobs, const Options &options) {
  std::map<std::string, std::string> inputs;
  for (const std::string &input : options.inputs) inputs.emplace(identityOf(input), input);
  for (const std::string &list : options.lists) inputs.emplace(identityOf(list), list);
  for (Job &job : jobs) {
    if (job.output.empty() || !job.refusal.empty()) continue;
    auto found = inputs.find(outputIdentityOf(job.output));
    if (found == inputs.end()) continue;
    const std::string output = outputName(job.output);
    job.refusal = found->second == job.input ? "its output " + output + " is the input itself"
                                             : "its output " + output + " is the input " +
                                                   displayName(found->second) + " of this run";
  }
}

// The jobs of a batch: one per input, the output in DIR (or its tree below
// DIR with --parents). An input named twice is converted once; inputs whose
// images would share one output are converted only the first time.
std::vector<Job> batchJobs(const Options &options, const std::string &format) {
  std::vector<Job> jobs;
  std::map<std::string, std::string> firstInput;  // output -> input
  std::map<std::string, bool> seenInputs;         // by what the path names
  for (const std::string &input : options.inputs) {
    if (!seenInputs.emplace(identityOf(input), true).second) continue;  // named twice: converted once
    Job job{input, "", ""};
    if (format != "null") {
      job.output = options.parents ? treeOutputPath(options.outputDir, input, format)
                                   : options.outputDir + "/" + stemOf(input) + extensionOfFormat(format);
      if (job.output.empty()) {
        job.refusal = "--parents cannot place a path that leads above its own folder";
      } else {
        auto placed = firstInput.emplace(job.output, input);
        if (!placed.second) job.refusal = job.output + " is the output of " + placed.first->second;
      }
    }
    jobs.push_back(job);
  }
  return jobs;
}

}  // namespace

bool makeFolders(const std::string &folder, std::string &why) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) return true;
  why = error.message();
  return false;
}

std::string folderOf(const std::string &path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}


int planJobs(Session &session, std::vector<Job> &jobs, std::string &format) {
  Options &options = session.options;
  format = options.format;
  if (options.outputDir.empty()) {
    if (options.inputs.size() != 2) return usage("convert needs IN and OUT, or -o DIR and inputs");
    const std::string &out = options.inputs[1];
    if (out == "-" && format.empty()) return usage("writing to standard output ('-') needs --format " + kFormats);
    if (format.empty()) format = formatOfExtension(extensionOf(out));
    if (format.empty()) return usage("cannot tell the output format of " + out + "; use --format " + kFormats);
    jobs.push_back({options.inputs[0], format == "null" ? "" : out, ""});
    // The single output is compared with its input only.
    options.inputs.pop_back();
  } else {
    if (options.inputs.empty() && options.lists.empty()) return usage("no input files");
    if (std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end())
      return usage("standard input ('-') has no name to give its image in DIR; convert it alone, as - OUT");
    if (format.empty()) format = "png";
    struct stat info;
    std::string why;
    if (stat(options.outputDir.c_str(), &info) != 0 && !makeFolders(options.outputDir, why)) {
      session.terminal.say("cannot create the folder %s: %s", options.outputDir.c_str(), why.c_str());
      return kFailed;
    }
    if (stat(options.outputDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      session.terminal.say("cannot write into %s: %s", options.outputDir.c_str(), std::strerror(ENOTDIR));
      return kFailed;
    }
    jobs = batchJobs(options, format);
  }
  refuseOutputsThatAreInputs(jobs, options);
  return -1;
}

}  // namespace gp4tool
