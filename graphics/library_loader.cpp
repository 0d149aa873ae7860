// Loading of libraries that publish an entry table through fltLoadPointers,
// and the search for such a library along the library search path.
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <ibgp4/graphics.h>
#include <ibgp4/platform.h>

#include "graphics.h"

namespace {

using LoadPointers = void (*)(LoadedLibraryRecord *);

// True when the file opens for reading.
bool opens(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// dlsym on a library handle also searches the libraries it depends on; a
// library without an fltLoadPointers of its own must not be handed the table
// of one of its dependencies (the filter's, say).
bool definedIn(void *handle, void *symbol) {
  struct link_map *library = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &library) != 0 || !library) return true;
  Dl_info info;
  struct link_map *owner = nullptr;
  if (!dladdr1(symbol, &info, reinterpret_cast<void **>(&owner), RTLD_DL_LINKMAP) || !owner)
    return true;
  return owner == library;
}

const char *envOr(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

extern "C" LoadedLibraryRecord *UnxLoadSharedLib(const char *path) {
  auto *record = static_cast<LoadedLibraryRecord *>(memalloc(sizeof(LoadedLibraryRecord)));
  if (!record) return nullptr;
  record->handle = dlopen(path, RTLD_LAZY);
  if (!record->handle) {
    const char *why = dlerror();
    std::printf("(ORX) Shared Lib Error occurred while loading [%s]: %s\n", path ? path : "",
                why ? why : "");
    std::fflush(stdout);
    void *block = record;
    if_free(&block);
    return nullptr;
  }
  void *symbol = dlsym(record->handle, "fltLoadPointers");
  if (symbol && definedIn(record->handle, symbol)) {
    LoadPointers load;
    std::memcpy(&load, &symbol, sizeof load);
    load(record);
  }
  auto *name = static_cast<char *>(UnxGetProcAddr(record, "szDLLName"));
  if (name && path) {
    // A library loaded by several threads at once has one name buffer.
    static std::mutex nameLock;
    std::lock_guard<std::mutex> hold(nameLock);
    std::strncpy(name, path, IBGP4_PATH_SIZE - 1);
    name[IBGP4_PATH_SIZE - 1] = '\0';
  }
  return record;
}

extern "C" void UnxFreeSharedLib(LoadedLibraryRecord *library) {
  if (!library) return;
  if (library->handle) dlclose(library->handle);
  void *block = library;
  if_free(&block);
}

// The dynamic loader never unloads a library marked "no delete"; once it is
// marked, every reference of it may be closed. Should the mark not take, the
// reference is kept instead: staying loaded matters more than one reference.
void gdsf::releaseKeepingLoaded(LoadedLibraryRecord *library) {
  if (!library) return;
  if (library->handle) {
    struct link_map *map = nullptr;
    void *pinned = nullptr;
    if (dlinfo(library->handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
      pinned = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (pinned) {
      dlclose(pinned);
      dlclose(library->handle);
    }
  }
  void *block = library;
  if_free(&block);
}

extern "C" void *UnxGetProcAddr(LoadedLibraryRecord *library, const char *name) {
  if (!name || !library || !library->table) return nullptr;
  for (int16_t row = 0; row < library->entryCount; ++row) {
    const FilterEntry &entry = library->table[row];
    if (entry.name && std::strcmp(entry.name, name) == 0) return entry.address;
  }
  return nullptr;
}

extern "C" char *TokenizePath(void) {
  const char *libraries = envOr("LD_LIBRARY_PATH", "/usr/lib");
  const char *programs = envOr("PATH", "/bin");
  size_t size = std::strlen(libraries) + std::strlen(programs) + 4;
  auto *list = static_cast<char *>(std::malloc(size));
  if (!list) return nullptr;
  std::snprintf(list, size, "%s:%s:.", libraries, programs);
  return list;
}

extern "C" char *NextPathToken(char *token) { return token + std::strlen(token) + 1; }

extern "C" void FreePathMem(char *list) { std::free(list); }

// Loading code from the current directory, or from any relative element of
// the search list, would let whichever folder a user happens to work in run
// code of its own; only an absolute name or absolute search elements count.
extern "C" int32_t FindFilter(char *name, int16_t size) {
  if (!name || size <= 0) return 0;
  if (name[0] == '/') return opens(name) ? 1 : 0;
  if (name[0] == '\0') return 0;

  char *list = TokenizePath();
  if (!list) return 0;
  char *end = list + std::strlen(list);
  for (char *c = list; c < end; ++c)
    if (*c == ':') *c = '\0';

  size_t nameLength = std::strlen(name);
  int32_t found = 0;
  for (char *element = list; element < end && !found; element = NextPathToken(element)) {
    if (element[0] != '/') continue;  // empty, "." or relative
    size_t length = std::strlen(element) + 1 + nameLength;
    if (length + 1 > static_cast<size_t>(size)) continue;  // would not fit the buffer
    char *candidate = static_cast<char *>(std::malloc(length + 1));
    if (!candidate) continue;
    std::snprintf(candidate, length + 1, "%s/%s", element, name);
    if (opens(candidate)) {
      std::memcpy(name, candidate, length + 1);
      found = 1;
    }
    std::free(candidate);
  }
  FreePathMem(list);
  return found;
}
