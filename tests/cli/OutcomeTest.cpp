/*
 * Checks how the result of an update becomes the exit status and short code of the command line,
 * and how progress and messages are worded on a terminal. A table runs results through StatusOf
 * and statuses through CodeOf, with the third argument of StatusOf left out; a few more checks set
 * it. The progress tests give BarLine fixed amounts and times, so its text can be compared at
 * several widths.
 */
#include <gtest/gtest.h>

#include "cli/ConsoleFrontEnd.h"
#include "cli/Outcome.h"

namespace tovrel::cli {
namespace {

TEST(Outcome, EveryResultHasItsStatusAndCode) {
  // StatusOf gets the address of this object as its second argument, so the row holding the same
  // address must give 3, as the cannot-connect result does.
  UpdaterError noContact(255, "no answer");
  struct Case {
    const UpdaterError* result;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {OkResult(), 0, "ok"},
      {GenericFailure(), 1, "line"},
      {nullptr, 1, "line"},
      {&noContact, 3, "no-contact"},
      {CannotConnectError(), 3, "no-contact"},
      {AirUpdaterErrorInstance(9), 4, "refused"},   // password
      {AirUpdaterErrorInstance(8), 4, "refused"},   // protocol
      {AirUpdaterErrorInstance(7), 4, "refused"},   // an update in progress
      {ProgrammingErrorInstance(1), 4, "refused"},  // another product
      {ProgrammingErrorInstance(5), 4, "refused"},  // too large over the air
      {WrongHardwareError(), 4, "refused"},
      {ProgrammingErrorInstance(3), 5, "bad-image"},
      {ProgrammingErrorInstance(7), 5, "bad-image"},
      {FirmwareCorruptError(), 5, "bad-image"},
      {AirUpdaterErrorInstance(2), 1, "line"},  // flash write
      {UpdateTimeoutError(), 1, "line"},
      {CommitUnconfirmedError(), 6, "unconfirmed"},
      {NvramEraseFailedError(), 1, "line"},  // written, but NVRAM not erased: no success
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result ? c.result->Message() : "null");
    EXPECT_EQ(StatusOf(c.result, &noContact), c.status);
    // CodeOf gets the status from the table, not the one StatusOf returned, so a wrong status
    // fails one check and not both.
    EXPECT_STREQ(CodeOf(c.status), c.code);
  }
  // At the commit every status of the modem is its refusal to take the update; the unconfirmed
  // commit stays what it is.
  EXPECT_EQ(StatusOf(FirmwareCorruptError(), &noContact, true), kExitRefused);
  EXPECT_EQ(StatusOf(AirUpdaterErrorInstance(2), &noContact, true), kExitRefused);
  EXPECT_EQ(StatusOf(CommitUnconfirmedError(), &noContact, true), kExitUnconfirmed);
  EXPECT_STREQ(CodeOf(kExitInterrupted), "cancelled");
  EXPECT_STREQ(CodeOf(kExitTerminated), "cancelled");
  EXPECT_STREQ(CodeOf(kExitUsage), "usage");
}

TEST(BarLine, FitsEveryWidthAndGivesUpPartsInOrder) {
  for (int columns : {20, 30, 40, 60, 80, 120, 200}) {
    SCOPED_TRACE(columns);
    // Half of 1000 is done, so 50% must stay even at 20 columns; the line has to be shorter than
    // the width, not equal to it.
    std::string line = BarLine("Writing Flash (0x10100000)", 500, 1000, 65'000, columns);
    EXPECT_LT(static_cast<int>(line.size()), columns) << line;
    EXPECT_NE(line.find("50%"), std::string::npos) << line;
  }
  std::string wide = BarLine("Writing Flash", 500, 1000, 65'000, 120);
  EXPECT_EQ(wide.rfind("Writing Flash [", 0), 0u) << wide;
  // 65'000 ms is 1:05; with half written, the time left equals the time elapsed.
  EXPECT_NE(wide.find("1:05 elapsed, 1:05 left"), std::string::npos) << wide;
  EXPECT_NE(wide.find("B/s"), std::string::npos) << wide;
  std::string narrow = BarLine("Writing Flash", 500, 1000, 65'000, 30);
  EXPECT_EQ(narrow.find("Writing"), std::string::npos) << narrow;
  // 3'723'000 ms is 3723 s, which is 3600 + 2 * 60 + 3.
  EXPECT_EQ(DurationText(3'723'000), "1:02:03");
}

TEST(TerminalText, TheWindowsCancelButtonIsCtrlCOnATerminal) {
  EXPECT_EQ(TerminalText("Continuing to establish communications... Click 'Cancel' below to "
                         "abort."),
            "Continuing to establish communications... Press Ctrl-C to stop.");
}

}  // namespace
}  // namespace tovrel::cli
