// Reporting to the host: the status funnel, the escape confirmation, levels
// and kinds of reports, and a host without a status procedure.
#include <gtest/gtest.h>

#include <vector>

#include "support/fake_host.h"

namespace {

using ibgp4_test::FakeHost;
using ibgp4_test::StatusCall;

// Each test drives the reporting functions against a fake host that records every status call and
// replies with scripted answers. A report travels from the setup block through its statusRecord to
// the host's procedure, and the answer comes back as 0 to go on or 61 for an escape. A poll is the
// exception: a non-zero answer to it leads to a second call that asks for confirmation.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = xCreateSetup();
    ASSERT_NE(handle, nullptr);
    setup = static_cast<FilterSetup *>(GlobalLock(handle));
    // The block only points at the fixture's record. TearDown runs before the members are
    // destroyed, so the record outlives the block.
    setup->statusRecord = &host.status;
  }
  void TearDown() override { xDestroySetup(handle); }

  FakeHost host;
  void *handle = nullptr;
  FilterSetup *setup = nullptr;
};

// A call that carried no argument array fails too, so "all words zero" is kept apart from "no
// words sent".
bool AllZero(const StatusCall &call) {
  for (intptr_t word : call.arguments)
    if (word != 0) return false;
  return call.hasArguments;
}

TEST_F(Reporting, ConfirmedEscapeStopsAndClearsTheError) {
  setup->percentDone = 42;
  setup->errorCode = 21;
  // The answers are used in order: the first 1 answers the poll, the second confirms the escape.
  host.Answer({1, 1});
  EXPECT_EQ(esc_chk(setup), 61);
  EXPECT_EQ(setup->errorCode, 0);
  ASSERT_EQ(host.calls.size(), 2u);
  const StatusCall &poll = host.calls[0];
  EXPECT_EQ(poll.statusData, host.status.statusData);
  EXPECT_EQ(poll.kind, 0);
  EXPECT_EQ(poll.code, 0);
  // The poll also carries the progress: value1 is the block's percentDone.
  EXPECT_EQ(poll.value1, 42);
  EXPECT_EQ(poll.value2, 0);
  EXPECT_EQ(poll.level, 0);
  EXPECT_FALSE(poll.hasArguments);
  const StatusCall &confirm = host.calls[1];
  EXPECT_EQ(confirm.statusData, host.status.statusData);
  EXPECT_EQ(confirm.kind, 2);
  EXPECT_EQ(confirm.code, 61);
  EXPECT_EQ(confirm.value1, 0);
  EXPECT_EQ(confirm.value2, 0);
  EXPECT_EQ(confirm.level, 0);
  EXPECT_TRUE(AllZero(confirm));
}

TEST_F(Reporting, DeclinedOrAbsentEscapeGoesOn) {
  setup->errorCode = 21;
  // The host answers the poll with 1 but declines the confirmation with 0, so the stored error 21
  // must survive. Only a confirmed escape clears it.
  host.Answer({1, 0});
  EXPECT_EQ(esc_chk(setup), 0);
  EXPECT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(setup->errorCode, 21);

  host.calls.clear();
  host.Answer({0});
  EXPECT_EQ(esc_chk(setup), 0);
  EXPECT_EQ(host.calls.size(), 1u) << "a poll answered 0 asks nothing more";
}

TEST_F(Reporting, ReportsCarryKindCodeAndLevel) {
  struct Case {
    int kind;  // 1 message, 2 question, 3 error
    int32_t code;
    int32_t level;
  };
  // The callers below pass no level, so it has to follow from the report itself. Neighbouring
  // codes differ: 58 gives 0, 59 gives 2, 60 gives 1 and 61 gives 0.
  const Case cases[] = {
      {3, 27, 0}, {3, 9, 1},     {2, 57, 2},   {1, 56, 1},  {3, 60, 1},  {3, 4867, 1},
      {3, 59, 2}, {1, 527, 2},   {3, 775, 2},  {2, 784, 2}, {3, -23, 0}, {3, 7, 0},
      {3, 61, 0}, {1, 17921, 0}, {3, 4866, 0}, {3, 58, 0},
  };
  for (const Case &c : cases) {
    host.calls.clear();
    if (c.kind == 1) message(setup, c.code, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    if (c.kind == 2) ask_yesno(setup, c.code, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    if (c.kind == 3) orxgen_error(setup, c.code, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
    // This has to be fatal, because the next line indexes the first call.
    ASSERT_EQ(host.calls.size(), 1u) << c.code;
    const StatusCall &call = host.calls[0];
    EXPECT_EQ(call.statusData, host.status.statusData);
    EXPECT_EQ(call.kind, c.kind) << c.code;
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.value1, 0);
    EXPECT_EQ(call.value2, 0);
    EXPECT_EQ(call.level, c.level) << c.code;
    ASSERT_TRUE(call.hasArguments);
    // Every word has its own value, so a swapped or dropped argument shows: word 3 must be 14.
    for (int i = 0; i < STATUS_ARGUMENT_WORDS; i++) EXPECT_EQ(call.arguments[i], 11 + i);
  }
}

TEST_F(Reporting, MissingWordsAreZero) {
  orxgen_error(setup, 27, 5);
  ask_yesno(setup, 57);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[0].arguments[0], 5);
  for (int i = 1; i < STATUS_ARGUMENT_WORDS; i++) EXPECT_EQ(host.calls[0].arguments[i], 0);
  EXPECT_TRUE(AllZero(host.calls[1]));
}

TEST_F(Reporting, NonZeroAnswerIsAnEscapeWithoutConfirmation) {
  // The answer 5 must come back as 61, which shows that these functions turn any non-zero answer
  // into the escape code instead of passing it on.
  host.defaultAnswer = 5;
  EXPECT_EQ(orxgen_error(setup, 27), 61);
  EXPECT_EQ(ask_yesno(setup, 57), 61);
  message(setup, 56);
  EXPECT_EQ(err_hand(setup, 9, 3, nullptr), 61);
  EXPECT_EQ(host.calls.size(), 4u) << "only a poll is confirmed";
  host.defaultAnswer = 0;
  EXPECT_EQ(orxgen_error(setup, 27), 0);
  EXPECT_EQ(ask_yesno(setup, 57), 0);
}

TEST_F(Reporting, FunnelConfirmsOnlyPolls) {
  // The funnel confirms any call of kind 0 and code 0 that is answered non-zero.
  host.Answer({3, 0});
  // The poll is answered 3 and the confirmation 0, so the declined escape makes the funnel return
  // 0, not the first answer.
  EXPECT_EQ(CallGetSet_Status(host.status.statusProc, host.status.statusData, 0, 0, 7, 0, 0,
                              nullptr),
            0);
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1].code, 61);
  host.calls.clear();
  host.Answer({3});
  // With code -1 there is no confirmation and the raw 3 comes back. The change to 61 therefore
  // happens in the callers, not in the funnel.
  EXPECT_EQ(CallGetSet_Status(host.status.statusProc, host.status.statusData, 0, -1, 0, 100, 0,
                              nullptr),
            3)
      << "the device-open notice is not a poll";
  EXPECT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(CallGetSet_Status(nullptr, 1, 3, 27, 0, 0, 0, nullptr), 0);
}

TEST_F(Reporting, HostWithoutStatusProcedureHearsNothing) {
  host.Mute();
  host.defaultAnswer = 1;
  EXPECT_EQ(esc_chk(setup), 0);
  EXPECT_EQ(orxgen_error(setup, 27), 0);
  EXPECT_EQ(ask_yesno(setup, 57), 0);
  message(setup, 9);
  setup->statusRecord = nullptr;
  EXPECT_EQ(esc_chk(setup), 0);
  EXPECT_EQ(orxgen_error(setup, 27), 0);
  EXPECT_EQ(esc_chk(nullptr), 0);  // no setup: no host to ask
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(Reporting, SetErrStoresTheCode) {
  set_err(setup, 21);
  EXPECT_EQ(setup->errorCode, 21);
  set_err(setup, -23);
  EXPECT_EQ(setup->errorCode, -23);
}

}  // namespace
