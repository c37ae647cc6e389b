#pragma once
// Mail servers that the tests start on loopback: the simulated modem's SMS gateway and a real
// SMTP server (Debian's python3-aiosmtpd), each in a temporary folder of its own.

#include <memory>
#include <string>
#include <vector>

#include "TestCertificates.h"
#include "TestSupport.h"
#include "platform/Process.h"

namespace tovrel::test {

// tovrel-modem-sim --ota 127.0.0.1:0 --smtp 127.0.0.1:0 EXTRA...
class SimulatedGateway {
 public:
  explicit SimulatedGateway(const std::vector<std::string>& extra);
  ~SimulatedGateway();
  // The gateway's "HOST:PORT"; empty when it did not start (the test has failed then).
  const std::string& SmtpAddress() const { return smtp_; }
  const std::string& OtaAddress() const { return ota_; }
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<platform::Process> process_;
  std::string smtp_, ota_;
};

// An aiosmtpd server that requires a login (user "alice", password "secret") after STARTTLS
// ("starttls") or on a connection that is TLS from the first byte ("implicit"), with the
// certificate `cert`. Every login attempt and message is recorded as a JSON line.
class AiosmtpdServer {
 public:
  AiosmtpdServer(const TestCertificate& cert, const std::string& mode,
                 const std::vector<std::string>& excludedMechanisms = {});
  ~AiosmtpdServer();
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const;
  // The JSON lines recorded so far.
  std::vector<std::string> Records() const;
  std::string Log() const;

 private:
  TempDir dir_;
  std::unique_ptr<platform::Process> process_;
  std::string address_;
};

}  // namespace tovrel::test
