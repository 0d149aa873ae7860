// cfbtool on damaged and deeply nested documents: damage is named and gives
// exit status 1, with everything that can be read still listed; trees tens
// of thousands of levels deep list and cat in memory that grows linearly.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "storage/cfb_builder.h"
#include "tool_support.h"

namespace {

namespace fs = std::filesystem;
using cfbtest::Builder;
using cfbtest::kEnd;
using cfbtest::Pattern;
using cfbtest::Put16;
using cfbtest::Put32;
using tooltest::Quote;
using tooltest::TempDir;

const fs::path kCfbtool = fs::path(GP4_BIN_DIR) / "cfbtool";

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs `cfbtool ARGUMENTS` (already quoted) through the shell, after
// `prefix` (such as a ulimit), standard output through `filter`.
Result RunCfbtool(const std::string &arguments, const std::string &prefix = "", const std::string &filter = "") {
  TempDir scratch;
  const std::string out = scratch.file("out"), err = scratch.file("err");
  std::string command = Quote(kCfbtool.string()) + " " + arguments + " 2>" + Quote(err);
  command += filter.empty() ? " >" + Quote(out) : " | " + filter + " >" + Quote(out);
  command = prefix + (prefix.empty() ? "" : "; ") + command;
  const int status = std::system(("bash -c " + Quote("set -o pipefail; " + command)).c_str());
  Result result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = tooltest::read(out);
  result.err = tooltest::read(err);
  return result;
}

std::set<std::string> Lines(const std::string &text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

void Save(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

constexpr size_t kLeft = 68, kRight = 72, kChild = 76, kNameLength = 64, kType = 66;

}  // namespace

TEST(CfbtoolDamage, ListNamesTheDamageAndListsTheRest) {
  // Five streams and a storage below the root. The builder's tree: s4 on
  // top; s2 (s1 left, s3 right) on its left; Box (s5 left) on its right.
  Builder b;
  uint32_t s[6];
  for (int i = 1; i <= 5; ++i) s[i] = b.Stream(0, "s" + std::to_string(i), Pattern(10, i));
  const uint32_t box = b.Storage(0, "Box");
  const uint32_t in = b.Stream(box, "in", Pattern(20, 9));
  const std::vector<uint8_t> good = b.Build();
  ASSERT_EQ(b.entries[0].child, s[4]);
  const std::set<std::string> all{"stream 10 s1", "stream 10 s2", "stream 10 s3", "stream 10 s4",
                                  "stream 10 s5", "storage - Box", "stream 20 Box/in"};
  struct Case {
    const char *what;
    size_t offset;
    uint32_t value;
    bool twoBytes;
    std::set<std::string> listed;
    const char *message;  // empty: no damage
  };
  const Case cases[] = {
      {"intact", 0, 0, false, all, ""},
      {"a name length above 64", b.EntryOffset(s[2]) + kNameLength, 66, true,
       {"stream 10 s4", "stream 10 s5", "storage - Box", "stream 20 Box/in"}, "the root: some of its entries"},
      {"a link into a directory sector that is not there", b.EntryOffset(0) + kChild, 4000, false, {},
       "the root: some of its entries"},
      {"a sibling link back to the top", b.EntryOffset(s[5]) + kRight, s[4], false, all,
       "the root: some of its entries"},
      {"a child link back to the root", b.EntryOffset(box) + kChild, 0, false,
       {"stream 10 s1", "stream 10 s2", "stream 10 s3", "stream 10 s4", "stream 10 s5", "storage - Box"},
       "Box: some of its entries"},
      {"a link back to the storage above", b.EntryOffset(in) + kLeft, box, false, all, "Box: some of its entries"},
      {"an entry of type 0", b.EntryOffset(s[5]) + kType, 0, false,
       {"stream 10 s1", "stream 10 s2", "stream 10 s3", "stream 10 s4", "storage - Box", "stream 20 Box/in"},
       "s5 is an entry of type 0"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    if (c.offset && c.twoBytes) Put16(bytes, c.offset, c.value);
    if (c.offset && !c.twoBytes && c.offset % 128 == kType) bytes[c.offset] = static_cast<uint8_t>(c.value);
    if (c.offset && !c.twoBytes && c.offset % 128 != kType) Put32(bytes, c.offset, c.value);
    Save(dir.file("doc.cfb"), bytes);
    const Result r = RunCfbtool("list " + Quote(dir.file("doc.cfb")));
    EXPECT_EQ(Lines(r.out), c.listed);
    if (*c.message) {
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("cfbtool: " + dir.file("doc.cfb") + ": damaged compound document: " + c.message),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(CfbtoolDamage, CatFailsOnAStreamThatCannotBeReadInFull) {
  Builder b;
  b.Stream(0, "loop", Pattern(5000, 1));  // sectors 0 to 9
  b.Stream(0, "cut", Pattern(3000, 2));   // in the mini-stream
  const uint32_t box = b.Storage(0, "Box");
  b.Stream(box, "fine", Pattern(300, 3));
  const uint32_t lost = b.Stream(box, "lo", Pattern(10, 4));
  b.Build();
  b.fatOverrides[4] = 1;         // loop: 0 1 2 3 4, then 1 again
  b.miniFatOverrides[10] = kEnd;  // cut: 11 mini sectors of 47
  std::vector<uint8_t> bytes = b.Build();
  // Box's tree: "fine" on top, "lo" to its left; lo's name too long.
  ASSERT_EQ(b.entries[b.entries[box].child].left, lost);
  Put16(bytes, b.EntryOffset(lost) + kNameLength, 70);
  TempDir dir;
  Save(dir.file("doc.cfb"), bytes);
  const std::string doc = Quote(dir.file("doc.cfb"));

  // The bytes before the damaged sector come out, then the failure.
  Result r = RunCfbtool("cat " + doc + " loop");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("damaged compound document: stream loop cannot be read after byte 2560 of 5000"),
            std::string::npos)
      << r.err;
  const std::vector<uint8_t> loop = Pattern(5000, 1);
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), std::vector<uint8_t>(loop.begin(), loop.begin() + 2560));
  r = RunCfbtool("cat " + doc + " cut");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("stream cut cannot be read after byte 704 of 3000"), std::string::npos) << r.err;
  const std::vector<uint8_t> cut = Pattern(3000, 2);
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), std::vector<uint8_t>(cut.begin(), cut.begin() + 704));
  // A stream that can be read comes out whole, also from a damaged storage.
  r = RunCfbtool("cat " + doc + " Box/fine");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), Pattern(300, 3));
  r = RunCfbtool("cat " + doc + " Box/lo");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no stream Box/lo among the entries that can be read"), std::string::npos) << r.err;
}

TEST(CfbtoolDeep, ThirtyFiveThousandLevelsListAndCat) {
  constexpr int kLevels = 35000;
  Builder b;
  uint32_t parent = 0;
  for (int i = 0; i < kLevels; ++i) parent = b.Storage(parent, "d");
  b.Stream(parent, "leaf", Pattern(10, 1));
  TempDir dir;
  Save(dir.file("deep.cfb"), b.Build());
  const std::string doc = Quote(dir.file("deep.cfb"));
  std::string path;
  for (int i = 0; i < kLevels; ++i) path += "d/";
  path += "leaf";

  // Memory that grew with the square of the depth (a path copied per level)
  // does not fit; the limit cannot be set under the sanitizers, whose
  // shadow memory takes the address space.
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit;
#else
  const std::string limit = "ulimit -v 200000";
#endif
  Result r = RunCfbtool("list " + doc, limit, "tail -n 1");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "stream 10 " + path + "\n");
  EXPECT_EQ(r.err, "");
  r = RunCfbtool("cat " + doc + " " + Quote(path), limit);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), Pattern(10, 1));
}
