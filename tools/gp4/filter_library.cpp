#include "tools/gp4/filter_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace gp4tool {

namespace {

template <typename F>
void bind(F &function, void *address) {
  std::memcpy(&function, &address, sizeof function);
}

std::string selfDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  std::string self = path;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash ? slash : 1);
}

// The folders where the filter and the driver are looked for: the tool's own
// (the build tree) and the library folder of an installation.
std::vector<std::string> libraryFolders() {
  std::string self = selfDirectory();
  std::vector<std::string> folders;
  if (self.empty()) return folders;
  folders.push_back(self);
  folders.push_back(self + "/" GP4_LIBDIR_FROM_BINDIR);
  return folders;
}

void bindEntries(Filter &filter) {
  bind(filter.importFile, filter.entry("ImportFile"));
  bind(filter.createSetup, filter.entry("CreateSetup"));
  bind(filter.destroySetup, filter.entry("DestroySetup"));
  bind(filter.escapeSetup, filter.entry("EscapeSetup"));
  bind(filter.getFileInfo, filter.entry("GetFileInfo"));
  bind(filter.version, filter.entry("ORXGetFilterVersion"));
  bind(filter.globalAlloc, dlsym(filter.handle, "GlobalAlloc"));
  bind(filter.globalLock, dlsym(filter.handle, "GlobalLock"));
  bind(filter.globalUnlock, dlsym(filter.handle, "GlobalUnlock"));
  bind(filter.globalFree, dlsym(filter.handle, "GlobalFree"));
  bind(filter.orxOpen, dlsym(filter.handle, "orxOpen"));
  bind(filter.orxClose, dlsym(filter.handle, "orxClose"));
  bind(filter.readHeader, dlsym(filter.handle, "ReadHeader"));
  bind(filter.checkHeader, dlsym(filter.handle, "CheckHeader"));
  bind(filter.fieldNameSizes, dlsym(filter.handle, "HeaderFieldNameSizes"));
}

}  // namespace

bool loadFilter(Filter &filter, std::string &why) {
  std::string tried;
  std::vector<std::string> candidates;
  if (const char *forced = std::getenv("GP4_FILTER")) candidates.push_back(forced);
  for (const std::string &folder : libraryFolders()) candidates.push_back(folder + "/ibgp4.flt");
  for (const std::string &path : candidates) {
    if (access(path.c_str(), R_OK) != 0) {
      tried += " " + path;
      continue;
    }
    filter.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!filter.handle) {
      why = dlerror();
      return false;
    }
    break;
  }
  if (!filter.handle) {
    why = "ibgp4.flt not found (looked for" + tried + ")";
    return false;
  }
  void (*load)(LoadedLibraryRecord *) = nullptr;
  bind(load, dlsym(filter.handle, "fltLoadPointers"));
  if (!load) {
    why = "ibgp4.flt has no fltLoadPointers";
    return false;
  }
  filter.record.handle = filter.handle;
  load(&filter.record);
  bindEntries(filter);
  if (!filter.importFile || !filter.createSetup || !filter.destroySetup || !filter.escapeSetup ||
      !filter.getFileInfo || !filter.version || !filter.globalAlloc || !filter.globalLock ||
      !filter.globalUnlock || !filter.globalFree || !filter.orxOpen || !filter.orxClose || !filter.readHeader ||
      !filter.checkHeader) {
    why = "ibgp4.flt lacks an entry the tool needs";
    return false;
  }
  return true;
}

void *prepareDriver(std::string &why) {
  std::string path;
  for (const std::string &folder : libraryFolders()) path += folder + ":";
  if (const char *old = std::getenv("LD_LIBRARY_PATH")) path += old;
  else if (!path.empty()) path.pop_back();
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  std::string tried;
  for (const std::string &folder : libraryFolders()) {
    std::string driver = folder + "/" IBGP4_DRIVER_FILE;
    if (access(driver.c_str(), R_OK) != 0) {
      tried += " " + driver;
      continue;
    }
    void *handle = dlopen(driver.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) why = dlerror();
    return handle;
  }
  why = IBGP4_DRIVER_FILE " not found (looked for" + tried + ")";
  return nullptr;
}

}  // namespace gp4tool
