// Runs one fuzz target's entry point over its committed inputs: every crash a
// fuzzing run found (fuzz/regressions/<target>/) and the seed corpus
// (fuzz/corpus/<target>/). A target checks its own invariants and aborts on a
// violation, which fails the test; the sanitizer builds also catch bad memory
// accesses, and valgrind runs this executable in the memcheck label.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

std::vector<std::string> filesIn(const std::string &dir) {
  std::vector<std::string> files;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || name == "README.md") continue;
      files.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

void replay(const std::string &kind) {
  static bool initialised = false;
  if (!initialised && LLVMFuzzerInitialize) {
    int argc = 0;
    char **argv = nullptr;
    LLVMFuzzerInitialize(&argc, &argv);
  }
  initialised = true;
  const std::string dir = std::string(IBGP4_FUZZ_DIR) + "/" + kind + "/" + IBGP4_FUZZ_TARGET;
  for (const std::string &path : filesIn(dir)) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
  }
}

// A target without regression inputs is skipped, saying so, rather than
// passing on nothing.
TEST(Replay, RegressionInputs) {
  if (filesIn(std::string(IBGP4_FUZZ_DIR) + "/regressions/" + IBGP4_FUZZ_TARGET).empty())
    GTEST_SKIP() << "no regression inputs for " << IBGP4_FUZZ_TARGET;
  replay("regressions");
}

TEST(Replay, SeedCorpus) {
  EXPECT_FALSE(filesIn(std::string(IBGP4_FUZZ_DIR) + "/corpus/" + IBGP4_FUZZ_TARGET).empty());
  replay("corpus");
}

}  // namespace
