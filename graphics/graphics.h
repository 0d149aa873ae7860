// Chief header of the graphics output: the driver record, its slots and one
// typed call per slot, so that no caller casts a table entry itself.
#pragma once

#include <ibgp4/graphics.h>

namespace gdsf {

// The operation in `Slot` of the driver's table as its slot's own type, or
// null when there is no driver, no table or no operation in that slot.
template <int Slot>
inline typename GdsfSlotType<Slot>::type slotOp(const GraphicsDriver *driver) {
  if (driver == nullptr || driver->operations == nullptr) return nullptr;
  return reinterpret_cast<typename GdsfSlotType<Slot>::type>(driver->operations[Slot]);
}

// Calls one slot with the driver's instance first. A slot the driver left
// empty is skipped and yields 0. The arguments are checked against the
// slot's type.
template <int Slot, typename... Args>
inline int16_t callSlot(const GraphicsDriver *driver, Args... args) {
  const auto op = slotOp<Slot>(driver);
  return op != nullptr ? op(driver->instance, args...) : int16_t(0);
}

inline int16_t beginPic(const GraphicsDriver *driver, const char *name) {
  return callSlot<GDSF_SLOT_BEGIN_PIC>(driver, name);
}
inline int16_t beginPicBody(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_BEGIN_PIC_BODY>(driver);
}
inline int16_t endPic(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_END_PIC>(driver);
}
inline int16_t vdcType(const GraphicsDriver *driver, int32_t type) {
  return callSlot<GDSF_SLOT_VDC_TYPE>(driver, type);
}
inline int16_t scalingMode(const GraphicsDriver *driver, int16_t code, const double *factor) {
  return callSlot<GDSF_SLOT_SCALING_MODE>(driver, code, factor);
}
inline int16_t vdcExtent(const GraphicsDriver *driver, const CoordCell rect[4]) {
  return callSlot<GDSF_SLOT_VDC_EXTENT>(driver, rect);
}
inline int16_t backgroundColor(const GraphicsDriver *driver, const SmallCell colour[3]) {
  return callSlot<GDSF_SLOT_BACKGROUND_COLOR>(driver, colour);
}
inline int16_t cellArray(const GraphicsDriver *driver, const CoordCell points[6],
                         const SmallCell dims[2], const SmallCell *precision, int32_t mode,
                         const uint8_t *rows) {
  return callSlot<GDSF_SLOT_CELL_ARRAY>(driver, points, dims, precision, mode, rows);
}
inline int16_t beginCellArray(const GraphicsDriver *driver, const CoordCell points[6],
                              const SmallCell dims[2], const SmallCell *precision, int32_t word4,
                              int32_t word5, const SmallCell *cell6, int32_t word7) {
  return callSlot<GDSF_SLOT_BEGIN_CELL_ARRAY>(driver, points, dims, precision,
                  word4, word5, cell6, word7);
}
inline int16_t endCellArray(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_END_CELL_ARRAY>(driver);
}
inline int16_t colorTable(const GraphicsDriver *driver, const SmallCell *start, int16_t count,
                          const SmallCell *colours) {
  return callSlot<GDSF_SLOT_COLOR_TABLE>(driver, start, count, colours);
}
inline int16_t errorInquiry(const GraphicsDriver *driver, const int32_t *wanted,
                            int32_t *delivered, int16_t record[2]) {
  return callSlot<GDSF_SLOT_ERROR_INQUIRY>(driver, wanted, delivered, record);
}
inline int16_t escape(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_ESCAPE>(driver);
}
inline int16_t openDevice(const GraphicsDriver *driver, const char *name1, const char *name2,
                          int32_t zero, intptr_t deviceParameter, StatusRecord *status) {
  return callSlot<GDSF_SLOT_OPEN_DEVICE>(driver, name1, name2, zero, deviceParameter,
                  status);
}
inline int16_t activateDevice(const GraphicsDriver *driver, const char *name1) {
  return callSlot<GDSF_SLOT_ACTIVATE_DEVICE>(driver, name1);
}
inline int16_t deactivateDevice(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_DEACTIVATE_DEVICE>(driver);
}
inline int16_t closeDevice(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_CLOSE_DEVICE>(driver);
}
inline int16_t closeGdsf(const GraphicsDriver *driver) {
  return callSlot<GDSF_SLOT_CLOSE_GDSF>(driver);
}
inline int16_t viewport(const GraphicsDriver *driver, const CoordCell rect[4]) {
  return callSlot<GDSF_SLOT_VIEWPORT>(driver, rect);
}
inline int16_t hostStrings(const GraphicsDriver *driver, const char *string1,
                           const char *string2, const char *string3) {
  return callSlot<GDSF_SLOT_HOST_STRINGS>(driver, string1, string2, string3);
}

// Lets go of a library that asked to stay loaded (UnLoadGDSF answered
// non-zero): the library stays in the process for good, while this load's
// reference and its record are released, so that nothing grows with each
// load. Defined with the loader.
void releaseKeepingLoaded(LoadedLibraryRecord *library);

}  // namespace gdsf
