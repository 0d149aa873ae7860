// Driving the graphics device through one picture, and the translation of the
// driver's errors into the filter's result codes.
#include <cstring>

#include <ibgp4/platform.h>

#include "graphics.h"

namespace {

// Setup must not be null, but its driver may be: the gdsf calls then do nothing and yield 0.
const GraphicsDriver *driverOf(const FilterSetup *setup) { return setup->driver; }

// The host's status procedure and data, or none.
StatusProc statusProcOf(const FilterSetup *setup) {
  return setup->statusRecord ? setup->statusRecord->statusProc : nullptr;
}
intptr_t statusDataOf(const FilterSetup *setup) {
  return setup->statusRecord ? setup->statusRecord->statusData : 0;
}

int32_t report(FilterSetup *setup, int32_t code) {
  if (code != FILTER_OK) orxgen_error(setup, code);
  return code;
}

// Asks the driver for an error after a call whose own result was dropped, and returns it
// translated, not yet reported.
int32_t fetchError(FilterSetup *setup) {
  int16_t record[2] = {0, 0};
  return cgierror(setup, record);
}

}  // namespace

extern "C" int32_t maperror(int32_t code, int32_t detail) {
  const uint32_t c = static_cast<uint32_t>(code);  // a negative code lands above 901
  if (c == GDSF_ERR_NONE || c == GDSF_ERR_NO_ERROR) return FILTER_OK;
  if (c == GDSF_ERR_REQUEST) return FILTER_ERR_DRIVER_REQUEST;
  if (c >= GDSF_ERR_21_FIRST && c <= GDSF_ERR_21_LAST) return FILTER_ERR_DRIVER_21_TO_26;
  if (c >= GDSF_ERR_161_FIRST && c <= GDSF_ERR_161_LAST) return FILTER_ERR_DRIVER_161_TO_166;
  if (c == GDSF_ERR_168) return FILTER_ERR_DRIVER_168;
  if (c == GDSF_ERR_NO_MEMORY) return FILTER_ERR_RESOURCE;
  if (c == GDSF_ERR_301) return FILTER_ERR_DRIVER_301;
  if (c == GDSF_ERR_DEVICE)
    return detail == GDSF_DETAIL_269 ? FILTER_ERR_DRIVER_DEVICE_DETAIL : FILTER_ERR_DRIVER_DEVICE;
  if (c == GDSF_ERR_CREATE) return FILTER_ERR_DRIVER_CREATE;
  if (c == GDSF_ERR_WRITE || c == GDSF_ERR_WRITE_2) return FILTER_ERR_DRIVER_WRITE;
  if (c == GDSF_ERR_ESCAPE) return FILTER_ERR_ESCAPE;
  return FILTER_ERR_DRIVER;
}

extern "C" int32_t cgierror(FilterSetup *setup, int16_t record[2]) {
  int16_t local[2] = {0, 0};
  if (!record) record = local;
  const int32_t wanted = 1;
  int32_t delivered = 0;
  gdsf::errorInquiry(driverOf(setup), &wanted, &delivered, record);
  if (delivered == 0) return FILTER_OK;
  return maperror(record[0], record[1]);
}

extern "C" int32_t OpenDevice(FilterSetup *setup) {
  CallGetSet_Status(statusProcOf(setup), statusDataOf(setup), STATUS_KIND_POLL, STATUS_CODE_DEVICE_OPEN,
                    setup->progressBase, setup->progressSpan, 0, nullptr);
  const GraphicsDriver *driver = driverOf(setup);
  int32_t code = 0;
  const int16_t opened = gdsf::openDevice(driver, setup->deviceString1, setup->deviceString2, 0,
                                          setup->deviceParameter, setup->statusRecord);
  if (opened != GDSF_ERR_NONE) {
    code = maperror(opened, 0);
  } else {
    // The device is open from here on: a failure after this point closes it
    // again, since the caller goes on as if it had never opened.
    code = fetchError(setup);
    if (code == FILTER_OK) {
      gdsf::activateDevice(driver, setup->deviceString1);
      code = fetchError(setup);
    }
    if (code != FILTER_OK) gdsf::closeDevice(driver);
  }
  return report(setup, code);
}

// The slot's return value is ignored; success or failure comes from the error inquiry that
// follows.
extern "C" int32_t BeginPic(FilterSetup *setup, const char *name) {
  gdsf::beginPic(driverOf(setup), name);
  return report(setup, fetchError(setup));
}

extern "C" int32_t BeginPicBody(FilterSetup *setup) {
  gdsf::beginPicBody(driverOf(setup));
  return report(setup, fetchError(setup));
}

extern "C" int32_t EndPic(FilterSetup *setup) {
  gdsf::endPic(driverOf(setup));
  return FILTER_OK;
}

// A failed second step replaces the first step's code; a second step whose
// result translates to "no error" (driver code 76) keeps it.
extern "C" int32_t CloseDevice(FilterSetup *setup) {
  const GraphicsDriver *driver = driverOf(setup);
  gdsf::deactivateDevice(driver);
  int32_t code = fetchError(setup);
  if (code != FILTER_OK && code != FILTER_ERR_ESCAPE) orxgen_error(setup, code);
  const int16_t closed = gdsf::closeDevice(driver);
  if (closed != GDSF_ERR_NONE) {
    const int32_t second = maperror(closed, 2);
    if (second != FILTER_OK) code = report(setup, second);
  }
  return code;
}

extern "C" void SetViewport(FilterSetup *setup, int32_t mode, const CoordCell rect[4], int16_t code) {
  CoordCell copy[4];
  // Clears the whole cells, so bytes outside the one member set below reach the driver as zero.
  std::memset(copy, 0, sizeof copy);
  for (int i = 0; i < 4; ++i) {
    if (mode == 0) copy[i].integer = rect[i].integer;
    else copy[i].real = rect[i].real;
  }
  const GraphicsDriver *driver = driverOf(setup);
  // Code 1 leaves the scaling mode untouched. DrawImage passes 2, which sends mode 2 with a factor
  // of 1.0 before the viewport.
  if (code != 1) {
    const double one = 1.0;
    gdsf::scalingMode(driver, code, &one);
  }
  gdsf::viewport(driver, copy);
}

extern "C" int32_t SetColorTable(FilterSetup *setup, int16_t start, int32_t count, const uint8_t *colours) {
  if (count < 0) count = 0;
  // A count whose records do not fit in a 32-bit allocation size cannot be had.
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(count)} * 3 * sizeof(SmallCell);
  auto *records = bytes <= UINT32_MAX ? static_cast<SmallCell *>(memalloc(static_cast<uint32_t>(bytes))) : nullptr;
  if (!records) return report(setup, FILTER_ERR_RESOURCE);
  for (int32_t i = 0; i < 3 * count; ++i) records[i].byte = colours[i];
  SmallCell first;
  std::memset(&first, 0, sizeof first);
  first.integer = start;
  gdsf::colorTable(driverOf(setup), &first, static_cast<int16_t>(count), records);
  void *block = records;
  if_free(&block);
  return FILTER_OK;
}

extern "C" int32_t SetBackgroundColor(FilterSetup *setup, const uint8_t colour[3]) {
  SmallCell record[3];
  std::memset(record, 0, sizeof record);
  for (int i = 0; i < 3; ++i) record[i].byte = colour[i];
  gdsf::backgroundColor(driverOf(setup), record);
  return FILTER_OK;
}

extern "C" int32_t chk_esc(FilterSetup *setup) {
  if (esc_chk(setup) == FILTER_ERR_ESCAPE) return FILTER_ERR_ESCAPE;
  const int32_t code = fetchError(setup);
  if (code != FILTER_OK) gdsf::escape(driverOf(setup));
  return code;
}
