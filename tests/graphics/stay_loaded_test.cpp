// Imports through a driver that asks to stay loaded: the library stays, and
// nothing grows with each import. The filter's calls of the dynamic loader
// and of memalloc / if_free are counted by linker wrappers (--wrap, set for
// this test alone), so that a reference or a record left behind per import
// shows as a count, not only to the leak checker.
#include <dlfcn.h>

#include "graphics/support.h"
#include "support/fake_host.h"

extern "C" {
void *__real_dlopen(const char *path, int mode);
int __real_dlclose(void *handle);
void *__real_memalloc(uint32_t size);
int32_t __real_if_free(void **pointer);
}

namespace {

long references = 0;  // loader references taken and not yet given back
long blocks = 0;      // memalloc blocks not yet freed

}  // namespace

extern "C" void *__wrap_dlopen(const char *path, int mode) {
  void *handle = __real_dlopen(path, mode);
  if (handle) ++references;
  return handle;
}
extern "C" int __wrap_dlclose(void *handle) {
  const int result = __real_dlclose(handle);
  if (result == 0) --references;
  return result;
}
extern "C" void *__wrap_memalloc(uint32_t size) {
  void *block = __real_memalloc(size);
  if (block) ++blocks;
  return block;
}
extern "C" int32_t __wrap_if_free(void **pointer) {
  if (pointer && *pointer) --blocks;
  return __real_if_free(pointer);
}

namespace {

using namespace graphics_test;

const std::string kFile = std::string(IBGP4_FIXTURES) + "/gp4/checker-13x7.im.cal";

int32_t importOnce(ibgp4_test::FakeHost &host) {
  return ImportFile(0, "pbm", "out.pbm", kFile.c_str(), &host.interpret);
}

TEST(StayLoaded, NothingGrowsWithEachImport) {
  for (const char *unload : {"unload=1", "unload=0"}) {
    SCOPED_TRACE(unload);
    Recording recording(unload);
    ibgp4_test::FakeHost host;
    host.interpret.setupHandle = xCreateSetup();
    ASSERT_EQ(importOnce(host), 0);
    const long referencesAfterOne = references, blocksAfterOne = blocks;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(importOnce(host), 0);
    EXPECT_EQ(references, referencesAfterOne);
    EXPECT_EQ(blocks, blocksAfterOne);
    EXPECT_EQ(blocks, 0) << "every record is released";
    xDestroySetup(host.interpret.setupHandle);
    EXPECT_EQ(recording.calls({"UnLoadGDSF"}).size(), 51u);
  }
  // The library that asked to stay is still there.
  void *still = dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
}

}  // namespace
