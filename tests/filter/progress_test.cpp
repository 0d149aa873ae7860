// The source's length and the progress share kept in the setup block.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <string>

#include "support/fake_host.h"

namespace {

using ibgp4_test::FakeSource;

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = xCreateSetup();
    setup = static_cast<FilterSetup *>(GlobalLock(handle));
    // A name of this test's own: other test processes (this fixture's other
    // test, a second build's run) use the same folder at the same time.
    path = ::testing::TempDir() + "/progress_5000-XXXXXX";
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    FILE *file = fdopen(fd, "wb");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 5000; i++) std::fputc(i & 0xFF, file);
    std::fclose(file);
  }
  void TearDown() override {
    xDestroySetup(handle);
    std::remove(path.c_str());
  }

  void *handle = nullptr;
  FilterSetup *setup = nullptr;
  std::string path;
};

TEST_F(Progress, LengthLeavesThePositionAlone) {
  void *stream = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(orxSeek(stream, 100, 0), 100);
  EXPECT_EQ(FileLengthOrxio(stream), 5000);
  // A seek of 0 bytes from the current position (origin 1) only reports where the stream stands,
  // so this shows that asking for the length left it at 100.
  EXPECT_EQ(orxSeek(stream, 0, 1), 100);
  Get_File_Size_Orxio(stream, setup);
  EXPECT_EQ(setup->fileSize, 5000);
  EXPECT_EQ(orxSeek(stream, 0, 1), 100);

  // The share is cut, not rounded: 4999 * 100 / 5000 is 99.98 and gives 99, and position 49 is
  // 0.98 percent and gives 0.
  const struct {
    int32_t position, percent;
  } cases[] = {{2500, 50}, {0, 0}, {4999, 99}, {5000, 100}, {49, 0}, {50, 1}};
  for (const auto &c : cases) {
    ASSERT_EQ(orxSeek(stream, c.position, 0), c.position);
    Get_Percent_Orxio(stream, setup);
    EXPECT_EQ(setup->percentDone, c.percent) << c.position;
  }
  orxClose(stream);
}

TEST_F(Progress, ProcedureAndMissingStreams) {
  // A procedure stream tells its length through its seek operation.
  FakeSource source("data");
  OrxSource descriptor = {};
  descriptor.owner = source.Instance();
  descriptor.proc = &FakeSource::Proc;
  void *stream = orxOpen("x", &descriptor, ORX_MODE_READ);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(FileLengthOrxio(stream), 4);
  orxClose(stream);

  EXPECT_EQ(FileLengthOrxio(nullptr), -1);
  Get_File_Size_Orxio(nullptr, setup);
  EXPECT_EQ(setup->fileSize, -1);
  // The stale 33 proves that the call writes 0 and does not just leave the field alone.
  setup->percentDone = 33;
  Get_Percent_Orxio(nullptr, setup);
  EXPECT_EQ(setup->percentDone, 0) << "no known length: no share";
}

}  // namespace
