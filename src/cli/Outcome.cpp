#include "cli/Outcome.h"

#include "updater/UpdaterError.h"

namespace tovrel::cli {

const char* CodeOf(int status) {
  switch (status) {
    case kExitOk:
      return "ok";
    case kExitUsage:
      return "usage";
    case kExitNoContact:
      return "no-contact";
    case kExitRefused:
      return "refused";
    case kExitBadImage:
      return "bad-image";
    case kExitUnconfirmed:
      return "unconfirmed";
    case kExitInterrupted:
    case kExitTerminated:
      return "cancelled";
    default:
      return "line";
  }
}

int StatusOf(const UpdaterError* result, const UpdaterError* noContact, bool atCommit) {
  if (result == OkResult()) return kExitOk;
  if (result != nullptr && result == noContact) return kExitNoContact;
  if (result == CommitUnconfirmedError()) return kExitUnconfirmed;
  if (atCommit && !IsGenericFailure(result)) return kExitRefused;
  if (result == WrongHardwareError()) return kExitRefused;
  // The session's checks: another product or too large for it; images that do not load.
  if (result == ProgrammingErrorInstance(1) || result == ProgrammingErrorInstance(5))
    return kExitRefused;
  for (int code : {2, 3, 4, 7}) {
    if (result == ProgrammingErrorInstance(code)) return kExitBadImage;
  }
  // The modem's statuses: an address it will not take and an image it calls corrupt are the
  // file's fault; busy, protocol, password and low power are refusals; the rest happened on
  // the line or in the modem's flash.
  for (int code : {1, 4}) {
    if (result == AirUpdaterErrorInstance(code)) return kExitBadImage;
  }
  for (int code : {6, 7, 8, 9, 10}) {
    if (result == AirUpdaterErrorInstance(code)) return kExitRefused;
  }
  // An image whose addresses a version-1 modem cannot reach is a size the modem refuses.
  if (result == BeyondVersionOneError()) return kExitRefused;
  if (result == CannotConnectError()) return kExitNoContact;
  // The SMS trigger: no gateway address for that carrier is the user's input; no answer from
  // the modem is no contact.
  if (result == AirSMSUpdaterErrorInstance(101)) return kExitUsage;
  if (result == AirSMSUpdaterErrorInstance(102)) return kExitNoContact;
  // A refused certificate of the mail server: no trigger went out, so the modem was not reached.
  for (CertificateRefusal why : {CertificateRefusal::kUntrustedIssuer, CertificateRefusal::kExpired,
                                 CertificateRefusal::kNotYetValid, CertificateRefusal::kOtherName,
                                 CertificateRefusal::kOther}) {
    if (result == MailCertificateRefusedError(why)) return kExitNoContact;
  }
  return kExitFailure;
}

}  // namespace tovrel::cli
