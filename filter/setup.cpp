// The setup block entries: creating a block with its defaults, destroying it,
// the (empty) settings dialog, the escape codes that set its options, and the
// string resources.
#include "filter.h"

#include <cstdio>
#include <cstring>

extern "C" {

const StringResource gStringTable[FILTER_STRING_COUNT] = {
    {0, "~Defaults"},        {1, "~Mode"},   {2, "~Header"},  {3, "~Default Mode"},
    {4, "Driver"},           {5, "ColorTableSource"},         {6, "DefaultFileSpec"},
    {7, "Font"},             {8, "Color"},   {9, "FILE"},     {10, "PROFILE"},
    {5114, "GP4 Import"},    {0xFFFF, "Not Defined"},
};

int32_t LoadString(intptr_t, int32_t number, char *destination, int32_t size) {
  const int16_t wanted = static_cast<int16_t>(static_cast<uint32_t>(number) & 0xFFFFu);
  const StringResource *found = nullptr;
  for (const StringResource &row : gStringTable) {
    if (static_cast<int16_t>(row.number) == wanted) {
      found = &row;
      break;
    }
  }
  const StringResource &row = found ? *found : gStringTable[FILTER_STRING_COUNT - 1];
  const size_t length = std::strlen(row.text);
  // The text and its terminator when they fit; otherwise exactly size bytes.
  if (destination && size > 0) {
    const size_t room = static_cast<size_t>(size);
    std::memcpy(destination, row.text, length + 1 <= room ? length + 1 : room);
  }
  return found ? static_cast<int16_t>(length) : 0;
}

int32_t SetOptions(void) { return 1; }

int32_t GetOptionsSize(void) { return FILTER_OPTIONS_SIZE; }

int32_t xUseDefaultSettings(FilterSetup *setup) {
  setup->defaultsFlag = 0;
  std::snprintf(setup->filterName, sizeof setup->filterName, "%s.0", szIM_Filter);
  LoadString(hInst, 9, setup->sourceType, FILTER_STRING_SIZE);
  setup->importWord = 0;
  setup->defaultsWord = 0;
  return SetOptions();
}

void *xCreateSetup(void) {
  if ((xORXGetFilterVersion() >> 16) != 0x0700u) return nullptr;
  void *handle = GlobalAlloc(GMEM_ORX, FILTER_SETUP_SIZE + GetOptionsSize());
  if (!handle) return nullptr;
  FilterSetup *setup = static_cast<FilterSetup *>(GlobalLock(handle));
  setup->magic = FILTER_SETUP_MAGIC;
  setup->createFlag = 0;
  xUseDefaultSettings(setup);
  GlobalUnlock(handle);
  return handle;
}

int32_t xDestroySetup(void *handle) {
  if (!GlobalLock(handle)) return FILTER_ERR_SETUP;
  GlobalUnlock(handle);
  GlobalFree(handle);
  return FILTER_OK;
}

int32_t xEditSetup(void *, void *, void *, void *) { return 0; }

int32_t EscapeSetup(void *, int32_t, int32_t, void *, intptr_t, intptr_t) { return 0; }

int32_t xEscapeSetup(void *handle, int32_t code, int32_t size, void *data, intptr_t word5,
                     intptr_t word6) {
  if (!handle) return 0;
  int32_t result = 0;
  FilterSetup *setup = static_cast<FilterSetup *>(GlobalLock(handle));
  // A block that this filter did not make keeps its options elsewhere: work on
  // a local copy fetched from, and handed back to, the generic handler.
  const bool own = setup && setup->magic == FILTER_SETUP_MAGIC;
  FilterOptions local = {};
  FilterOptions *options = own ? &setup->options : &local;
  if (!own) EscapeSetup(handle, FILTER_ESCAPE_GET_OPTIONS, FILTER_OPTIONS_SIZE, nullptr,
                        reinterpret_cast<intptr_t>(&local), 0);
  switch (code) {
    case FILTER_ESCAPE_IO_PROC:
      if (size == 4) options->ioProc = reinterpret_cast<OrxStreamProc>(data);
      break;
    case FILTER_ESCAPE_OPTION_VALUE:
      if (size == 4 && data) std::memcpy(&options->optionValue, data, sizeof(int32_t));
      break;
    default:
      result = EscapeSetup(handle, code, size, data, word5, word6);
      break;
  }
  if (!own) EscapeSetup(handle, FILTER_ESCAPE_PUT_OPTIONS, FILTER_OPTIONS_SIZE, &local, 0, 0);
  GlobalUnlock(handle);
  return result;
}

}  // extern "C"
