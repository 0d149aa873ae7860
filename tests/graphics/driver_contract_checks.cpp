// Compiled, not run, by the graphics.driver_contract_* tests: as it stands it
// must compile; with one of the macros below defined it must not, because the
// public header's checks refuse the mistake.
#include <ibgp4/graphics.h>

namespace {

int16_t beginPicture(void *, const char *) { return 0; }
int16_t endPicture(void *) { return 0; }
int16_t ignored(void *) { return 0; }

struct GoodState {
  LoadedLibraryRecord *library;
  int other;
};
GDSF_CHECK_DRIVER_STATE(GoodState)

#ifdef LIBRARY_NOT_FIRST
struct BadState {
  int other;
  LoadedLibraryRecord *library;
};
GDSF_CHECK_DRIVER_STATE(BadState)
#endif

#ifdef LIBRARY_OF_ANOTHER_TYPE
struct BadState {
  void *library;
};
GDSF_CHECK_DRIVER_STATE(BadState)
#endif

}  // namespace

void fill(DriverOp *table) {
  GdsfFillSlots(table, GDSF_SLOT_COUNT, ignored);
  GdsfSetSlot<GDSF_SLOT_BEGIN_PIC>(table, beginPicture);
  GdsfSetSlot<GDSF_SLOT_END_PIC>(table, endPicture);
#ifdef WRONG_SLOT_TYPE
  GdsfSetSlot<GDSF_SLOT_BEGIN_PIC>(table, endPicture);
#endif
}
