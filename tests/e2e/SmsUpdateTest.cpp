// Whole SMS-triggered updates: tovrel-cli mails the trigger to the simulated modem's SMS
// gateway, the modem answers, and the over-the-air update runs towards it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "E2eSupport.h"
#include "TestCertificates.h"

namespace tovrel::test {
namespace {

// Drives SMS-triggered updates end to end: the fixture writes the settings file, starts the
// simulated modem with a mail gateway on a free port, and passes that gateway's address to the
// update command. The outcome is judged from the exit status, standard error, the two logs and the
// dumped image. Order matters: settings and certificate come first, then the modem, whose ready
// file supplies the address, then the CLI run. Two parameterized suites share the fixture, one for
// updates that fail after the options are accepted, one for checks on the options themselves.
class SmsUpdate : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so settings written by one test do not reach
  // the next. The directory has to exist before WriteCommon can create the file in it.
  SmsUpdate() {
    std::filesystem::create_directories(world_.dir().File("config/Tarvex"));
    // Any free local port for the modem's answer, so parallel tests never collide.
    WriteCommon("[Download]\nMinOutboundPort=0\nMaxOutboundPort=0\n[SMS]\nTimeout=30\n");
  }
  std::string CommonPath() const { return world_.dir().File("config/Tarvex/Common.ini"); }
  // Callers pass the text of the whole file, so a test that changes one section repeats [Download]
  // with its zero ports.
  void WriteCommon(const std::string& text) { WriteFileText(CommonPath(), text); }
  // Starts the modem with its gateway; returns the gateway's HOST:PORT.
  std::string StartModem(std::vector<std::string> extra) {
    std::string ready = world_.dir().File("smtp.ready");
    // Port 0 lets the system choose a free port; the ready file is how the chosen address comes
    // back to the test.
    extra.insert(extra.end(), {"--smtp", "127.0.0.1:0", "--smtp-ready-file", ready});
    world_.StartOtaModem(extra);
    // There is no wait here: the file has to be written by the time StartOtaModem returns.
    std::string text = ReadFileText(ready);
    if (!text.empty()) text.pop_back();
    return text;
  }
  // The positions matter: SmsOptionCheck overwrites index 4 (the number) and index 10 (the
  // sender). Add further options at the end, or adjust those indexes too.
  std::vector<std::string> Update(const std::string& gateway, const std::string& carrier) {
    return {"update",         "--interface",    "SMS",           "--number", "5551234",
            "--carrier",      carrier,          "--smtp-server", gateway,    "--smtp-from",
            "me@example.com", "--host-address", "127.0.0.1"};
  }
  E2eWorld world_;
};

TEST_F(SmsUpdate, ATriggerOverStartTlsWithALoginUpdatesByteForByte) {
  TestCertificate cert = MakeTestCertificate(world_.dir().path(), "gateway");
  // The gateway's own certificate is named as the authority, which is what lets the client accept
  // it. The UntrustedCertificate case uses the same kind of certificate without this setting and
  // is refused.
  WriteCommon(
      "[Download]\nMinOutboundPort=0\nMaxOutboundPort=0\n[SMS]\nTimeout=30\n[SMTP]\nCAFile=" +
      cert.certFile + "\n");
  std::string gateway =
      StartModem({"--once", "--smtp-tls", cert.certFile + "," + cert.keyFile, "--smtp-auth",
                  "LOGIN", "--smtp-user", "alice", "--smtp-password", "secret"});
  ASSERT_FALSE(gateway.empty()) << world_.ModemLog();
  // The password goes in through the environment, while the user name goes on the command line;
  // both must match what the gateway was started with.
  world_.SetEnv("TOVREL_SMTP_PASSWORD", "secret");
  std::vector<std::string> args = Update(gateway, "Verizon");
  args.insert(args.end(), {"--smtp-user", "alice"});
  CliRun run = world_.RunCli(args);
  ASSERT_EQ(run.status, 0) << run.err << world_.ModemLog();
  EXPECT_EQ(world_.StopModem(), 0) << world_.ModemLog();
  EXPECT_EQ(ReadBytes(world_.DumpDir() + "/application.bin"), ReadBytes(CarriedImagePath()));

  std::string log = ReadFileText(world_.LogPath());
  // The recipient is the number joined to the carrier's gateway domain: 5551234 and Verizon's
  // vtext.com.
  EXPECT_TRUE(Contains(log, "\tSending the SMS trigger to 5551234@vtext.com ... succeeded!\n"))
      << log;
  EXPECT_TRUE(Contains(log, "\tThe modem answered from 127.0.0.1:")) << log;
  EXPECT_TRUE(Contains(log, "Commiting update ... verified!\n")) << log;
  std::string modemLog = world_.ModemLog();
  EXPECT_TRUE(Contains(modemLog, "sms: TLS: ")) << modemLog;
  // 235 is SMTP's reply to a successful login, so this shows that the credentials were really
  // used.
  EXPECT_TRUE(Contains(modemLog, "sms: S: 235")) << modemLog;

  // Remembered as the wizard remembers its SMS settings; the password only protected.
  world_.SetEnv("TOVREL_SMTP_PASSWORD", "");
  // The variable was emptied first, so the masked password below has to come from what the update
  // stored.
  CliRun settings = world_.RunCli({"settings", "--json"});
  ASSERT_EQ(settings.status, 0) << settings.err;
  auto j = nlohmann::json::parse(settings.out);
  EXPECT_EQ(j["settings"]["smtpPassword"], "********");
  EXPECT_EQ(j["settings"]["smtpUsername"], "alice");
  EXPECT_EQ(j["settings"]["smtpServer"], gateway);
  EXPECT_EQ(j["settings"]["smsNumber"], "5551234");
  EXPECT_EQ(j["settings"]["carrierName"], "Verizon");
  EXPECT_FALSE(Contains(settings.out, "secret"));
  EXPECT_FALSE(Contains(ReadFileText(CommonPath()), "secret"));
}

// One row of SmsUpdateFailure. untrustedTls has a default, so rows that use plain SMTP leave it
// out.
struct Failure {
  const char* name;
  std::vector<std::string> modemOptions;
  const char* carrier;
  std::vector<std::string> messages;  // each on standard error and in the update log
  int status;                         // the exit status
  // The gateway speaks TLS with a certificate of the test's own, which nothing trusts.
  bool untrustedTls = false;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one SmsUpdate already has.
class SmsUpdateFailure : public SmsUpdate, public ::testing::WithParamInterface<Failure> {};

TEST_P(SmsUpdateFailure, EndsWithTheErrorAndWritesNothing) {
  const Failure& f = GetParam();
  // The fixture's timeout of 30 is cut to 1, because the cases without a valid acknowledgement
  // have to sit out the whole wait.
  WriteCommon("[Download]\nMinOutboundPort=0\nMaxOutboundPort=0\n[SMS]\nTimeout=1\n");
  // A copy, since the parameter is const and the TLS options may have to be appended.
  std::vector<std::string> modemOptions = f.modemOptions;
  if (f.untrustedTls) {
    TestCertificate cert = MakeTestCertificate(world_.dir().path(), "gateway");
    modemOptions.insert(modemOptions.end(), {"--smtp-tls", cert.certFile + "," + cert.keyFile});
  }
  std::string gateway = StartModem(modemOptions);
  ASSERT_FALSE(gateway.empty()) << world_.ModemLog();
  CliRun run = world_.RunCli(Update(gateway, f.carrier));
  EXPECT_EQ(run.status, f.status) << run.err;
  for (const std::string& message : f.messages) {
    EXPECT_TRUE(Contains(run.err, message)) << run.err;
    EXPECT_TRUE(Contains(ReadFileText(world_.LogPath()), message))
        << ReadFileText(world_.LogPath());
  }
  EXPECT_FALSE(std::filesystem::exists(world_.DumpDir() + "/application.bin"));
}

// All three rows end with status 3, so the messages are what tell a refused certificate from a
// missing answer. The last argument turns each row's name into the test's name, so names must be
// unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmsUpdateFailure,
    ::testing::Values(Failure{"NoAcknowledgement",
                              {"--sms-no-ack"},
                              "Verizon",
                              {"No acknowledgement has been received from the modem."},
                              3},
                      Failure{"BadAcknowledgement",
                              {"--sms-bad-ack"},
                              "Verizon",
                              {"No acknowledgement has been received from the modem."},
                              3},
                      Failure{"UntrustedCertificate",
                              {"--sms-no-ack"},
                              "Verizon",
                              {"The mail server's certificate was refused: it does not come from "
                               "an authority that this computer trusts",
                               "the SMS trigger was not sent", "[SMTP] \"CAFile\""},
                              3,
                              true}),
    [](const auto& p) { return std::string(p.param.name); });

// --carrier and --number as typed: a carrier name in any case is the table's carrier; an
// unknown one, or a number that no e-mail address can hold, is refused before any mail goes
// out, with the carriers listed or the number's fault named.
struct OptionCase {
  const char* name;
  const char* number;
  const char* carrier;
  int status;
  std::vector<std::string> said;  // on standard error
  const char* recipient;          // the trigger's recipient; empty: no mail was sent
  // The default keeps the sender valid in rows that test the number or the carrier.
  const char* from = "me@example.com";
};

class SmsOptionCheck : public SmsUpdate, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(SmsOptionCheck, BeforeAnyMail) {
  const OptionCase& c = GetParam();
  WriteCommon("[Download]\nMinOutboundPort=0\nMaxOutboundPort=0\n[SMS]\nTimeout=1\n");
  // The modem never acknowledges, so a row whose options are accepted ends with status 3 after the
  // mail is sent, instead of running a whole update. Status 2 marks options that were refused.
  std::string gateway = StartModem({"--sms-no-ack"});
  ASSERT_FALSE(gateway.empty()) << world_.ModemLog();
  std::vector<std::string> args = Update(gateway, c.carrier);
  args[4] = c.number;  // after "--number"
  args[10] = c.from;   // after "--smtp-from"
  CliRun run = world_.RunCli(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  for (const std::string& text : c.said) EXPECT_TRUE(Contains(run.err, text)) << run.err;
  // What is shown and logged of the options holds no raw control character.
  const std::string log = ReadFileText(world_.LogPath());
  // The expected messages hold the escaped form, a backslash followed by x0d; these checks look
  // for the real carriage return and the real byte 1.
  for (const std::string& shown : {run.err, run.out, log}) {
    EXPECT_FALSE(Contains(shown, "555\r")) << shown;
    // A hex escape takes in every hex digit that follows it. It ends here with the literal, and in
    // the sender row at the "@"; a letter from a to f in that place would change the character.
    EXPECT_FALSE(Contains(shown, "me\x01")) << shown;
  }
  const std::string recipient = c.recipient;
  if (recipient.empty()) {
    // MAIL is the SMTP command that opens a message, so its absence from the gateway's log shows
    // that no mail was begun.
    EXPECT_FALSE(Contains(world_.ModemLog(), "C: MAIL")) << world_.ModemLog();
  } else {
    EXPECT_TRUE(Contains(ReadFileText(world_.LogPath()),
                         "\tSending the SMS trigger to " + recipient + " ... succeeded!\n"))
        << ReadFileText(world_.LogPath());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmsOptionCheck,
    ::testing::Values(
        OptionCase{"CarrierInLowerCase",
                   "5551234",
                   "verizon",
                   3,
                   {"No acknowledgement has been received from the modem."},
                   "5551234@vtext.com"},
        OptionCase{"UnknownCarrier",
                   "5551234",
                   "Verizion",
                   2,
                   {"--carrier: \"Verizion\" is not a known carrier; the carriers (the built-in "
                    "carriers) are: \"ALLTEL\", \"AT&T\", ",
                    "\"Telus\", \"Verizon\""},
                   ""},
        OptionCase{"NumberWithASpace",
                   "555 1234",
                   "Verizon",
                   2,
                   {"--number: The SMS number \"555 1234\" cannot stand in an e-mail address: it "
                    "holds a space"},
                   ""},
        OptionCase{"NumberWithAnAngleBracket", "5551234>", "Verizon", 2, {"it holds \">\""}, ""},
        OptionCase{
            "NumberWithAnAddress", "5551234@evil.test", "Verizon", 2, {"it holds \"@\""}, ""},
        OptionCase{"NumberWithALineBreak",
                   "555\r\nRCPT TO:<x@evil.test>",
                   "Verizon",
                   2,
                   {"--number: The SMS number \"555\\x0d\\x0aRCPT TO:<x@evil.test>\" cannot "
                    "stand in an e-mail address: it holds a control character"},
                   ""},
        OptionCase{"SenderWithAnAngleBracket",
                   "5551234",
                   "Verizon",
                   2,
                   {"--smtp-from: the sender address \"me@example.com>\" cannot stand in an "
                    "e-mail address: it holds \">\""},
                   "",
                   "me@example.com>"},
        OptionCase{"SenderWithAControlCharacter",
                   "5551234",
                   "Verizon",
                   2,
                   {"--smtp-from: the sender address \"me\\x01@example.com\" cannot stand in an "
                    "e-mail address: it holds a control character"},
                   "",
                   "me\x01@example.com"}),
    [](const auto& p) { return std::string(p.param.name); });

// No modem is needed, as both runs stop at the options. The second run supplies the number, which
// leaves the mail server as the missing part: the fixture's settings have no [SMTP] section to
// take it from.
TEST_F(SmsUpdate, MissingOptionsAndSettingsAreReported) {
  CliRun run = world_.RunCli({"update", "--interface", "SMS", "--carrier", "Verizon"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "--number")) << run.err;
  run = world_.RunCli(
      {"update", "--interface", "SMS", "--number", "5551234", "--carrier", "Verizon"});
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_TRUE(Contains(run.err, "--smtp-server")) << run.err;
}

TEST_F(SmsUpdate, CarriersListsTheBuiltInTable) {
  CliRun run = world_.RunCli({"carriers", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto j = nlohmann::json::parse(run.out);
  // Indexes 0 and 13 below are the first and last of these 14 entries; a carrier added to the
  // table changes the count and may move Verizon.
  ASSERT_EQ(j["carriers"].size(), 14u);
  EXPECT_EQ(j["carriers"][0]["name"], "ALLTEL");
  EXPECT_EQ(j["carriers"][13]["name"], "Verizon");
  EXPECT_EQ(j["carriers"][13]["gateway"], "vtext.com");
  EXPECT_TRUE(j["file"].is_null());
}

}  // namespace
}  // namespace tovrel::test
