// The entry table handed out by fltLoadPointers, and the import entry.
#include "filter.h"

#include <ibgp4/gp4.h>

namespace {

FilterEntry gEntryTable[FILTER_ENTRY_COUNT] = {
    {"ImportFile", 1001, 0, reinterpret_cast<void *>(&ImportFile)},
    {"CreateSetup", 1002, 0, reinterpret_cast<void *>(&xCreateSetup)},
    {"DestroySetup", 1003, 0, reinterpret_cast<void *>(&xDestroySetup)},
    {"EditSetup", 1004, 0, reinterpret_cast<void *>(&xEditSetup)},
    {"EscapeSetup", 1005, 0, reinterpret_cast<void *>(&xEscapeSetup)},
    {"ORXGetFilterVersion", 1006, 0, reinterpret_cast<void *>(&xORXGetFilterVersion)},
    {"GetFileInfo", 1007, 0, reinterpret_cast<void *>(&GetFileInfo)},
    {"szDLLName", 1008, 0, static_cast<void *>(import_szDLLName)},  // data, not a function
    {nullptr, 0, 0, nullptr},
};

}  // namespace

extern "C" {

void fltLoadPointers(LoadedLibraryRecord *record) {
  if (!record) return;
  record->table = gEntryTable;
  record->entryCount = FILTER_ENTRY_COUNT;
}

void SetInterpretStructure(FilterSetup *setup, InterpretStructure *interpret) {
  setup->driver = nullptr;
  setup->percentDone = 0;
  setup->hostProgress = 0;
  setup->statusRecord = interpret->statusRecord;
  setup->deviceParameter = interpret->deviceParameter;
  setup->interpretStructure = interpret;
  // A null string keeps the copy of an earlier import; one that does not fit
  // leaves the field empty (ImportFile then refuses the import).
  if (interpret->string1) flt::CopyField(setup->hostString1, interpret->string1);
  if (interpret->string2) flt::CopyField(setup->hostString2, interpret->string2);
  if (interpret->string3) flt::CopyField(setup->hostString3, interpret->string3);
}

int32_t ImportFile(int32_t, const char *string2, const char *string1, const char *name,
                   InterpretStructure *interpret) {
  void *handle = interpret ? interpret->setupHandle : nullptr;
  FilterSetup *setup = static_cast<FilterSetup *>(GlobalLock(handle));
  if (!setup) return FILTER_ERR_SETUP;
  SetInterpretStructure(setup, interpret);
  setup->progressBase = 0;
  setup->progressSpan = 100;
  bool fits = flt::CopyField(setup->deviceString2, string2);
  fits = flt::CopyField(setup->deviceString1, string1) && fits;
  fits = flt::CopyField(setup->sourceName, name) && fits;
  setup->importWord = 0;
  fits = fits && flt::FitsField(interpret->string1, FILTER_STRING_SIZE) &&
         flt::FitsField(interpret->string2, FILTER_STRING_SIZE) &&
         flt::FitsField(interpret->string3, FILTER_STRING_SIZE);
  int32_t result;
  if (fits) {
    result = ibgp4(setup);
  } else {
    // A name cut to fit would name another file or device: refuse the import.
    orxgen_error(setup, FILTER_ERR_OPEN);
    result = FILTER_ERR_OPEN;
  }
  GlobalUnlock(handle);
  return result;
}

}  // extern "C"
