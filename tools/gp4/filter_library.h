// The filter, reached as any host reaches it: loaded at run time, its
// entries found through the table that fltLoadPointers hands out; and the
// reference driver, kept loaded for the whole run.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <ibgp4/ibgp4.h>

namespace gp4tool {

using ImportFileFn = int32_t (*)(int32_t, const char *, const char *, const char *, InterpretStructure *);
using CreateSetupFn = void *(*)(void);
using DestroySetupFn = int32_t (*)(void *);
using EscapeSetupFn = int32_t (*)(void *, int32_t, int32_t, void *, intptr_t, intptr_t);
using GetFileInfoFn = int32_t (*)(const char *, FileInfoRecord *, intptr_t, OrxStreamProc);
using VersionFn = uint32_t (*)(void);

struct Filter {
  void *handle = nullptr;
  LoadedLibraryRecord record{};
  ImportFileFn importFile = nullptr;
  CreateSetupFn createSetup = nullptr;
  DestroySetupFn destroySetup = nullptr;
  EscapeSetupFn escapeSetup = nullptr;
  GetFileInfoFn getFileInfo = nullptr;
  VersionFn version = nullptr;
  // Movable memory, for a source held in memory (exported symbols).
  void *(*globalAlloc)(uint32_t, uint32_t) = nullptr;
  void *(*globalLock)(void *) = nullptr;
  int32_t (*globalUnlock)(void *) = nullptr;
  int32_t (*globalFree)(void *) = nullptr;
  // The header's reading and checks, on a stream of the filter's own
  // (exported symbols), for the tool to judge a header as an import does.
  void *(*orxOpen)(const char *, OrxSource *, int32_t) = nullptr;
  int32_t (*orxClose)(void *) = nullptr;
  int32_t (*readHeader)(void *, CalsHeader *) = nullptr;
  int32_t (*checkHeader)(const CalsHeader *) = nullptr;
  const uint16_t *fieldNameSizes = nullptr;  // where each record's value starts

  void *entry(const char *name) const {
    for (int16_t row = 0; row < record.entryCount; ++row)
      if (record.table[row].name && std::strcmp(record.table[row].name, name) == 0)
        return record.table[row].address;
    return nullptr;
  }
};

// Loads ibgp4.flt ($GP4_FILTER, else beside the tool or in the installed
// library folder); false with the reason in `why`.
bool loadFilter(Filter &filter, std::string &why);

// Puts the tool's folders first on the filter's library search path, and
// keeps the driver loaded for the whole run so that a batch does not load and
// unload it once per file. Null, with the reason in `why`, when the driver
// cannot be loaded: every import would fail.
void *prepareDriver(std::string &why);

}  // namespace gp4tool
