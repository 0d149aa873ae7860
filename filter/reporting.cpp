// Reporting to the host: the status funnel, messages, questions, error
// reports and the escape poll. Nothing here prints; a host without a status
// procedure hears nothing.
#include "filter.h"

namespace flt {

// Every code the filter reports to the host or returns, and the codes of the
// host's own message set that carry a level, with the level err_hand gives
// each. A code not listed has level 0.
const ReportedCode kReportedCodes[] = {
    {FILTER_ERR_OPEN, 0, "the source did not open"},
    {FILTER_ERR_DATA, 0, "the coded image data is damaged or cut short"},
    {FILTER_ERR_RESOURCE, 0, "no memory, or no graphics driver could be loaded"},
    {FILTER_ERR_ESCAPE, 0, "the user stopped the operation (returned, never reported)"},
    {FILTER_ERR_HEADER, 0, "the CALS header is not usable"},
    {FILTER_ERR_SETUP, 0, "the setup handle does not lock to a block"},
    {FILTER_ERR_NO_STRIP, 0, "no usable image strip: no header, no memory (reported as 27), or too small"},
    {FILTER_ERR_DRIVER_DEVICE_DETAIL, 1, "the driver's device failed (detail 269)"},
    {FILTER_ERR_DRIVER_21_TO_26, 0, "the driver reported a code from 21 to 26"},
    {FILTER_ERR_DRIVER_161_TO_166, 0, "the driver reported a code from 161 to 166"},
    {FILTER_ERR_DRIVER_DEVICE, 0, "the driver's device failed"},
    {FILTER_ERR_DRIVER_CREATE, 0, "the driver cannot create its output"},
    {FILTER_ERR_DRIVER_WRITE, 0, "the driver failed to write its output"},
    {FILTER_ERR_DRIVER_301, 0, "the driver reported code 301"},
    {FILTER_ERR_DRIVER_168, 0, "the driver reported code 168"},
    {FILTER_ERR_DRIVER, 0, "the driver reported another failure"},
    {FILTER_ERR_DRIVER_REQUEST, 0, "the driver cannot carry out a request"},
    {FILTER_INFO_BAD_ITEM, 0, "file information: no such item in the record (returned only)"},
    {FILTER_INFO_BAD_VALUE, 0, "file information: a value out of range (returned only)"},
    {FILTER_INFO_BAD_SIZE, 0, "file information: a bad record size (returned only)"},
    {56, 1, "a message of the host's"},
    {60, 1, "a message of the host's"},
    {4867, 1, "a message of the host's"},
    {57, 2, "a message of the host's"},
    {59, 2, "a message of the host's"},
    {527, 2, "a message of the host's"},
    {775, 2, "a message of the host's"},
    {784, 2, "a message of the host's"},
};

const ReportedCode *ReportedCodeOf(int32_t code) {
  for (const ReportedCode &row : kReportedCodes)
    if (row.code == code) return &row;
  return nullptr;
}

}  // namespace flt

namespace {

int32_t LevelOf(int32_t code) {
  const flt::ReportedCode *row = flt::ReportedCodeOf(code);
  return row ? row->level : 0;
}

int32_t Report(FilterSetup *setup, int32_t code, int32_t kind, intptr_t w1, intptr_t w2,
               intptr_t w3, intptr_t w4, intptr_t w5, intptr_t w6, intptr_t w7, intptr_t w8,
               intptr_t w9, intptr_t w10) {
  // The array lives only for this call, so a status procedure must not keep the pointer.
  intptr_t list[STATUS_ARGUMENT_WORDS] = {w1, w2, w3, w4, w5, w6, w7, w8, w9, w10};
  return err_hand(setup, code, kind, list);
}

}  // namespace

extern "C" {

int32_t CallGetSet_Status(StatusProc proc, intptr_t statusData, int32_t kind, int32_t code,
                          int32_t value1, int32_t value2, int32_t level, intptr_t *arguments) {
  if (!proc) return 0;
  int32_t answer = proc(statusData, kind, code, value1, value2, level, arguments);
  // The second answer replaces the first: a poll answered 1 and then a question answered 0 makes
  // esc_chk return 0.
  if (answer != 0 && kind == STATUS_KIND_POLL && code == 0) {
    // A poll answered with a stop request: the host confirms the escape.
    intptr_t zeros[STATUS_ARGUMENT_WORDS] = {};
    // esc_chk polls with null arguments, so the question gets a zeroed list of its own.
    answer = proc(statusData, STATUS_KIND_QUESTION, FILTER_ERR_ESCAPE, 0, 0, 0, zeros);
  }
  return answer;
}

int32_t err_hand(FilterSetup *setup, int32_t code, int32_t kind, intptr_t *arguments) {
  const StatusRecord *status = setup ? setup->statusRecord : nullptr;
  if (!status || !status->statusProc) return FILTER_OK;
  int32_t answer = CallGetSet_Status(status->statusProc, status->statusData, kind, code, 0, 0,
                                     LevelOf(code), arguments);
  return answer != 0 ? FILTER_ERR_ESCAPE : FILTER_OK;
}

void message(FilterSetup *setup, int32_t code, intptr_t w1, intptr_t w2, intptr_t w3, intptr_t w4,
             intptr_t w5, intptr_t w6, intptr_t w7, intptr_t w8, intptr_t w9, intptr_t w10) {
  Report(setup, code, STATUS_KIND_MESSAGE, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10);
}

int32_t ask_yesno(FilterSetup *setup, int32_t code, intptr_t w1, intptr_t w2, intptr_t w3,
                  intptr_t w4, intptr_t w5, intptr_t w6, intptr_t w7, intptr_t w8, intptr_t w9,
                  intptr_t w10) {
  return Report(setup, code, STATUS_KIND_QUESTION, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10);
}

int32_t orxgen_error(FilterSetup *setup, int32_t code, intptr_t w1, intptr_t w2, intptr_t w3,
                     intptr_t w4, intptr_t w5, intptr_t w6, intptr_t w7, intptr_t w8, intptr_t w9,
                     intptr_t w10) {
  return Report(setup, code, STATUS_KIND_ERROR, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10);
}

int32_t esc_chk(FilterSetup *setup) {
  const StatusRecord *status = setup ? setup->statusRecord : nullptr;
  if (!status || !status->statusProc) return FILTER_OK;
  int32_t answer = CallGetSet_Status(status->statusProc, status->statusData, STATUS_KIND_POLL, 0,
                                     setup->percentDone, 0, 0, nullptr);
  if (answer == 0) return FILTER_OK;
  setup->errorCode = 0;
  return FILTER_ERR_ESCAPE;
}

void set_err(FilterSetup *setup, int32_t code) {
  if (setup) setup->errorCode = code;
}

}  // extern "C"
