// The import run up to the driver: which source it opens, the header check,
// the codes it reports, and the release of the source on every path. No
// driver library is loaded, so a run with a usable header ends with 27.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cals_file.h"
#include "support/fake_host.h"

namespace {

using ibgp4_test::CalsFile;
using ibgp4_test::CalsFileOfSize;
using ibgp4_test::FakeHost;
using ibgp4_test::FakeSource;
using ibgp4_test::MakeFileBlock;

const std::string kPage = std::string(IBGP4_FIXTURES) + "/filter/page_1728x2200.cal";

// Each test gets its own setup handle and fake host. The result 27 stands for a run that got
// through the source and the header and failed only for want of a driver.
class ImportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = xCreateSetup();
    ASSERT_NE(handle, nullptr);
    host.interpret.setupHandle = handle;
  }
  void TearDown() override {
    // The tests own the block they offer. A test that frees it earlier must also set the pointer
    // to null, or it would be freed twice.
    if (host.status.memoryBlock) GlobalFree(host.status.memoryBlock);
    xDestroySetup(handle);
  }

  int32_t Run(const std::string &name) {
    return ImportFile(0, "device2", "device1", name.c_str(), &host.interpret);
  }
  // The old pointer is overwritten, so a block offered before has to be freed first.
  void OfferBlock(const std::string &file) { host.status.memoryBlock = MakeFileBlock(file); }
  // The procedure is registered on the setup handle, while its instance travels in the interpret
  // record; both must be set before the run.
  void OfferProc(FakeSource *source) {
    xEscapeSetup(handle, 81, 4, reinterpret_cast<void *>(&FakeSource::Proc), 0, 0);
    host.interpret.streamInstance = source->Instance();
  }
  std::vector<int32_t> Errors() const {
    std::vector<int32_t> codes;
    for (const auto &call : host.OfKind(STATUS_KIND_ERROR)) codes.push_back(call.code);
    return codes;
  }

  FakeHost host;
  void *handle = nullptr;
};

TEST_F(ImportRun, UsableFileEndsWithoutDriver) {
  EXPECT_EQ(Run(kPage), 27);
  EXPECT_EQ(Errors(), std::vector<int32_t>{27});
  const FilterSetup *setup = static_cast<const FilterSetup *>(GlobalLock(handle));
  EXPECT_EQ(setup->driver, nullptr);
}

TEST_F(ImportRun, SourceThatDoesNotOpen) {
  EXPECT_EQ(Run(""), 7) << "no name, no block, no procedure";
  EXPECT_EQ(Run("/nonexistent/dir/page.cal"), 7);
  EXPECT_EQ(Errors(), (std::vector<int32_t>{7, 7}));
}

TEST_F(ImportRun, HeaderCheck) {
  const struct {
    std::string file;
    int32_t result;
  } cases[] = {
      {CalsFile({{6, "rtype: 2"}}), -23},
      {CalsFile({{6, "rtype: 0"}}), -23},
      {CalsFileOfSize("032768", "000010"), -23},  // beyond the driver's 16-bit cells
      {CalsFileOfSize("000010", "032768"), -23},
      {CalsFileOfSize("065535", "065535"), -23},
      {CalsFileOfSize("032767", "032767"), 27},
      {CalsFileOfSize("000037", "070000"), -23},  // checked as written, not as 4464
      {CalsFileOfSize("000040", "065537"), -23},  // not as 1
      {CalsFileOfSize("098303", "000010"), -23},  // not as 32767
      {CalsFileOfSize("000000", "000000"), -23},  // nothing to draw
      {CalsFileOfSize("000040", "000000"), -23},
      {CalsFileOfSize("000000", "000020"), -23},
      {CalsFile({{8, "rpelcnt: 37 11"}}), -23},   // no comma: lines would come from record 9
      {CalsFile({{7, "rorient: 090,000"}}), 27},
      {CalsFile({{7, "rorient: 180,270"}}), 27},  // orientation stays 0
      {CalsFile().substr(0, 300), -23},           // too short for a header
      {CalsFile().substr(0, 8 * 128 + 15), -23},  // cut inside the size record
  };
  for (const auto &c : cases) {
    host.calls.clear();
    OfferBlock(c.file);
    EXPECT_EQ(Run(""), c.result) << c.file.substr(6 * 128, 40) << c.file.substr(8 * 128, 30);
    EXPECT_EQ(Errors(), std::vector<int32_t>{c.result}) << "one report, and no driver after -23";
    GlobalFree(host.status.memoryBlock);
    host.status.memoryBlock = nullptr;
  }
}

TEST_F(ImportRun, NamedFileWinsOverMemoryBlock) {
  // The block is made unusable on purpose: -23 shows that the block was read, 27 that the named
  // file was.
  OfferBlock(CalsFile({{6, "rtype: 2"}}));
  EXPECT_EQ(Run(kPage), 27);
  EXPECT_EQ(Run(""), -23) << "without a name the block is read";
}

TEST_F(ImportRun, StreamProcedureWinsOverBoth) {
  // Here the procedure serves the bad header while the name and the block are both usable, so -23
  // can come only from the procedure.
  FakeSource source(CalsFile({{6, "rtype: 2"}}));
  OfferProc(&source);
  OfferBlock(CalsFile());
  EXPECT_EQ(Run(kPage), -23);
  EXPECT_EQ(source.openName, kPage) << "the procedure is opened with the source name";
  ASSERT_FALSE(source.operations.empty());
  EXPECT_EQ(source.operations.front(), ORX_PROC_OPEN);
  EXPECT_EQ(source.operations.back(), ORX_PROC_CLOSE);
  EXPECT_EQ(source.closed, 1);

  source.operations.clear();
  // The source is rewound to serve the same file to a second run. Its closed count is not reset,
  // so it goes from 1 to 2.
  source.position = 0;
  EXPECT_EQ(Run(""), -23);
  EXPECT_EQ(source.openName, "");
  EXPECT_EQ(source.closed, 2);
}

TEST_F(ImportRun, DecliningProcedureFallsBackToTheName) {
  FakeSource source(CalsFile({{6, "rtype: 2"}}));
  source.decline = true;
  OfferProc(&source);
  EXPECT_EQ(Run(kPage), 27);
  // A source that declined was never open, so no read and no close may follow.
  EXPECT_EQ(source.operations, std::vector<int32_t>{ORX_PROC_OPEN});
  EXPECT_EQ(Run(""), 7) << "a declined procedure with no name opens nothing";
}

TEST_F(ImportRun, NameThatDoesNotFitIsNotOpened) {
  FakeSource source(CalsFile());
  OfferProc(&source);
  const std::string fits(143, 'n');
  // No such file exists, but the procedure supplies the data, so the name only has to be passed on
  // whole.
  EXPECT_EQ(Run(fits), 27);
  EXPECT_EQ(source.openName, fits);
  EXPECT_EQ(source.closed, 1);

  // The next checks expect no operations and a single error, so both records of the first run are
  // emptied.
  source.operations.clear();
  host.calls.clear();
  EXPECT_EQ(Run(std::string(144, 'n')), 7);
  EXPECT_TRUE(source.operations.empty()) << "no cut name is opened";
  EXPECT_EQ(Errors(), std::vector<int32_t>{7});
}

}  // namespace
