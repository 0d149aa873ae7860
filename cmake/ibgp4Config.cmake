# find_package(ibgp4) gives the imported target ibgp4::ibgp4: the filter
# library ibgp4.flt with its C headers (#include <ibgp4/ibgp4.h>).
include("${CMAKE_CURRENT_LIST_DIR}/ibgp4Targets.cmake")
