/*
 * Builds the fixed set of error instances and hands out pointers to them, chosen by name, by code,
 * by certificate refusal or by the modem's status byte. Most lookups share one Instances object,
 * which All creates at the first call; the certificate refusals have an object of their own, made
 * when one is first asked for. Creating Instances loads a string-table text, so LoadString must be
 * usable by the first lookup, even if that is only OkResult.
 */
#include "updater/UpdaterError.h"

#include <array>

#include "updater/StringTable.h"

namespace tovrel {

UpdaterError::UpdaterError(std::uint8_t code, std::string message)
    : code_(code), message_(std::move(message)) {}
UpdaterError::~UpdaterError() = default;
std::uint8_t UpdaterError::Code() const { return code_; }
const std::string& UpdaterError::Message() const { return message_; }

namespace {
// The string-table text as a 256-character buffer would keep it.
std::string ResourceText(int id) {
  std::string text = LoadString(id);
  // The 256th character of such a buffer is the terminating null, so 255 remain for text. The cut
  // counts bytes: a text of 300 keeps its first 255, and one of exactly 255 stays whole.
  if (text.size() > 255) text.resize(255);
  return text;
}
}  // namespace

// The base class is built before id_, so the text is looked up with the argument `id`; id_ has no
// value yet at that point. The text is fetched once, here, and stays the same afterwards.
ResourceStringError::ResourceStringError(std::uint8_t code, int id)
    : UpdaterError(code, ResourceText(id)), id_(id) {}

namespace {

// Callers compare the addresses of these members, so a second object of this struct would break
// the comparison. Codes repeat across the classes: wrongHardware, differentProduct and the first
// entry of air all have code 1 and are three different results.
struct Instances {
  UpdaterError ok{0, "OK"};
  UpdaterError generic{255, "An error has occurred."};
  ResourceStringError wrongHardware{1, 117};

  ProgrammingError differentProduct{
      1, "This updater is for a different product than that currently attempting to update."};
  ProgrammingError requiredFirmware{2, "Unable to load the required firmware. Aborting."};
  ProgrammingError zepraFirmware{
      3, "Unable to load the ZEPRA firmware. Please ensure it is a valid image."};
  ProgrammingError modemFirmware{
      4, "Unable to load the modem firmware. Please ensure they are valid images."};
  ProgrammingError tooLarge{
      5,
      "The size of ZEPRA and the modem firmware together exceeds the maximum allowable "
      "over-the-air.\r\nTo perform this update, either perform it through a serial link or to "
      "perform it over-the-air,\r\nplease get an updater to update the modem firmware from "
      "Tarvex and apply it first.\r\n"};
  ProgrammingError bootFirmware{
      7, "Unable to load the boot firmware. Please ensure it is a valid image."};

  // Available only through NvramEraseFailedError; ProgrammingErrorInstance returns null for 8.
  ProgrammingError nvramEraseFailed{
      8,
      "The firmware was written, but erasing NVRAM failed: NVRAM still holds what it held "
      "before.\r\nRun the update with the NVRAM erase again before the modem is used."};

  // Position and code part after the tenth entry, as there is no code 11: air[9] holds code 10,
  // air[10] code 12 and air[11] code 13. ErrorForModemStatus depends on the positions and
  // AirUpdaterErrorInstance on the codes, so inserting or moving an entry changes which error a
  // status byte yields.
  AirUpdaterError air[12] = {
      {1, "An invalid address is specified in the provided firmware."},
      {2, "Unable to write the firmware to the modem flash."},
      {3, "Unable to erase the modem flash."},
      {4, "Firmware image is corrupt."},
      {5, "Unable to synchronize with the modem."},
      {6, "An initialization is already in progress. Please try again later."},
      {7, "An update is currently in progress."},
      {8, "Update protocol in modem is incompatible with this loader."},
      {9, "Password is invalid."},
      {10, "Modem is in low power mode. Please try again later."},
      {12, "Unable to connect to the specified modem."},
      {13, "Timeout occured while updating the modem."},
  };

  // Kept outside air, so a search by code does not find it and a status byte of 14 from the modem
  // does not produce it either.
  AirUpdaterError commitUnconfirmed{
      14,
      "The firmware was sent, but the modem did not confirm the commit. Check the modem's "
      "identity and firmware (tovrel-cli identify) before relying on it."};

  AirUpdaterError beyondVersionOne{
      15,
      "The firmware reaches beyond the first megabyte of memory, which this modem's update "
      "protocol (version 1) cannot address. Nothing was sent. Update this modem over a serial "
      "cable through its boot loader instead."};

  AirSMSUpdaterError smsAddress{101, "A valid SMS e-mail address has not been provided."};
  AirSMSUpdaterError smsNoAck{
      102,
      "No acknowledgement has been received from the modem.\r\nEnsure that the provided number "
      "is correct, the host is online, and the provided SMTP settings are valid."};
};

// The text of MailCertificateRefusedError for `reason`.
std::string CertificateRefusedText(const char* reason) {
  // `reason` must be a clause that reads on after the colon and before ", so the SMS trigger",
  // without a full stop of its own. The first literal is made a std::string because two character
  // pointers cannot be added.
  return std::string("The mail server's certificate was refused: ") + reason +
         ", so the SMS trigger was not sent.\r\nA certificate is accepted when it is valid, "
         "names the server, and comes from an authority of the system's trust store or of the "
         "PEM file that [SMTP] \"CAFile\" of the common settings (Common.ini) names.";
}

struct CertificateInstances {
  AirSMSUpdaterError untrustedIssuer{
      103, CertificateRefusedText("it does not come from an authority that this computer trusts "
                                  "(it is signed by itself or by an authority not known here)")};
  AirSMSUpdaterError expired{104, CertificateRefusedText("it has expired")};
  AirSMSUpdaterError notYetValid{
      105,
      CertificateRefusedText("it is not valid yet (check the date and time of this computer)")};
  AirSMSUpdaterError otherName{
      106, CertificateRefusedText("it is issued for another name than the server's (give the "
                                  "server by the name its certificate names)")};
  AirSMSUpdaterError other{
      107, CertificateRefusedText("it did not pass the check (revoked, a signature that does not "
                                  "verify, or an insecure algorithm)")};
};

// Created on first use and never destroyed, so results stay valid until the process ends,
// also in threads that outlive main.
const Instances& All() {
  // A local static is initialised once even when several threads arrive together, so all of them
  // get the same addresses.
  static const Instances* instances = new Instances();
  return *instances;
}

}  // namespace

const UpdaterError* OkResult() { return &All().ok; }
const UpdaterError* GenericFailure() { return &All().generic; }
const UpdaterError* WrongHardwareError() { return &All().wrongHardware; }

const UpdaterError* ProgrammingErrorInstance(int code) {
  const Instances& i = All();
  switch (code) {
    case 1:
      return &i.differentProduct;
    case 2:
      return &i.requiredFirmware;
    case 3:
      return &i.zepraFirmware;
    case 4:
      return &i.modemFirmware;
    case 5:
      return &i.tooLarge;
    case 7:
      return &i.bootFirmware;
    default:
      // Reached for 6 and 8 as well as for numbers out of range. IsGenericFailure counts null as a
      // failure, so passing this result on cannot look like success.
      return nullptr;
  }
}

const UpdaterError* AirUpdaterErrorInstance(int code) {
  // The loop variable is a reference because the address of the array element itself is the
  // result. The search goes by code, since the index is not the code.
  for (const AirUpdaterError& e : All().air) {
    if (e.Code() == code) return &e;
  }
  return nullptr;
}

// The certificate refusals, 103 to 107, give null here; MailCertificateRefusedError is the way to
// them.
const UpdaterError* AirSMSUpdaterErrorInstance(int code) {
  if (code == 101) return &All().smsAddress;
  if (code == 102) return &All().smsNoAck;
  return nullptr;
}

const UpdaterError* MailCertificateRefusedError(CertificateRefusal why) {
  static const CertificateInstances* instances = new CertificateInstances();
  // Without a default label a compiler can warn when a new CertificateRefusal has no case. A value
  // outside the enum leaves the switch and gets the general refusal below.
  switch (why) {
    case CertificateRefusal::kUntrustedIssuer:
      return &instances->untrustedIssuer;
    case CertificateRefusal::kExpired:
      return &instances->expired;
    case CertificateRefusal::kNotYetValid:
      return &instances->notYetValid;
    case CertificateRefusal::kOtherName:
      return &instances->otherName;
    case CertificateRefusal::kOther:
      break;
  }
  return &instances->other;
}

// These three search air at each call and would return null if their code were taken out of it.
const UpdaterError* FirmwareCorruptError() { return AirUpdaterErrorInstance(4); }
const UpdaterError* CannotConnectError() { return AirUpdaterErrorInstance(12); }
const UpdaterError* UpdateTimeoutError() { return AirUpdaterErrorInstance(13); }
const UpdaterError* CommitUnconfirmedError() { return &All().commitUnconfirmed; }
const UpdaterError* BeyondVersionOneError() { return &All().beyondVersionOne; }
const UpdaterError* NvramEraseFailedError() { return &All().nvramEraseFailed; }

const UpdaterError* ErrorForModemStatus(std::uint8_t status) {
  const Instances& i = All();
  // The index is the status byte and air counts from zero, so status n gives air[n - 1]: status 4
  // gives air[3] with code 4, but status 11 gives air[10] with code 12. The stored addresses stay
  // valid because the instances are never moved or freed.
  static const std::array<const UpdaterError*, 13> table = {
      &i.ok,     &i.air[0], &i.air[1], &i.air[2], &i.air[3],  &i.air[4],  &i.air[5],
      &i.air[6], &i.air[7], &i.air[8], &i.air[9], &i.air[10], &i.air[11],
  };
  // A status byte can be as high as 255, so the size is tested before the table is read; 13 is the
  // first value that gets the generic failure.
  return status < table.size() ? table[status] : &i.generic;
}

}  // namespace tovrel
