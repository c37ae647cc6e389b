// The SMTP conversation against a scripted server that records every byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "ScriptedSmtpServer.h"
#include "TestCertificates.h"
#include "TestSupport.h"
#include "settings/Base64.h"
#include "sms/SMTPClient.h"

namespace tovrel::test {
namespace {

// Compares whole lines, so a command with anything added does not count as found.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line shorter than `start` compares as unequal, so short lines need no check of their own.
bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.compare(0, start.size(), start) == 0; });
}

// Runs the client through whole conversations. Lines() holds the commands and Data() the message
// text, which is why the expected command lists go straight from DATA to QUIT. Both strings of the
// login start empty, so a test that sets neither makes no login attempt.
class SmtpConversation : public ::testing::Test {
 protected:
  // Runs one Deliver against a server playing `script`; the server's records are kept.
  bool Run(SmtpScript script, SMTPSecurity security = SMTPSecurity(),
           const std::string& body = "TarvexSMS::IP::Updater/10.1.2.3/17390") {
    // A new server and client for each run, so a test that loops over cases starts without state
    // from the last one.
    server_ = std::make_unique<ScriptedSmtpServer>(std::move(script));
    client_ = std::make_unique<SMTPClient>(security);
    client_->SetHostName("pc.test");
    client_->SetRecipient("5551234@vtext.com");
    client_->SetSender("me@example.com");
    client_->SetSubject("SMS Access");
    client_->SetCredentials(user_, password_);
    bool ok = client_->Deliver(server_->Address(), body, 5000);
    // The server works on its own while Deliver returns, so its record is complete only after this
    // wait; the last QUIT could be missing otherwise.
    server_->WaitForEnd();
    lines_ = server_->Lines();
    return ok;
  }
  std::string user_, password_;
  std::unique_ptr<ScriptedSmtpServer> server_;
  std::unique_ptr<SMTPClient> client_;
  std::vector<std::string> lines_;
};

// The message is a Subject line, a blank line and the body. The sender and recipient appear in the
// commands alone, not as header lines.
TEST_F(SmtpConversation, APlainConversationInOrder) {
  ASSERT_TRUE(Run(SmtpScript())) << client_->LastError();
  EXPECT_EQ(lines_, (std::vector<std::string>{"EHLO pc.test", "MAIL FROM:<me@example.com>",
                                              "RCPT TO:<5551234@vtext.com>", "DATA", "QUIT"}));
  EXPECT_EQ(server_->Data(),
            "Subject: SMS Access\r\n\r\nTarvexSMS::IP::Updater/10.1.2.3/17390\r\n.\r\n");
  EXPECT_TRUE(client_->LastError().empty());
}

// A refusing greeting is answered with QUIT and no EHLO. The error carries both the server's own
// words and its address, so a user can tell which server refused.
TEST_F(SmtpConversation, AGreetingOf554EndsWithQuit) {
  SmtpScript script;
  script.greeting = "554 no service here";
  EXPECT_FALSE(Run(script));
  EXPECT_EQ(lines_, std::vector<std::string>{"QUIT"});
  EXPECT_NE(client_->LastError().find("554 no service here"), std::string::npos)
      << client_->LastError();
  EXPECT_NE(client_->LastError().find(server_->Address()), std::string::npos);
}

// HELO brings no list of extensions, so there is no mechanism to log in with. The login is then
// left out and the mail still goes through without it.
TEST_F(SmtpConversation, EhloRefusedWith502GetsHeloAndNoLogin) {
  SmtpScript script;
  script.replies["EHLO"] = "502 5.5.1 command not implemented";
  user_ = "alice";
  password_ = "secret";
  ASSERT_TRUE(Run(script)) << client_->LastError();
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"EHLO pc.test", "HELO pc.test", "MAIL FROM:<me@example.com>",
                                      "RCPT TO:<5551234@vtext.com>", "DATA", "QUIT"}));
}

TEST_F(SmtpConversation, AThreeLineEhloOffersLoginAndPlainAndLoginIsTriedFirst) {
  SmtpScript script;
  script.replies["EHLO"] = "250-scripted\r\n250-AUTH LOGIN PLAIN\r\n250 OK";
  script.replies["AUTH"] = "334 VXNlcm5hbWU6";
  // Used up in order: the first replies to the user name line, the second to the password line.
  script.answers = {"334 UGFzc3dvcmQ6", "235 2.7.0 ok"};
  user_ = "alice";
  password_ = "secret";
  SMTPSecurity security;
  // Needed because this connection is not encrypted; without it the client would hold the password
  // back.
  security.allowPlainAuth = true;
  ASSERT_TRUE(Run(script, security)) << client_->LastError();
  EXPECT_TRUE(client_->OffersLogin());
  EXPECT_TRUE(client_->OffersPlain());
  EXPECT_FALSE(client_->OffersCramMd5());
  EXPECT_TRUE(client_->Authenticated());
  // Checks the login and its place before MAIL FROM; the rest of the conversation is the plain one
  // tested above.
  EXPECT_EQ(std::vector<std::string>(lines_.begin(), lines_.begin() + 5),
            (std::vector<std::string>{"EHLO pc.test", "AUTH LOGIN", Base64Encode("alice"),
                                      Base64Encode("secret"), "MAIL FROM:<me@example.com>"}));
}

struct PlainAuthCase {
  const char* name;
  const char* offered;
  bool allowPlainAuth;
  const char* expectedAuth;  // the AUTH line sent, or empty for none
};

class LoginOnAPlainConnection : public SmtpConversation,
                                public ::testing::WithParamInterface<PlainAuthCase> {};

// The refusal of MAIL makes Deliver fail in each case, so there is an error text to look at. When
// the login was withheld, that text must name the setting that would have allowed it.
TEST_P(LoginOnAPlainConnection, SendsThePasswordOnlyWhenAllowed) {
  const PlainAuthCase& c = GetParam();
  SmtpScript script;
  script.replies["EHLO"] = std::string("250-scripted\r\n250 AUTH ") + c.offered;
  // Stands for a server that insists on a login; the client learns of it only here, since a
  // missing login does not stop it earlier.
  script.replies["MAIL"] = "530 5.7.0 Authentication required";
  user_ = "alice";
  password_ = "secret";
  SMTPSecurity security;
  security.allowPlainAuth = c.allowPlainAuth;
  EXPECT_FALSE(Run(script, security));
  if (std::string(c.expectedAuth).empty()) {
    EXPECT_FALSE(AnyStartsWith(lines_, "AUTH")) << lines_[1];
    EXPECT_FALSE(Has(lines_, Base64Encode("secret")));
    EXPECT_NE(client_->LastError().find("AllowPlainAuth"), std::string::npos)
        << client_->LastError();
  } else {
    EXPECT_TRUE(Has(lines_, c.expectedAuth));
  }
  EXPECT_TRUE(Has(lines_, "MAIL FROM:<me@example.com>")) << "a failed login does not stop";
}

// LOGIN and PLAIN send the password itself and are held back by default. CRAM-MD5 sends a digest
// made with it, so it goes ahead without the setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginOnAPlainConnection,
    ::testing::Values(PlainAuthCase{"LoginWithheld", "LOGIN", false, ""},
                      PlainAuthCase{"PlainWithheld", "PLAIN", false, ""},
                      PlainAuthCase{"LoginAllowed", "LOGIN", true, "AUTH LOGIN"},
                      PlainAuthCase{"PlainAllowed", "PLAIN", true, "AUTH PLAIN"},
                      PlainAuthCase{"CramMd5NeedsNoEncryption", "CRAM-MD5", false,
                                    "AUTH CRAM-MD5"}),
    [](const auto& p) { return std::string(p.param.name); });

// Half a login counts as none, even with every mechanism on offer. That is no error: the server
// accepts the mail, so Run succeeds.
TEST_F(SmtpConversation, NoLoginWithoutBothUserNameAndPassword) {
  for (auto [user, password] : {std::pair<const char*, const char*>{"", "secret"}, {"alice", ""}}) {
    SmtpScript script;
    script.replies["EHLO"] = "250-scripted\r\n250 AUTH CRAM-MD5 LOGIN PLAIN";
    user_ = user;
    password_ = password;
    EXPECT_TRUE(Run(script)) << client_->LastError();
    EXPECT_FALSE(AnyStartsWith(lines_, "AUTH")) << user << "/" << password;
  }
}

// The limit is 512 bytes of the decoded challenge. In Base64 both 512 and 513 bytes take 684
// characters, so the length of the reply line cannot tell them apart and the size has to be
// checked after decoding.
TEST_F(SmtpConversation, CramMd5AnswersTheChallengeAndCancelsAnOversizedOne) {
  const std::string rfcChallenge = "<1896.697170952@postoffice.reston.mci.net>";
  struct Case {
    std::string challenge;
    std::string expectedAnswer;
  };
  const Case cases[] = {
      {rfcChallenge, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"},
      {std::string(512, 'c'),
       Base64Encode(SMTPClient::CramMd5Response("tim", "tanstaaftanstaaf", std::string(512, 'c')))},
      // More than fits: the exchange is cancelled with "*" and the conversation goes on.
      {std::string(513, 'c'), "*"},
  };
  for (const Case& c : cases) {
    SmtpScript script;
    script.replies["EHLO"] = "250-scripted\r\n250 AUTH CRAM-MD5";
    script.replies["AUTH"] = "334 " + Base64Encode(c.challenge);
    // The server's answer to the client's third line: a refusal for the "*" that cancels, success
    // for a digest.
    script.answers = {c.expectedAnswer == "*" ? "501 cancelled" : "235 2.7.0 ok"};
    user_ = "tim";
    password_ = "tanstaaftanstaaf";
    EXPECT_TRUE(Run(script)) << client_->LastError();
    ASSERT_GE(lines_.size(), 4u);
    EXPECT_EQ(lines_[1], "AUTH CRAM-MD5");
    EXPECT_EQ(lines_[2], c.expectedAnswer) << c.challenge.size();
    EXPECT_EQ(lines_[3], "MAIL FROM:<me@example.com>");
    // A cancelled exchange leaves the client not logged in, yet the mail above was still
    // delivered.
    EXPECT_EQ(client_->Authenticated(), c.expectedAnswer != "*");
  }
}

// A lone \n, a lone \r and \r\n each become \r\n, and a line that starts with a dot gets one more.
// In the body, ".\rQUIT" turns into "..", then "QUIT"; left as it was, a server could take the
// single dot for the end of the message and QUIT for a command.
TEST_F(SmtpConversation, TheDataSectionEndsOnlyWhereTheClientEndsIt) {
  const std::string body = "line one\n.hidden\r\n..two\n.\rQUIT\r\nend";
  ASSERT_TRUE(Run(SmtpScript(), SMTPSecurity(), body)) << client_->LastError();
  EXPECT_EQ(server_->Data(),
            "Subject: SMS Access\r\n\r\nline one\r\n..hidden\r\n...two\r\n..\r\nQUIT\r\nend"
            "\r\n.\r\n");
  // An empty subject leaves out the Subject line, so the message begins with the blank line that
  // ends the header.
  EXPECT_EQ(SMTPClient::DataSection("", "x"), "\r\nx\r\n.\r\n");
}

// If a "250-" line were taken for a whole reply, the rest would answer the next command and every
// later reply would be off by one. The error naming RCPT TO for the 550 shows that they still
// match.
TEST_F(SmtpConversation, MultiLineRepliesAreReadWholeSoRepliesStayInStep) {
  SmtpScript script;
  script.greeting = "220-scripted ESMTP\r\n220 welcome";
  script.replies["MAIL"] = "250-first line\r\n250 2.1.0 ok";
  script.replies["RCPT"] = "550 5.1.1 no such user";
  EXPECT_FALSE(Run(script));
  EXPECT_NE(client_->LastError().find("RCPT TO"), std::string::npos) << client_->LastError();
  EXPECT_NE(client_->LastError().find("550 5.1.1"), std::string::npos);
  EXPECT_FALSE(Has(lines_, "DATA"));
}

// The second reply carries another line behind its 220. It came in unencrypted, but would be read
// as the first answer inside TLS, so the client gives up. In both cases neither the login nor the
// mail may follow in plain text.
TEST_F(SmtpConversation, StartTlsRefusedOrFollowedByPlainTextEndsTheConversation) {
  for (const char* reply : {"454 4.7.0 TLS not available", "220 go ahead\r\n250 AUTH PLAIN"}) {
    SmtpScript script;
    script.replies["EHLO"] = "250-scripted\r\n250 STARTTLS";
    script.replies["STARTTLS"] = reply;
    user_ = "alice";
    password_ = "secret";
    EXPECT_FALSE(Run(script)) << reply;
    EXPECT_EQ(lines_, (std::vector<std::string>{"EHLO pc.test", "STARTTLS", "QUIT"})) << reply;
    EXPECT_NE(client_->LastError().find(server_->Address()), std::string::npos)
        << client_->LastError();
  }
}

// A server that speaks TLS from the first byte but offers only one version of it: below 1.2
// nothing is sent, not even the greeting's answer, and the error says why.
struct TlsVersionCase {
  const char* name;
  platform::TlsVersion version;
  bool delivered;
};

class OnlyOneTlsVersion : public ::testing::TestWithParam<TlsVersionCase> {};

// Runs one server for each version and checks both ends: the client's error text, and the server's
// own record that the handshake failed and no line arrived.
TEST_P(OnlyOneTlsVersion, BelowTls12NothingIsSent) {
  const TlsVersionCase& c = GetParam();
  TempDir dir;
  TestCertificate cert = MakeTestCertificate(dir.path(), "server");
  SmtpScript script;
  script.tlsCertFile = cert.certFile;
  script.tlsKeyFile = cert.keyFile;
  script.tlsVersion = c.version;
  ScriptedSmtpServer server(script);
  SMTPSecurity security;
  // The server's own certificate is the CA file, so the certificate check is not what turns a
  // version down.
  security.caFile = cert.certFile;
  security.implicitTlsPort = static_cast<std::uint16_t>(
      std::stoul(server.Address().substr(server.Address().rfind(':') + 1)));
  SMTPClient client(security);
  client.SetHostName("pc.test");
  client.SetRecipient("5551234@vtext.com");
  client.SetSender("me@example.com");
  client.SetCredentials("alice", "secret");
  const bool delivered = client.Deliver(server.Address(), "body", 5000);
  server.WaitForEnd();
  // Looked at before the delivery is judged: a server that could not be limited to this version
  // proves nothing about the client. The text is read after WaitForEnd, when the server is done
  // writing it.
  if (server.TlsProblem().rfind("cannot offer only", 0) == 0) {
    GTEST_SKIP() << "this system's TLS library will not serve " << c.name << ": "
                 << server.TlsProblem();
  }
  ASSERT_EQ(delivered, c.delivered) << client.LastError() << " / server: " << server.TlsProblem();
  if (c.delivered) {
    EXPECT_TRUE(client.Secure());
    EXPECT_TRUE(Has(server.Lines(), "MAIL FROM:<me@example.com>"));
    return;
  }
  EXPECT_NE(client.LastError().find(
                "the server offers only TLS older than 1.2, and TLS 1.2 or later is required; "
                "nothing was sent"),
            std::string::npos)
      << client.LastError();
  EXPECT_NE(client.LastError().find(server.Address()), std::string::npos) << client.LastError();
  EXPECT_FALSE(client.Secure());
  // The refusal must take place in the handshake; had that completed, the version would have been
  // accepted and dropped only later.
  EXPECT_FALSE(server.TlsProblem().empty()) << "the server's handshake completed";
  EXPECT_TRUE(server.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OnlyOneTlsVersion,
    ::testing::Values(TlsVersionCase{"Tls10", platform::TlsVersion::kTls1_0, false},
                      TlsVersionCase{"Tls11", platform::TlsVersion::kTls1_1, false},
                      TlsVersionCase{"Tls12", platform::TlsVersion::kTls1_2, true},
                      TlsVersionCase{"Tls13", platform::TlsVersion::kTls1_3, true}),
    [](const auto& p) { return std::string(p.param.name); });

// One case spoils one text and leaves the others valid. The suffix is added to the real server
// address, so an address can be spoiled without knowing the port beforehand.
struct UnsafeCase {
  const char* name;
  std::string recipient, sender, subject, serverSuffix;
  std::string said = "";  // part of the error; empty: any error
};

class UnsafeTexts : public ::testing::TestWithParam<UnsafeCase> {};

// The results of the setters are collected but do not stop the test: Deliver has to fail even when
// a caller ignores a refusal.
TEST_P(UnsafeTexts, AreRefusedBeforeAnythingIsSent) {
  const UnsafeCase& c = GetParam();
  ScriptedSmtpServer server{SmtpScript()};
  SMTPClient client;
  // Every setter runs, whichever refuses.
  const bool recipient = client.SetRecipient(c.recipient);
  const bool sender = client.SetSender(c.sender);
  const bool subject = client.SetSubject(c.subject);
  const bool accepted = recipient && sender && subject;
  // With an empty suffix one of the setters must have refused; with a spoiled server address all
  // three may accept, and the refusal is left to Deliver.
  EXPECT_FALSE(accepted && c.serverSuffix.empty());
  EXPECT_FALSE(client.Deliver(server.Address() + c.serverSuffix, "body", 2000));
  EXPECT_FALSE(client.LastError().empty());
  // An empty `said` is found at position 0 of any text, so this check passes for cases that name
  // no reason.
  EXPECT_NE(client.LastError().find(c.said), std::string::npos) << client.LastError();
  // The error quotes the refused text, which may hold line breaks, so it has to show them in a
  // form like \x0d\x0a.
  EXPECT_TRUE(IsSafeMailText(client.LastError())) << "shown escaped: " << client.LastError();
  // No connection at all: the texts are checked before the client reaches out to the server.
  EXPECT_EQ(server.Connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsafeTexts,
    ::testing::Values(
        UnsafeCase{"Recipient", "5551234@vtext.com>\r\nRCPT TO:<other@example.com", "me@x.test",
                   "SMS Access", ""},
        UnsafeCase{"Sender", "5551234@vtext.com", "me@x.test>\r\nRSET", "SMS Access", ""},
        UnsafeCase{"Subject", "5551234@vtext.com", "me@x.test", "SMS\r\nBcc: other@x.test", ""},
        UnsafeCase{"Server", "5551234@vtext.com", "me@x.test", "SMS Access", "\r\nQUIT"},
        UnsafeCase{"EmptyRecipient", "", "me@x.test", "SMS Access", ""},
        UnsafeCase{"EmptySender", "5551234@vtext.com", "", "SMS Access", ""},
        // Characters that end an address in a command, or begin another.
        UnsafeCase{"RecipientWithAngleBrackets", "555>,<evil@x@vtext.com", "me@x.test",
                   "SMS Access", "",
                   "the recipient address \"555>,<evil@x@vtext.com\" cannot stand in an e-mail "
                   "address: it holds \">\"; nothing was sent"},
        UnsafeCase{"RecipientWithASecondAt", "555@evil.test@vtext.com", "me@x.test", "SMS Access",
                   "", "it holds a second \"@\""},
        UnsafeCase{"RecipientWithASpace", "555 1234@vtext.com", "me@x.test", "SMS Access", "",
                   "it holds a space"},
        UnsafeCase{"RecipientWithAComma", "555,other@vtext.com", "me@x.test", "SMS Access", "",
                   "it holds \",\""},
        UnsafeCase{"RecipientWithALineBreak", "555\r\n@vtext.com", "me@x.test", "SMS Access", "",
                   "\"555\\x0d\\x0a@vtext.com\" cannot stand in an e-mail address: it holds a "
                   "control character"},
        UnsafeCase{"SenderWithAnAngleBracket", "5551234@vtext.com", "<me@x.test", "SMS Access", "",
                   "the sender address \"<me@x.test\" cannot stand in an e-mail address: it "
                   "holds \"<\""},
        UnsafeCase{"SenderWithASecondAt", "5551234@vtext.com", "me@x.test@evil.test", "SMS Access",
                   "", "it holds a second \"@\""},
        UnsafeCase{"SenderWithASpace", "5551234@vtext.com", "me @x.test", "SMS Access", "",
                   "it holds a space"},
        UnsafeCase{"SenderWithAControlCharacter", "5551234@vtext.com", "me\x01@x.test",
                   "SMS Access", "", "\"me\\x01@x.test\""}),
    [](const auto& p) { return std::string(p.param.name); });

// Without a colon the port is 25. A port that is given must be a number from 1 to 65535 and
// nothing else: 65536 is refused and does not wrap round to 0, and "58x" is not read as 58. An
// IPv6 address in brackets is refused too.
TEST(SmtpServerText, HostAndOptionalPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"smtp.example.com", true, "smtp.example.com", 25},
      {"smtp.example.com:587", true, "smtp.example.com", 587},
      {"10.1.2.3:465", true, "10.1.2.3", 465},
      {"", false, "", 0},
      {"smtp.example.com:", false, "", 0},
      {":25", false, "", 0},
      {"smtp.example.com:0", false, "", 0},
      {"smtp.example.com:65536", false, "", 0},
      {"smtp.example.com:58x", false, "", 0},
      {"smtp example.com", false, "", 0},
      {"[::1]:25", false, "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = SMTPClient::ParseServer(c.text);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    // A refused text has no host or port to compare, and reading an empty optional is undefined.
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

}  // namespace
}  // namespace tovrel::test
