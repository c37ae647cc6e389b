#pragma once
// Certificates that a test makes for itself (with the openssl command), for TLS on loopback.

#include <string>

namespace tovrel::test {

struct TestCertificate {
  std::string certFile;  // PEM; also the trust anchor, since it signs itself
  std::string keyFile;   // PEM, unencrypted
};

// A self-signed certificate for "localhost" and 127.0.0.1 (or for `name` and `ip`), valid for
// two days, written into `folder` as NAME.pem and NAME.key. Fails the test when openssl cannot
// make it.
TestCertificate MakeTestCertificate(const std::string& folder, const std::string& fileName,
                                    const std::string& name = "localhost",
                                    const std::string& ip = "127.0.0.1");

}  // namespace tovrel::test
