// Reporting to the host: the status funnel, messages, questions, error
// reports and the escape poll. Nothing here prints; a host without a status
// procedure hears nothing.
#include "filter/filter.h"

namespace {

// Carries the filter's reports to the host through one status procedure. message, ask_yesno and
// orxgen_error differ in the kind they hand to Report, which packs ten words for err_hand; that
// finds the procedure through the setup block's statusRecord, adds a level from LevelOf and goes
// through CallGetSet_Status. esc_chk skips err_hand and polls with percentDone. Without a setup,
// record or procedure the answer is 0, which reads as "carry on".
int32_t LevelOf(int32_t code) {
  switch (code) {
    case 9:
    case 56:
    case 60:
    case 4867:
      return 1;
    case 57:
    case 59:
    case 527:
    case 775:
    case 784:
      return 2;
    default:
      return 0;
  }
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
  if (!status || !status->statusProc) return 0;
  int32_t answer = CallGetSet_Status(status->statusProc, status->statusData, kind, code, 0, 0,
                                     LevelOf(code), arguments);
  // The host's own value is lost here: ask_yesno callers see either 0 or FILTER_ERR_ESCAPE.
  return answer != 0 ? FILTER_ERR_ESCAPE : 0;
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
  if (!status || !status->statusProc) return 0;
  int32_t answer = CallGetSet_Status(status->statusProc, status->statusData, STATUS_KIND_POLL, 0,
                                     setup->percentDone, 0, 0, nullptr);
  if (answer == 0) return 0;
  // A confirmed escape wipes any code stored by set_err, leaving the return value as the only sign
  // of the stop.
  setup->errorCode = 0;
  return FILTER_ERR_ESCAPE;
}

void set_err(FilterSetup *setup, int32_t code) {
  if (setup) setup->errorCode = code;
}

}  // extern "C"
