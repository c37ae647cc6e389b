#pragma once
// Results of the updaters: immutable error instances, created once and recognised by identity.
//
// A result is a `const UpdaterError*` pointing at one of the instances below; nobody copies,
// changes or frees it. Success is `OkResult()` and the unspecified failure `GenericFailure()`,
// compared by address, never by code. A null result means the same as `GenericFailure()`.

#include <cstdint>
#include <string>

namespace tovrel {

class UpdaterError {
 public:
  UpdaterError(std::uint8_t code, std::string message);
  virtual ~UpdaterError();
  UpdaterError(const UpdaterError&) = delete;
  UpdaterError& operator=(const UpdaterError&) = delete;

  // Unique within the class.
  virtual std::uint8_t Code() const;
  // The text shown to the user and written to the log.
  virtual const std::string& Message() const;

 private:
  std::uint8_t code_;
  std::string message_;
};

// Message from the string table (at most 255 characters kept); keeps the id.
class ResourceStringError : public UpdaterError {
 public:
  ResourceStringError(std::uint8_t code, int id);
  int Id() const { return id_; }

 private:
  int id_;
};

// Failures of the update session's own checks of identity and firmware set.
class ProgrammingError : public UpdaterError {
 public:
  using UpdaterError::UpdaterError;
};

// Failures of the network updater and failure states reported by the modem.
class AirUpdaterError : public UpdaterError {
 public:
  using UpdaterError::UpdaterError;
};

// Failures of the SMS trigger.
class AirSMSUpdaterError : public UpdaterError {
 public:
  using UpdaterError::UpdaterError;
};

// "OK", code 0.
const UpdaterError* OkResult();
// "An error has occurred.", code 255.
const UpdaterError* GenericFailure();
// ResourceStringError 1, string 117 "Wrong hardware! ...".
const UpdaterError* WrongHardwareError();

// The ProgrammingError with `code` (1, 2, 3, 4, 5, 7), or null for any other code.
const UpdaterError* ProgrammingErrorInstance(int code);
// The AirUpdaterError with `code` (1 to 10, 12, 13), or null.
const UpdaterError* AirUpdaterErrorInstance(int code);
// The AirSMSUpdaterError with `code` (101, 102), or null.
const UpdaterError* AirSMSUpdaterErrorInstance(int code);

// Named instances used by several layers.
const UpdaterError* FirmwareCorruptError();  // AirUpdaterError 4
const UpdaterError* CannotConnectError();    // AirUpdaterError 12
const UpdaterError* UpdateTimeoutError();    // AirUpdaterError 13
// AirUpdaterError 14: every image was sent and accepted, but no reply to the commit came, so
// nobody knows whether the modem runs the new firmware. Never a success.
const UpdaterError* CommitUnconfirmedError();
// AirUpdaterError 15: an image reaches past what protocol version 1 can address (the first
// megabyte); refused before anything is sent.
const UpdaterError* BeyondVersionOneError();

// ProgrammingError 8: the boot loader wrote the firmware, but the NVRAM erase before it failed,
// so NVRAM keeps what it held. Not a success, though the new firmware is in place.
const UpdaterError* NvramEraseFailedError();

// Why the mail server's certificate was refused (MailCertificateRefusedError).
enum class CertificateRefusal {
  kUntrustedIssuer,  // not from an authority this computer trusts (self-signed, or unknown)
  kExpired,
  kNotYetValid,
  kOtherName,  // issued for another name than the server's
  kOther,      // revoked, a signature that does not verify, an insecure algorithm
};
// AirSMSUpdaterError 103 to 107, one for each CertificateRefusal in order: the SMS trigger was
// not sent because the mail server's certificate was refused; says why, and what decides which
// certificates are accepted ([SMTP] "CAFile").
const UpdaterError* MailCertificateRefusedError(CertificateRefusal why);

// The 13-entry status table: the modem's status byte to its instance
// (0 OkResult, 1..10 as coded, 11 -> code 12, 12 -> code 13, above 12 GenericFailure).
const UpdaterError* ErrorForModemStatus(std::uint8_t status);

// True for null and for `GenericFailure()`.
inline bool IsGenericFailure(const UpdaterError* e) {
  return e == nullptr || e == GenericFailure();
}

}  // namespace tovrel
