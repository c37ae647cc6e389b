// The local mail program through a stand-in sendmail that records what it is given.
#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "sms/MAPIClient.h"

namespace tovrel::test {
namespace {

class LocalMailProgram : public ::testing::Test {
 protected:
  // A sendmail that writes its arguments and standard input into the folder, says `says` on
  // standard error and exits with `status`.
  std::string StandIn(int status, const std::string& says = "") {
    std::string path = dir_.File("sendmail" + std::to_string(standIns_++));
    // The folder and `says` are put between single quotes in the script, so neither may contain
    // one. The script reads its input to the end before it complains and exits, so even a failing
    // run takes the whole message.
    WriteFileText(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.File("args") + "'\ncat > '" +
                            dir_.File("input") + "'\n" +
                            (says.empty() ? "" : "echo '" + says + "' >&2\n") + "exit " +
                            std::to_string(status) + "\n");
    // Adds the execute permission, without which the script could not be started.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  TempDir dir_;
  int standIns_ = 0;
};

TEST_F(LocalMailProgram, WritesTheMessageToTheProgramsInput) {
  MAPIClient client(StandIn(0));
  EXPECT_TRUE(client.SetRecipient("5551234@vtext.com"));
  EXPECT_TRUE(client.SetSender("me@example.com"));
  // Credentials and the first argument of Deliver have no effect here: neither shows up in the
  // arguments or the input compared below.
  EXPECT_TRUE(client.SetCredentials("ignored", "ignored"));
  EXPECT_TRUE(client.SetSubject("SMS Access"));
  ASSERT_TRUE(client.Deliver("ignored", "TarvexSMS::IP::Updater/10.1.2.3/17390", 10000))
      << client.LastError();
  // With -t sendmail takes the recipients from the message's headers, which is why the number
  // appears just in the To line; -i keeps a line with a single dot from ending the message.
  EXPECT_EQ(ReadFileText(dir_.File("args")), "-t\n-i\n");
  EXPECT_EQ(ReadFileText(dir_.File("input")),
            "To: 5551234@vtext.com\nFrom: me@example.com\nSubject: SMS Access\n\n"
            "TarvexSMS::IP::Updater/10.1.2.3/17390\n");
}

TEST_F(LocalMailProgram, WithoutASenderThereIsNoFromLine) {
  MAPIClient client(StandIn(0));
  client.SetRecipient("5551234@vtext.com");
  client.SetSender("");
  client.SetSubject("SMS Access");
  ASSERT_TRUE(client.Deliver("", "body", 10000)) << client.LastError();
  EXPECT_EQ(ReadFileText(dir_.File("input")),
            "To: 5551234@vtext.com\nSubject: SMS Access\n\nbody\n");
}

TEST_F(LocalMailProgram, FailuresSayWhatHappenedAndNameTheProgram) {
  struct Case {
    const char* name;
    std::string program;
    const char* recipient;
    const char* expected;  // in LastError
    bool ran;
  };
  // The StandIn calls run while the table is built, before the loop. A line break in the recipient
  // would start a header of its own, and with -t a Bcc line would add a receiver, so the client
  // must refuse it before the program runs.
  const Case cases[] = {
      {"ExitStatus", StandIn(75, "queue unavailable"), "5551234@vtext.com",
       "exited with status 75: queue unavailable", true},
      {"Missing", dir_.File("no-such-sendmail"), "5551234@vtext.com", "no-such-sendmail", false},
      {"NoRecipient", StandIn(0), "", "was not run", false},
      {"HeaderInRecipient", StandIn(0), "5551234@vtext.com\nBcc: other@example.com", "was not run",
       false},
      {"SecondAddressInRecipient", StandIn(0), "5551234@vtext.com,other@example.com",
       "the recipient address \"5551234@vtext.com,other@example.com\" cannot stand in an e-mail "
       "address: it holds \",\"; ",
       false},
  };
  for (const Case& c : cases) {
    // The ExitStatus case leaves this file behind; without the removal the later cases would seem
    // to have run their program.
    std::filesystem::remove(dir_.File("args"));
    MAPIClient client(c.program);
    client.SetRecipient(c.recipient);
    client.SetSubject("SMS Access");
    EXPECT_FALSE(client.Deliver("", "body", 10000)) << c.name;
    // LastError may say more than the expected piece: the failed run must give both the exit
    // status and what the program wrote on standard error.
    EXPECT_NE(client.LastError().find(c.expected), std::string::npos)
        << c.name << ": " << client.LastError();
    EXPECT_EQ(std::filesystem::exists(dir_.File("args")), c.ran) << c.name;
  }
}

TEST_F(LocalMailProgram, TheDefaultProgramIsTheSystemsSendmail) {
  EXPECT_EQ(MAPIClient().Program(), "/usr/sbin/sendmail");
}

}  // namespace
}  // namespace tovrel::test
