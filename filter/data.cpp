// The filter's exported data and its version.
#include "filter.h"

extern "C" {

// Filled by the library loader with the path this library was loaded from.
char import_szDLLName[FILTER_DLL_NAME_SIZE] = {};
const char *szIM_Filter = "ibgp4";
uint16_t IM_FilterVersion = 1;
int32_t FileType = 1;
int32_t nTitle = 5114;  // string resource "GP4 Import"
intptr_t hInst = 0;
intptr_t hDLLModule = 0;
intptr_t hAppAnchorBlock = 0;
intptr_t lpCommon = 0;
const int32_t _lib_version = 1;

// The high 16 bits are the interface level that CreateSetup requires.
uint32_t xORXGetFilterVersion(void) { return FILTER_VERSION; }

}  // extern "C"
