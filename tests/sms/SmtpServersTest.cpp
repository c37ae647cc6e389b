// The SMTP client against the simulated modem's SMS gateway and against a real SMTP server,
// over TLS with certificates that the tests make for themselves.
#include <gtest/gtest.h>

#include <algorithm>

#include "MailServers.h"
#include "sms/SMTPClient.h"

namespace tovrel::test {
namespace {

// An empty `part` is found in every text, so a check with one would prove nothing.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Common ground of the tests here: certificates are made in a temporary folder, and Send keeps its
// client in client_, so that a test can ask afterwards why a delivery failed or whether it was
// encrypted and logged in.
class SmtpServers : public ::testing::Test {
 protected:
  TestCertificate Certificate(const std::string& name = "server",
                              const std::string& host = "localhost",
                              const std::string& ip = "127.0.0.1") {
    return MakeTestCertificate(dir_.path(), name, host, ip);
  }
  // One message to `server` through a fresh client.
  bool Send(const std::string& server, SMTPSecurity security, const std::string& user,
            const std::string& password) {
    // A new client for each message, so nothing carries over from an earlier attempt; what client_
    // reports is about the latest Send only. Before the first Send the pointer is null.
    client_ = std::make_unique<SMTPClient>(security);
    client_->SetRecipient("5551234@vtext.com");
    client_->SetSender("me@example.com");
    client_->SetSubject("SMS Access");
    client_->SetCredentials(user, password);
    return client_->Deliver(server, "TarvexSMS::IP::Updater/127.0.0.1/40000", 10000);
  }
  TempDir dir_;
  std::unique_ptr<SMTPClient> client_;
};

// The parameter is the login mechanism handed to the gateway as --smtp-auth.
class GatewayLogin : public SmtpServers, public ::testing::WithParamInterface<const char*> {};

// Delivers once with the right password and once with a wrong one through the same gateway, whose
// log shows what really arrived.
TEST_P(GatewayLogin, AfterStartTlsWithTheTestsOwnTrustAnchor) {
  TestCertificate cert = Certificate();
  SimulatedGateway gateway({"--smtp-tls", cert.certFile + "," + cert.keyFile, "--smtp-auth",
                            GetParam(), "--smtp-user", "alice", "--smtp-password", "secret"});
  ASSERT_FALSE(gateway.SmtpAddress().empty());
  SMTPSecurity security;
  // The gateway's own certificate serves as the trust anchor, so no authority from outside the
  // test is needed.
  security.caFile = cert.certFile;
  ASSERT_TRUE(Send(gateway.SmtpAddress(), security, "alice", "secret"))
      << client_->LastError() << gateway.Log();
  EXPECT_TRUE(client_->Secure());
  EXPECT_TRUE(client_->Authenticated());
  // The acknowledgement may reach the log after Send has returned, so it is polled for; the checks
  // below rely on the log having come that far.
  ASSERT_TRUE(WaitUntil([&] { return Contains(gateway.Log(), "acknowledgement 01 01 00 00"); }))
      << gateway.Log();
  EXPECT_TRUE(Contains(gateway.Log(), "TarvexSMS::IP::Updater/127.0.0.1/40000"));
  EXPECT_FALSE(Contains(gateway.Log(), "violation")) << gateway.Log();
  EXPECT_FALSE(Contains(gateway.Log(), "secret")) << "the password never shows in a log";

  // A wrong password is refused, and the server's refusal of the mail decides.
  EXPECT_FALSE(Send(gateway.SmtpAddress(), security, "alice", "wrong"));
  // Both parts must be in the message: the server's 530 reply and the note that the login had been
  // refused before it.
  EXPECT_TRUE(Contains(client_->LastError(), "530")) << client_->LastError();
  EXPECT_TRUE(Contains(client_->LastError(), "login was refused")) << client_->LastError();
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, GatewayLogin, ::testing::Values("LOGIN", "PLAIN", "CRAM-MD5"),
                         [](const auto& p) {
                           std::string name = p.param;
                           // GoogleTest accepts no hyphen in a parameterised test's name, so
                           // "CRAM-MD5" becomes "CRAMMD5".
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// The gateway serves one certificate while the client trusts another, so the delivery must fail at
// the TLS step. The log then has to show that neither a login nor a sender was transmitted.
TEST_F(SmtpServers, AnUntrustedCertificateIsRefusedAndNothingIsSent) {
  TestCertificate cert = Certificate();
  TestCertificate other = Certificate("other");
  SimulatedGateway gateway({"--smtp-tls", cert.certFile + "," + cert.keyFile, "--smtp-auth",
                            "LOGIN", "--smtp-user", "alice", "--smtp-password", "secret"});
  ASSERT_FALSE(gateway.SmtpAddress().empty());
  SMTPSecurity security;
  security.caFile = other.certFile;
  EXPECT_FALSE(Send(gateway.SmtpAddress(), security, "alice", "secret"));
  // The message has to name the server as well as the certificate, so that a user can tell which
  // connection was refused.
  EXPECT_TRUE(Contains(client_->LastError(), gateway.SmtpAddress())) << client_->LastError();
  EXPECT_TRUE(Contains(client_->LastError(), "certificate")) << client_->LastError();
  EXPECT_EQ(client_->CertificateProblem(), platform::TlsCertificateProblem::kUntrustedIssuer);
  EXPECT_FALSE(client_->Secure());
  std::string log = gateway.Log();
  EXPECT_FALSE(Contains(log, "C: AUTH")) << log;
  EXPECT_FALSE(Contains(log, "C: MAIL")) << log;
}

// The gateway is started without a certificate, so the session stays unencrypted. With default
// settings the client must give up before AUTH and name the setting that would permit it; with
// allowPlainAuth the same gateway accepts the login, and Secure still reports false.
TEST_F(SmtpServers, LoginWithoutEncryptionOnlyWhenAllowed) {
  SimulatedGateway gateway(
      {"--smtp-auth", "LOGIN", "--smtp-user", "alice", "--smtp-password", "secret"});
  ASSERT_FALSE(gateway.SmtpAddress().empty());
  EXPECT_FALSE(Send(gateway.SmtpAddress(), SMTPSecurity(), "alice", "secret"));
  EXPECT_FALSE(Contains(gateway.Log(), "C: AUTH")) << gateway.Log();
  EXPECT_TRUE(Contains(client_->LastError(), "AllowPlainAuth")) << client_->LastError();

  SMTPSecurity allowed;
  allowed.allowPlainAuth = true;
  EXPECT_TRUE(Send(gateway.SmtpAddress(), allowed, "alice", "secret")) << client_->LastError();
  EXPECT_TRUE(client_->Authenticated());
  EXPECT_FALSE(client_->Secure());
}

// One server setup and the login expected from it: `name` becomes the test's name, `excluded`
// lists the mechanisms the server is told to leave out, and `mechanism` is the one its login
// record must show.
struct AiosmtpdCase {
  const char* name;
  const char* mode;
  std::vector<std::string> excluded;
  const char* mechanism;
};

class RealServer : public SmtpServers, public ::testing::WithParamInterface<AiosmtpdCase> {};

TEST_P(RealServer, DeliversAfterTheLogin) {
  const AiosmtpdCase& c = GetParam();
  TestCertificate cert = Certificate();
  AiosmtpdServer server(cert, c.mode, c.excluded);
  ASSERT_FALSE(server.Address().empty()) << server.Log();
  SMTPSecurity security;
  security.caFile = cert.certFile;
  // Only the implicit case sets this port; the others keep the default and go through STARTTLS.
  // The conversion to std::string makes this compare the text, where two const char* would compare
  // addresses.
  if (std::string(c.mode) == "implicit") security.implicitTlsPort = server.Port();
  ASSERT_TRUE(Send(server.Address(), security, "alice", "secret"))
      << client_->LastError() << server.Log();
  EXPECT_TRUE(client_->Secure());
  EXPECT_TRUE(client_->Authenticated());
  auto records = server.Records();
  // An assertion rather than an expectation, because the lines below index both records: the login
  // first, then the message.
  ASSERT_EQ(records.size(), 2u) << server.Log();
  // For the first case this is {"auth": "LOGIN", "ok": true}, compared as a whole, spaces
  // included.
  EXPECT_EQ(records[0], std::string("{\"auth\": \"") + c.mechanism + "\", \"ok\": true}");
  EXPECT_TRUE(Contains(records[1], "\"from\": \"me@example.com\"")) << records[1];
  EXPECT_TRUE(Contains(records[1], "\"to\": [\"5551234@vtext.com\"]")) << records[1];
  // The record holds line ends in escaped form, so the doubled backslashes match a literal \r\n in
  // its text. The empty line between subject and body also shows that Subject is the last header.
  EXPECT_TRUE(
      Contains(records[1], "Subject: SMS Access\\r\\n\\r\\nTarvexSMS::IP::Updater/127.0.0.1/40000"))
      << records[1];
  EXPECT_TRUE(Contains(records[1], "\"user\": \"alice\"")) << records[1];
}

// Excluding one of LOGIN and PLAIN forces the other; with nothing excluded, the client is expected
// to choose LOGIN.
INSTANTIATE_TEST_SUITE_P(
    Logins, RealServer,
    ::testing::Values(AiosmtpdCase{"LoginAfterStartTls", "starttls", {"PLAIN"}, "LOGIN"},
                      AiosmtpdCase{"PlainAfterStartTls", "starttls", {"LOGIN"}, "PLAIN"},
                      AiosmtpdCase{"ImplicitTls", "implicit", {}, "LOGIN"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SmtpServers, ARealServerWhoseCertificateDoesNotFitGetsNothing) {
  using platform::TlsCertificateProblem;
  // `served` is what the server presents, `trusted` is what the client gets as its anchor, and
  // `problem` is the reason it must report.
  struct Case {
    const char* name;
    TestCertificate served, trusted;
    TlsCertificateProblem problem;
  };
  TestCertificate good = Certificate();
  TestCertificate otherAnchor = Certificate("anchor");
  TestCertificate otherName = Certificate("elsewhere", "elsewhere.test", "127.0.0.2");
  // In the second case the client trusts the very certificate that is served, so the issuer cannot
  // be the reason for the refusal and only the name is left.
  const Case cases[] = {
      {"UnknownIssuer", good, otherAnchor, TlsCertificateProblem::kUntrustedIssuer},
      {"OtherName", otherName, otherName, TlsCertificateProblem::kOtherName}};
  // Each round has a server of its own, so empty records speak for that case alone; c.name in the
  // messages tells the rounds apart.
  for (const Case& c : cases) {
    AiosmtpdServer server(c.served, "starttls");
    ASSERT_FALSE(server.Address().empty()) << server.Log();
    SMTPSecurity security;
    security.caFile = c.trusted.certFile;
    EXPECT_FALSE(Send(server.Address(), security, "alice", "secret")) << c.name;
    EXPECT_TRUE(Contains(client_->LastError(), "certificate")) << client_->LastError();
    EXPECT_EQ(client_->CertificateProblem(), c.problem) << c.name;
    EXPECT_TRUE(server.Records().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tovrel::test
