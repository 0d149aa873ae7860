// Library search, library loading and the driver's open and close.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include <ibgp4/graphics.h>

#include "graphics/support.h"

namespace {

using namespace graphics_test;
using testing::ElementsAre;

// Runs FindFilter on name with the given search variables; returns the path
// found, or "" when not found.
std::string searchFor(const std::string &name, std::optional<std::string> libraries,
                 std::optional<std::string> programs, int16_t size = IBGP4_PATH_SIZE) {
  // Both guards have to live until FindFilter returns, because it reads the variables during the
  // search. A nullopt stands for an unset variable, which differs from an empty one.
  EnvGuard a("LD_LIBRARY_PATH", libraries), b("PATH", programs);
  // At least one byte is allocated, so that buffer.back() is valid even for a size of zero or
  // less.
  std::vector<char> buffer(size > 0 ? size : 1, '\0');
  // With a size of 20, at most 19 characters are copied and the last byte becomes '#'. A name of
  // 18 characters keeps a terminator at index 18, while one of 19 or more runs into the '#' with
  // none.
  std::strncpy(buffer.data(), name.c_str(), buffer.size() - 1);
  buffer.back() = '#';  // FindFilter must not depend on a terminator it did not write
  if (!FindFilter(buffer.data(), size)) return "";
  EXPECT_NE(std::memchr(buffer.data(), '\0', buffer.size()), nullptr) << "result left unterminated";
  return buffer.data();
}

// Changes the working directory until destroyed.
class InDirectory {
 public:
  // The initialiser saves the old directory before the body changes it. The destructor restores it
  // even when a failed ASSERT leaves the test early.
  explicit InDirectory(const std::string &dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(FindFilter, SearchesAbsoluteElementsOfBothVariablesInOrder) {
  TempDir a, b, c;
  struct Case {
    std::vector<const TempDir *> holders;
    const TempDir *expected;
  };
  const Case cases[] = {
      {{&b}, &b}, {{&c}, &c}, {{&a, &c}, &a}, {{&b, &c}, &b}, {{}, nullptr},
  };
  for (const Case &test : cases) {
    for (const TempDir *dir : {&a, &b, &c}) fs::remove(dir->file("x.flt"));
    for (const TempDir *dir : test.holders) dir->touch("x.flt");
    std::string found = searchFor("x.flt", a.str() + "::" + b.str(), c.path());
    EXPECT_EQ(found, test.expected ? test.expected->file("x.flt") : "");
  }
}

TEST(FindFilter, NeverLooksInTheCurrentDirectoryOrRelativeElements) {
  TempDir here, inner;
  here.touch("x.flt");
  here.touch("rel/x.flt");
  InDirectory cwd(here.path());
  EXPECT_EQ(searchFor("x.flt", std::string(".:rel::"), std::string("rel:.")), "");
  EXPECT_EQ(searchFor("x.flt", std::string(""), std::string("")), "");
  // An absolute element after the relative ones is still found.
  inner.touch("x.flt");
  EXPECT_EQ(searchFor("x.flt", ".:rel:" + inner.str(), std::string("")), inner.file("x.flt"));
}

TEST(FindFilter, AbsoluteNameIsUsedAsItIs) {
  TempDir a, b;
  std::string file = a.touch("x.flt");
  b.touch("x.flt");
  EXPECT_EQ(searchFor(file, b.path(), b.path()), file);
  // A missing absolute name is not searched for.
  EXPECT_EQ(searchFor(a.file("missing.flt"), b.path(), b.path()), "");
  // Without its leading slash the path is a relative name, so it is joined to the search folder
  // and gives a path that does not exist.
  EXPECT_EQ(searchFor(b.file("x.flt").substr(1), b.path(), b.path()), "");
}

TEST(FindFilter, RelativeNameWithFoldersIsJoinedToEachElement) {
  TempDir a;
  a.touch("sub/x.flt");
  EXPECT_EQ(searchFor("sub/x.flt", a.path(), std::nullopt), a.file("sub/x.flt"));
}

TEST(FindFilter, SkipsCandidatesThatDoNotFitTheBuffer) {
  TempDir shortDir;
  std::string longDir = shortDir.str() + "/a-rather-long-folder-name-for-the-buffer";
  fs::create_directories(longDir);
  std::ofstream(longDir + "/x.flt") << "x";
  shortDir.touch("x.flt");
  const std::string fits = shortDir.file("x.flt");
  const int16_t exact = static_cast<int16_t>(fits.size() + 1);
  EXPECT_EQ(searchFor("x.flt", longDir, shortDir.path(), exact), fits);
  EXPECT_EQ(searchFor("x.flt", longDir, shortDir.path(), exact - 1), "");
  EXPECT_EQ(searchFor("x.flt", longDir, shortDir.path()), longDir + "/x.flt");
}

TEST(FindFilter, RefusesNoNameAnEmptyNameAndNoBuffer) {
  TempDir a;
  a.touch("x.flt");
  EnvGuard libraries("LD_LIBRARY_PATH", a.path()), programs("PATH", a.path());
  EXPECT_EQ(FindFilter(nullptr, IBGP4_PATH_SIZE), 0);
  struct Case {
    const char *name;
    int16_t size;
  };
  const Case cases[] = {{"x.flt", 0}, {"x.flt", -1}, {"", IBGP4_PATH_SIZE}};
  for (const Case &test : cases) {
    char buffer[IBGP4_PATH_SIZE] = {};
    std::strcpy(buffer, test.name);
    EXPECT_EQ(FindFilter(buffer, test.size), 0) << test.name << " " << test.size;
    EXPECT_STREQ(buffer, test.name) << "the name was changed";
  }
}

TEST(TokenizePath, JoinsBothVariablesWithDefaults) {
  struct Case {
    std::optional<std::string> libraries, programs;
    const char *list;
  };
  // Empty elements are kept, and ":." is appended in each case. An unset variable is replaced by
  // /usr/lib or /bin, but one that is set and empty adds an empty element, which is why the last
  // list starts with a colon.
  const Case cases[] = {
      {std::string("/a::/b"), std::string("/c"), "/a::/b:/c:."},
      {std::nullopt, std::nullopt, "/usr/lib:/bin:."},
      {std::string(""), std::nullopt, ":/bin:."},
  };
  for (const Case &test : cases) {
    EnvGuard a("LD_LIBRARY_PATH", test.libraries), b("PATH", test.programs);
    char *list = TokenizePath();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, test.list);
    // The list belongs to the caller and goes back through FreePathMem.
    FreePathMem(list);
  }
}

TEST(NextPathToken, StepsOverEachTerminatedToken) {
  char list[] = "/a\0\0/b\0.";
  std::vector<std::string> tokens;
  // The array has 9 bytes with the implicit terminator, so the bound is offset 8. The tokens start
  // at offsets 0, 3, 4 and 7, where the one at 3 is empty, and the step from 7 ends the loop.
  for (char *token = list; token < list + sizeof list - 1; token = NextPathToken(token))
    tokens.push_back(token);
  EXPECT_THAT(tokens, ElementsAre("/a", "", "/b", "."));
}

TEST(UnxLoadSharedLib, BindsEntriesThroughTheLibrarysOwnTable) {
  LoadedLibraryRecord *library = UnxLoadSharedLib(kRecorder.c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_NE(library->handle, nullptr);
  // Four named entries plus the closing entry with a null name, which the recorder counts as well.
  EXPECT_EQ(library->entryCount, 5);
  EXPECT_NE(UnxGetProcAddr(library, "C_OpenCGI"), nullptr);
  EXPECT_NE(UnxGetProcAddr(library, "UnLoadGDSF"), nullptr);
  EXPECT_EQ(UnxGetProcAddr(library, "c_opencgi"), nullptr);
  EXPECT_EQ(UnxGetProcAddr(library, "RecorderLoadedFrom"), nullptr);  // a symbol, not an entry
  EXPECT_EQ(UnxGetProcAddr(library, nullptr), nullptr);
  // The loader copied the path into the library's szDLLName entry.
  EXPECT_STREQ(static_cast<const char *>(UnxGetProcAddr(library, "szDLLName")), kRecorder.c_str());
  UnxFreeSharedLib(library);
}

// plain.flt finds the filter's fltLoadPointers through its dependencies;
// bare.flt finds none at all.
TEST(UnxLoadSharedLib, LibraryWithoutEntryTableLoadsButHasNoEntries) {
  for (const char *file : {"/plain.flt", "/bare.flt"}) {
    const std::string path = kRecorderDir + file;
    LoadedLibraryRecord *library = UnxLoadSharedLib(path.c_str());
    ASSERT_NE(library, nullptr) << file;
    EXPECT_NE(library->handle, nullptr) << file;
    EXPECT_EQ(library->entryCount, 0) << file;
    for (const char *name : {"ImportFile", "CreateSetup", "szDLLName", "C_OpenCGI"})
      EXPECT_EQ(UnxGetProcAddr(library, name), nullptr) << file << " " << name;
    UnxFreeSharedLib(library);
    EXPECT_EQ(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << file << " left loaded";
  }
}

TEST(UnxGetProcAddr, NoLibraryHasNoEntries) {
  EXPECT_EQ(UnxGetProcAddr(nullptr, "C_OpenCGI"), nullptr);
}

TEST(UnxLoadSharedLib, FailureIsReportedOnStandardOutput) {
  TempDir dir;
  std::string bogus = dir.touch("bogus.flt");
  testing::internal::CaptureStdout();
  EXPECT_EQ(UnxLoadSharedLib(bogus.c_str()), nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  const std::string head = "(ORX) Shared Lib Error occurred while loading [" + bogus + "]: ";
  EXPECT_EQ(out.substr(0, head.size()), head);
  // One character beyond the head would be just the newline, so this demands some error text
  // between the two.
  EXPECT_GT(out.size(), head.size() + 1);
  EXPECT_EQ(out.back(), '\n');
}

TEST(OpenGDSF, FindsLoadsAndOpensTheDefaultDriver) {
  // Slot 308 returns its configured code directly, and CloseGDSF passes that 5 on as its own
  // result.
  Recording recording("308=5");
  GraphicsDriver *driver = OpenGDSF(nullptr);
  ASSERT_NE(driver, nullptr);
  EXPECT_NE(driver->instance, nullptr);
  EXPECT_NE(driver->operations, nullptr);
  // The instance leads to the driver state, whose first field holds the library.
  EXPECT_EQ(**static_cast<LoadedLibraryRecord ***>(driver->instance), driver->library);
  EXPECT_EQ(CloseGDSF(driver), 5);
  EXPECT_THAT(recording.calls(), ElementsAre("C_OpenCGI", "C_GetGDSFAddr library", "308", "UnLoadGDSF 0"));
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so null proves that the
  // close has unloaded it.
  EXPECT_EQ(dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "library left loaded";
}

TEST(OpenGDSF, UsesAGivenLibrary) {
  Recording recording;
  LoadedLibraryRecord *library = UnxLoadSharedLib(kRecorder.c_str());
  ASSERT_NE(library, nullptr);
  GraphicsDriver *driver = OpenGDSF(library);
  ASSERT_NE(driver, nullptr);
  // The driver holds the very record passed in, not one from a second load.
  EXPECT_EQ(driver->library, library);
  EXPECT_EQ(CloseGDSF(driver), 0);
}

// The library stays loaded; its record is released with the driver (the
// sanitizer build's leak checker would report it otherwise).
TEST(CloseGDSF, UnloadRefusedLeavesTheLibraryLoaded) {
  Recording recording("unload=1");
  GraphicsDriver *driver = OpenGDSF(nullptr);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(CloseGDSF(driver), 0);
  void *still = dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
}

TEST(OpenGDSF, DriverNotFound) {
  Recording recording;
  // The folders in PATH are still searched, so the test relies on none of them holding a
  // cgidrv.flt.
  EnvGuard libraries("LD_LIBRARY_PATH", std::string("/nonexistent"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(OpenGDSF(nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unable to find filter: cgidrv.flt\n");
}

TEST(OpenGDSF, DriverMissingAnEntryPointIsNotOpened) {
  for (const char *entry : {"C_OpenCGI", "C_GetGDSFAddr", "UnLoadGDSF"}) {
    // The entry is hidden while the library loads, so the recording has to be set up before
    // OpenGDSF. The library is already loaded when the entry turns out to be missing, and it has
    // to be unloaded again.
    Recording recording(std::string("hide=") + entry);
    EXPECT_EQ(OpenGDSF(nullptr), nullptr) << entry;
    EXPECT_EQ(dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << entry << " left loaded";
  }
}

// A given library is the caller's: a driver that cannot be opened from it
// leaves it loaded and bound, for the caller to free.
TEST(OpenGDSF, GivenLibraryIsLeftToTheCallerWhenTheDriverFails) {
  Recording recording("hide=C_OpenCGI");
  LoadedLibraryRecord *library = UnxLoadSharedLib(kRecorder.c_str());
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(OpenGDSF(library), nullptr);
  EXPECT_NE(UnxGetProcAddr(library, "UnLoadGDSF"), nullptr);
  void *still = dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
  UnxFreeSharedLib(library);
  EXPECT_EQ(dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "library left loaded";
}

// An open that yields no instance, or an instance without its state, is not
// a driver. UnLoadGDSF is asked only when there is an instance, and its
// answer decides whether the library stays.
TEST(OpenGDSF, DriverWithoutInstanceOrStateIsNotOpened) {
  struct Case {
    const char *failures;
    std::vector<std::string> calls;
    bool staysLoaded;
  };
  const Case cases[] = {
      {"open=0", {"C_OpenCGI"}, false},
      {"state=0", {"C_OpenCGI", "UnLoadGDSF 0"}, false},
      {"open=0,unload=1", {"C_OpenCGI"}, false},  // never asked
      {"state=0,unload=1", {"C_OpenCGI", "UnLoadGDSF 1"}, true},
      {"table=0,unload=1", {"C_OpenCGI", "C_GetGDSFAddr library", "UnLoadGDSF 1"}, true},
  };
  for (const Case &test : cases) {
    Recording recording(test.failures);
    EXPECT_EQ(OpenGDSF(nullptr), nullptr) << test.failures;
    EXPECT_EQ(recording.calls(), test.calls) << test.failures;
    void *still = dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!test.staysLoaded) EXPECT_EQ(still, nullptr) << test.failures << " left loaded";
    else EXPECT_NE(still, nullptr) << test.failures << " unloaded";
    if (still) dlclose(still);
  }
}

TEST(CloseGDSF, NoDriverIsNothingToClose) { EXPECT_EQ(CloseGDSF(nullptr), 0); }

// A driver record whose library has no UnLoadGDSF (made by a caller, since
// OpenGDSF refuses such a library) closes with the library unloaded.
TEST(CloseGDSF, LibraryWithoutUnloadEntryIsUnloaded) {
  Recording recording("hide=UnLoadGDSF");
  LoadedLibraryRecord *library = UnxLoadSharedLib(kRecorder.c_str());
  ASSERT_NE(library, nullptr);
  auto *driver = static_cast<GraphicsDriver *>(memalloc(sizeof(GraphicsDriver)));
  ASSERT_NE(driver, nullptr);
  driver->library = library;
  EXPECT_EQ(CloseGDSF(driver), 0);  // no operations table: slot 308 is not called
  EXPECT_TRUE(recording.calls().empty());
  EXPECT_EQ(dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "library left loaded";
}

// A driver whose open gives an instance but no operations table is not
// opened. The instance cannot be closed through slot 308, so the driver is
// told through UnLoadGDSF (the recorder then releases the instance, which the
// leak checker of the sanitizer build would otherwise report) and unloaded.
TEST(OpenGDSF, DriverWithoutOperationsTableIsReleased) {
  Recording recording("table=0");
  EXPECT_EQ(OpenGDSF(nullptr), nullptr);
  EXPECT_THAT(recording.calls(), ElementsAre("C_OpenCGI", "C_GetGDSFAddr library", "UnLoadGDSF 0"));
  EXPECT_EQ(dlopen(kRecorder.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << "library left loaded";
}

}  // namespace
