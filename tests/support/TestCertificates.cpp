/*
 * Runs the openssl command once to write a key and a certificate signed with it; a run that goes
 * wrong becomes a non-fatal test failure, so the caller gets the two paths back either way.
 */
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "platform/Process.h"

namespace tovrel::test {

TestCertificate MakeTestCertificate(const std::string& folder, const std::string& fileName,
                                    const std::string& name, const std::string& ip) {
  TestCertificate made{folder + "/" + fileName + ".pem", folder + "/" + fileName + ".key"};
  platform::ProcessOptions options;
  options.argv = {"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:prime256v1",
                  "-nodes",
                  "-days",
                  "2",
                  "-subj",
                  "/CN=" + name,
                  "-addext",
                  "subjectAltName=DNS:" + name + ",IP:" + ip,
                  "-keyout",
                  made.keyFile,
                  "-out",
                  made.certFile};
  // Both streams share one file, so reading stdoutPath below also shows what openssl wrote to
  // standard error.
  options.stdoutPath = options.stderrPath = folder + "/" + fileName + ".openssl.log";
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    ADD_FAILURE() << "cannot run openssl (scripts/deps installs it): " << started.message();
    return made;
  }
  auto status = started.value()->Wait(30000);
  // No status means that openssl did not end within 30 seconds, which fails the test just as a
  // nonzero exit does.
  if (!status || *status != 0) {
    ADD_FAILURE() << "openssl could not make a certificate:\n" << ReadFileText(options.stdoutPath);
  }
  return made;
}

}  // namespace tovrel::test
