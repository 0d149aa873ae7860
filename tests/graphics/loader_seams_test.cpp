// The loader where the dynamic loader does not answer as usual: the owner of
// a symbol cannot be told, a library does not open, a library that asked to
// stay loaded cannot be marked so. The filter's calls of dlopen, dlclose,
// dlinfo and dladdr1 go through linker wrappers (--wrap, set for this test
// alone) that count references and fail on request; memalloc and if_free are
// counted so that a record left behind shows.
#include <dlfcn.h>
#include <link.h>

#include "graphics/graphics.h"
#include "graphics/support.h"

extern "C" {
void *__real_dlopen(const char *path, int mode);
int __real_dlclose(void *handle);
int __real_dlinfo(void *handle, int request, void *info);
int __real_dladdr1(const void *address, Dl_info *info, void **extra, int flags);
void *__real_memalloc(uint32_t size);
int32_t __real_if_free(void **pointer);
}

namespace {

// How the wrapped loader calls answer.
enum class Seam { none, dlopenFails, dlinfoFails, dlinfoNoMap, dlinfoNoName, dladdrFails, dladdrNoOwner };

Seam seam = Seam::none;
long references = 0;  // loader references taken and not yet given back
long closes = 0;      // dlclose calls
long blocks = 0;      // memalloc blocks not yet freed
struct link_map unnamed{};  // a library map without a name

}  // namespace

extern "C" void *__wrap_dlopen(const char *path, int mode) {
  if (seam == Seam::dlopenFails) return nullptr;
  void *handle = __real_dlopen(path, mode);
  if (handle) ++references;
  return handle;
}
extern "C" int __wrap_dlclose(void *handle) {
  ++closes;
  const int result = __real_dlclose(handle);
  if (result == 0) --references;
  return result;
}
extern "C" int __wrap_dlinfo(void *handle, int request, void *info) {
  if (seam == Seam::dlinfoFails) return -1;
  if (request == RTLD_DI_LINKMAP && seam == Seam::dlinfoNoMap) {
    *static_cast<struct link_map **>(info) = nullptr;
    return 0;
  }
  if (request == RTLD_DI_LINKMAP && seam == Seam::dlinfoNoName) {
    *static_cast<struct link_map **>(info) = &unnamed;
    return 0;
  }
  return __real_dlinfo(handle, request, info);
}
extern "C" int __wrap_dladdr1(const void *address, Dl_info *info, void **extra, int flags) {
  if (seam == Seam::dladdrFails) return 0;
  const int found = __real_dladdr1(address, info, extra, flags);
  if (found && seam == Seam::dladdrNoOwner) *extra = nullptr;
  return found;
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

// Sets the seam until destroyed.
struct SeamGuard {
  explicit SeamGuard(Seam s) { seam = s; }
  ~SeamGuard() { seam = Seam::none; }
};

bool recorderLoaded() {
  void *still = __real_dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (still) __real_dlclose(still);
  return still != nullptr;
}

// When the loader cannot tell which library defines the fltLoadPointers it
// found, the library's table is used: a driver must not be refused because
// the loader is not telling.
TEST(LoaderSeams, EntryTableIsUsedWhenItsOwnerCannotBeTold) {
  for (Seam s : {Seam::dlinfoFails, Seam::dlinfoNoMap, Seam::dladdrFails, Seam::dladdrNoOwner}) {
    SeamGuard guard(s);
    LoadedLibraryRecord *library = UnxLoadSharedLib(kRecorder.c_str());
    ASSERT_NE(library, nullptr) << static_cast<int>(s);
    EXPECT_EQ(library->entryCount, 5) << static_cast<int>(s);
    EXPECT_NE(UnxGetProcAddr(library, "C_GetGDSFAddr"), nullptr) << static_cast<int>(s);
    UnxFreeSharedLib(library);
  }
  EXPECT_EQ(references, 0);
  EXPECT_EQ(blocks, 0);
}

// A failed open is reported with whatever the loader gives: no path and no
// reason print as empty, and no record is left.
TEST(LoaderSeams, FailedOpenWithoutPathOrReasonIsStillReported) {
  SeamGuard guard(Seam::dlopenFails);
  dlerror();  // no reason pending
  for (const char *path : {static_cast<const char *>(nullptr), "/some/driver.flt"}) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(UnxLoadSharedLib(path), nullptr);
    const std::string expected =
        std::string("(ORX) Shared Lib Error occurred while loading [") + (path ? path : "") + "]: \n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
  EXPECT_EQ(blocks, 0);
}

// A driver that asks to stay loaded: when the library is marked "no delete"
// the load's reference is given back; when it cannot be marked (no map, no
// name, the marking open fails) the reference is kept instead. Either way the
// library stays and its record is released.
TEST(LoaderSeams, StayingLoadedKeepsTheReferenceWhenTheMarkCannotBeSet) {
  struct Case {
    Seam seam;
    long referencesGivenBack;
  };
  const Case cases[] = {
      {Seam::none, 1},
      {Seam::dlinfoFails, 0},
      {Seam::dlinfoNoMap, 0},
      {Seam::dlinfoNoName, 0},
      {Seam::dlopenFails, 0},
  };
  for (const Case &test : cases) {
    Recording recording("unload=1");
    GraphicsDriver *driver = OpenGDSF(nullptr);
    ASSERT_NE(driver, nullptr) << static_cast<int>(test.seam);
    const long before = references;
    {
      SeamGuard guard(test.seam);
      EXPECT_EQ(CloseGDSF(driver), 0) << static_cast<int>(test.seam);
    }
    EXPECT_EQ(before - references, test.referencesGivenBack) << static_cast<int>(test.seam);
    EXPECT_TRUE(recorderLoaded()) << static_cast<int>(test.seam);
    EXPECT_EQ(blocks, 0) << static_cast<int>(test.seam);
  }
}

// No record, or a record without a library handle: nothing is closed and
// the record alone is released.
TEST(LoaderSeams, ReleasingNoRecordOrARecordWithoutHandle) {
  UnxFreeSharedLib(nullptr);
  gdsf::releaseKeepingLoaded(nullptr);
  EXPECT_EQ(blocks, 0);
  for (bool keepLoaded : {false, true}) {
    auto *record = static_cast<LoadedLibraryRecord *>(memalloc(sizeof(LoadedLibraryRecord)));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(blocks, 1);
    if (keepLoaded) gdsf::releaseKeepingLoaded(record);
    else UnxFreeSharedLib(record);
    EXPECT_EQ(blocks, 0) << keepLoaded;
  }
  EXPECT_EQ(closes, 0);
}

}  // namespace
