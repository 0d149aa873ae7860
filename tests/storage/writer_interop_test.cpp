// Documents written by the library, read back by independent readers:
// python3-olefile, libgsf's `gsf list` and `gsf cat`, and the npm package
// cfb. Each must list the same entries and return the same bytes. The
// readers are installed by tests/fixtures/storage-writer/install-readers.sh
// where they are missing.
#include "storage/writer_support.h"
#include "support/shell.h"
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace writertest {
namespace {

const std::string kFixtures = std::string(IBGP4_FIXTURES) + "/storage-writer";
const std::string kReaders = std::string(IBGP4_BINARY_DIR) + "/storage-writer-readers";

using ibgp4_test::Quote;

// Runs a shell command; its standard output, and its exit status in *status.
// With `errors`, its standard error goes there; otherwise to the test's.
std::string Shell(const std::string &command, int *status, std::string *errors = nullptr) {
  std::string out;
  const std::string errorFile = errors ? ScratchPath("interop-err") : "";
  FILE *pipe = popen((errors ? command + " 2>" + Quote(errorFile) : command).c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (errors) {
    const std::vector<uint8_t> text = FileBytes(errorFile);
    errors->assign(text.begin(), text.end());
    unlink(errorFile.c_str());
  }
  return out;
}

std::vector<std::string> SortedLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Item {
  std::string path;  // names from the root, joined with '/'
  bool storage;
  std::vector<uint8_t> data;
};

// The documents the readers are given: a tree of every kind of entry, one at
// the DIFAT's edge, and the documents whose chains are empty (a root without
// mini-stream, empty streams).
enum class Document { kTree, kDifatAtTheEdge, kRootAlone, kNoSmallStream, kOnlyEmpty };

std::vector<Item> Items(Document which) {
  std::vector<Item> items;
  uint32_t seed = 100;
  auto stream = [&](const std::string &path, size_t size) { items.push_back({path, false, Pattern(size, ++seed)}); };
  auto storage = [&](const std::string &path) { items.push_back({path, true, {}}); };
  switch (which) {
    case Document::kDifatAtTheEdge:
      // The FAT table has 109 sectors when the commit begins: 111 FAT
      // sectors and one DIFAT sector are written.
      stream("small", 100);
      stream("Big", 13830 * 512);
      return items;
    case Document::kRootAlone: return items;
    case Document::kNoSmallStream:
      storage("Box");
      stream("Box/Large", 9000);
      stream("Big", 4096);
      return items;
    case Document::kOnlyEmpty:
      storage("Hollow");
      stream("Hollow/Nothing", 0);
      stream("Empty", 0);
      return items;
    case Document::kTree: break;
  }
  // A tree with storages (one empty), streams on both sides of the
  // mini-stream cut-off and of sector boundaries, empty streams, a
  // 31-character name, and a stream of 7.5 MiB whose FAT needs the DIFAT.
  stream("Alpha", 700);
  stream("Empty", 0);
  storage("Top");
  storage("Top/Middle");
  stream("Top/Middle/Beta", 3000);
  storage("Top/Middle/Bottom");
  stream("Top/Middle/Bottom/Gamma", 20000);
  storage("Top/Other");
  stream("Top/Other/delta", 10);
  stream("Top/Other/Epsilon", 5000);
  storage("Hollow");
  storage("Sizes");
  for (size_t n : {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 12289}) {
    stream("Sizes/s" + std::to_string(n), n);
  }
  stream("Sizes/" + std::string(31, 'L'), 77);
  stream("Huge", 7864320);
  return items;
}

// Writes the items; the last one is a stream that stays open while the
// others are written, so that its sectors interleave with theirs and with
// the mini-stream.
void Write(const std::vector<Item> &items, const std::string &path) {
  void *file = orxOpen(path.c_str(), nullptr, 0x1001);
  void *root = orxCreateStorage(file, nullptr, "Root Entry");
  ASSERT_NE(root, nullptr);
  if (items.empty()) {
    ASSERT_EQ(orxCloseStorage(root), 0);
    ASSERT_EQ(orxClose(file), 0);
    return;
  }
  std::map<std::string, void *> storages{{"", root}};
  auto parentOf = [&](const std::string &p) {
    const size_t cut = p.rfind('/');
    return storages.at(cut == std::string::npos ? "" : p.substr(0, cut));
  };
  auto nameOf = [](const std::string &p) {
    const size_t cut = p.rfind('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
  };
  const Item &last = items.back();
  void *open = orxCreateStream(root, last.path.c_str());
  size_t at = 0;
  auto feed = [&](size_t n) {
    n = std::min(n, last.data.size() - at);
    ASSERT_EQ(orxWrite(open, last.data.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
    at += n;
  };
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const Item &item = items[i];
    if (item.storage) {
      void *s = orxCreateStorage(file, parentOf(item.path), nameOf(item.path).c_str());
      ASSERT_NE(s, nullptr) << item.path;
      storages[item.path] = s;
    } else {
      void *s = orxCreateStream(parentOf(item.path), nameOf(item.path).c_str());
      ASSERT_NE(s, nullptr) << item.path;
      if (!item.data.empty()) {
        ASSERT_EQ(orxWrite(s, item.data.data(), static_cast<int32_t>(item.data.size())),
                  static_cast<int32_t>(item.data.size()));
      }
      orxCloseStream(s);
    }
    feed(100000);
  }
  feed(last.data.size());
  orxCloseStream(open);
  for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
    if (it->second != root) {
      EXPECT_EQ(orxCloseStorage(it->second), 0);
    }
  }
  ASSERT_EQ(orxCloseStorage(root), 0);
  ASSERT_EQ(orxClose(file), 0);
}

class WriterInterop : public ::testing::TestWithParam<Document> {
 protected:
  static void SetUpTestSuite() {
    int status = 0;
    const std::string log =
        Shell("bash " + Quote(kFixtures + "/install-readers.sh") + " " + Quote(kReaders) + " 2>&1", &status);
    installed_ = status == 0;
    if (!installed_) std::fprintf(stderr, "%s", log.c_str());
  }

  void SetUp() override {
    ASSERT_TRUE(installed_) << "the independent readers could not be installed";
    items_ = Items(GetParam());
    path_ = ScratchPath("interop");
    Write(items_, path_);
  }
  void TearDown() override { unlink(path_.c_str()); }

  std::vector<std::string> ExpectedListing() const {
    std::string text;
    for (const Item &item : items_) {
      text += item.storage ? "storage - " + item.path + "\n"
                           : "stream " + std::to_string(item.data.size()) + " " + item.path + "\n";
    }
    return SortedLines(text);
  }

  // The listing a reader printed, and the stream bytes it wrote below `dir`.
  void ExpectAgrees(const std::string &listing, const std::string &dir) const {
    EXPECT_EQ(SortedLines(listing), ExpectedListing());
    for (const Item &item : items_) {
      if (item.storage) continue;
      EXPECT_TRUE(FileBytes(dir + "/" + item.path) == item.data) << item.path;
    }
  }

  static bool installed_;
  std::vector<Item> items_;
  std::string path_;
};

bool WriterInterop::installed_ = false;

// Each reader must take the document without an error and without a
// warning: nothing on standard error, and olefile raises on every defect it
// knows of, down to the potential ones.
TEST_P(WriterInterop, OlefileReadsTheSameTree) {
  const ibgp4_test::TempDir scratch("ibgp4-interop-out");
  const std::string dir = scratch.str();
  int status = 0;
  std::string errors;
  const std::string listing = Shell("/usr/bin/python3 " + Quote(kFixtures + "/olefile_dump.py") + " " +
                                        Quote(path_) + " " + Quote(dir),
                                    &status, &errors);
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  ExpectAgrees(listing, dir);
}

TEST_P(WriterInterop, NpmCfbReadsTheSameTree) {
  const ibgp4_test::TempDir scratch("ibgp4-interop-out");
  const std::string dir = scratch.str();
  int status = 0;
  std::string errors;
  const std::string listing = Shell("NODE_PATH=" + Quote(kReaders + "/node_modules") + " node " +
                                        Quote(kFixtures + "/cfb_dump.js") + " " + Quote(path_) + " " + Quote(dir),
                                    &status, &errors);
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  ExpectAgrees(listing, dir);
}

TEST_P(WriterInterop, GsfListsAndCatsTheSameTree) {
  int status = 0;
  std::string errors;
  const std::string raw = Shell("gsf list " + Quote(path_), &status, &errors);
  ASSERT_EQ(status, 0) << errors;
  EXPECT_EQ(errors, "");
  // Lines: "d  SIZE PATH" or "f  [DATE TIME]  SIZE PATH"; the first line
  // names the file, and the root is listed as *root*. `gsf list` shows a
  // storage without children as an empty file (it does so for documents it
  // writes itself too), so those are taken for the storages they are.
  std::string listing;
  std::istringstream in(raw);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 3 || words.back() == "*root*") continue;
    const std::string &path = words.back();
    const std::string &size = words[words.size() - 2];
    const bool hollow = words[0] == "f" && size == "0" &&
                        std::any_of(items_.begin(), items_.end(),
                                    [&](const Item &item) { return item.storage && item.path == path; });
    listing += words[0] == "d" || hollow ? "storage - " + path + "\n" : "stream " + size + " " + path + "\n";
  }
  EXPECT_EQ(SortedLines(listing), ExpectedListing());
  for (const Item &item : items_) {
    if (item.storage) continue;
    const std::string bytes = Shell("gsf cat " + Quote(path_) + " " + Quote(item.path), &status, &errors);
    EXPECT_EQ(status, 0) << item.path;
    EXPECT_EQ(errors, "") << item.path;
    EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == item.data) << item.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, WriterInterop,
                         ::testing::Values(Document::kTree, Document::kDifatAtTheEdge, Document::kRootAlone,
                                           Document::kNoSmallStream, Document::kOnlyEmpty),
                         [](const auto &info) {
                           switch (info.param) {
                             case Document::kTree: return std::string("tree");
                             case Document::kDifatAtTheEdge: return std::string("difatAtTheEdge");
                             case Document::kRootAlone: return std::string("rootAlone");
                             case Document::kNoSmallStream: return std::string("noSmallStream");
                             case Document::kOnlyEmpty: break;
                           }
                           return std::string("onlyEmpty");
                         });

}  // namespace
}  // namespace writertest
