// The error instances and the modem's status table: what every layer compares against and shows.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "updater/UpdaterError.h"

namespace tovrel {
namespace {

// Lets a table row state the class its instance must have; kPlain means that none of the four
// derived classes matched.
enum class Kind { kPlain, kResource, kProgramming, kAir, kSms };

// Asks the object for its real type at run time. The pointer form of dynamic_cast gives null on a
// mismatch instead of throwing, so the tests can run in turn and the first match decides.
Kind KindOf(const UpdaterError& e) {
  if (dynamic_cast<const ResourceStringError*>(&e)) return Kind::kResource;
  if (dynamic_cast<const ProgrammingError*>(&e)) return Kind::kProgramming;
  if (dynamic_cast<const AirUpdaterError*>(&e)) return Kind::kAir;
  if (dynamic_cast<const AirSMSUpdaterError*>(&e)) return Kind::kSms;
  return Kind::kPlain;
}

// One expected error: how to fetch it and what it must turn out to be.
struct Instance {
  const char* name;
  // A function rather than a stored pointer, so that a test can fetch the instance twice and
  // compare the addresses.
  std::function<const UpdaterError*()> get;
  Kind kind;
  int code;
  // Compared with the whole message, except in the rows that OwnInstance picks, where it only has
  // to be the beginning.
  const char* message;
};

// The table is built at the first call and shared by later ones. The codes it lists must agree
// with the ranges in OnlyTheListedCodesHaveInstances: there is, for example, no row for
// programming code 6 or air code 11.
const std::vector<Instance>& Instances() {
  // Each helper turns a code into a function that looks it up when called, so programming(3)
  // fetches code 3 later. The inner lambda copies the code because it outlives the helper's
  // parameter; a reference would dangle.
  auto programming = [](int code) { return [code] { return ProgrammingErrorInstance(code); }; };
  auto air = [](int code) { return [code] { return AirUpdaterErrorInstance(code); }; };
  auto sms = [](int code) { return [code] { return AirSMSUpdaterErrorInstance(code); }; };
  static const std::vector<Instance> all = {
      {"Ok", OkResult, Kind::kPlain, 0, "OK"},
      {"Generic", GenericFailure, Kind::kPlain, 255, "An error has occurred."},
      {"WrongHardware", WrongHardwareError, Kind::kResource, 1,
       "Wrong hardware! This setup program is for the Tarvex Halcyx EV-DO+!"},
      {"Programming1", programming(1), Kind::kProgramming, 1,
       "This updater is for a different product than that currently attempting to update."},
      {"Programming2", programming(2), Kind::kProgramming, 2,
       "Unable to load the required firmware. Aborting."},
      {"Programming3", programming(3), Kind::kProgramming, 3,
       "Unable to load the ZEPRA firmware. Please ensure it is a valid image."},
      {"Programming4", programming(4), Kind::kProgramming, 4,
       "Unable to load the modem firmware. Please ensure they are valid images."},
      {"Programming5", programming(5), Kind::kProgramming, 5,
       "The size of ZEPRA and the modem firmware together exceeds the maximum allowable "
       "over-the-air.\r\nTo perform this update, either perform it through a serial link or to "
       "perform it over-the-air,\r\nplease get an updater to update the modem firmware from "
       "Tarvex and apply it first.\r\n"},
      {"Programming7", programming(7), Kind::kProgramming, 7,
       "Unable to load the boot firmware. Please ensure it is a valid image."},
      {"Air1", air(1), Kind::kAir, 1, "An invalid address is specified in the provided firmware."},
      {"Air2", air(2), Kind::kAir, 2, "Unable to write the firmware to the modem flash."},
      {"Air3", air(3), Kind::kAir, 3, "Unable to erase the modem flash."},
      {"Air4", air(4), Kind::kAir, 4, "Firmware image is corrupt."},
      {"Air5", air(5), Kind::kAir, 5, "Unable to synchronize with the modem."},
      {"Air6", air(6), Kind::kAir, 6,
       "An initialization is already in progress. Please try again later."},
      {"Air7", air(7), Kind::kAir, 7, "An update is currently in progress."},
      {"Air8", air(8), Kind::kAir, 8, "Update protocol in modem is incompatible with this loader."},
      {"Air9", air(9), Kind::kAir, 9, "Password is invalid."},
      {"Air10", air(10), Kind::kAir, 10, "Modem is in low power mode. Please try again later."},
      {"Air12", air(12), Kind::kAir, 12, "Unable to connect to the specified modem."},
      {"Air13", air(13), Kind::kAir, 13, "Timeout occured while updating the modem."},
      {"CommitUnconfirmed", CommitUnconfirmedError, Kind::kAir, 14,
       "The firmware was sent, but the modem did not confirm the commit."},
      {"BeyondVersionOne", BeyondVersionOneError, Kind::kAir, 15,
       "The firmware reaches beyond the first megabyte of memory"},
      {"Sms101", sms(101), Kind::kSms, 101, "A valid SMS e-mail address has not been provided."},
      {"Sms102", sms(102), Kind::kSms, 102,
       "No acknowledgement has been received from the modem.\r\nEnsure that the provided number "
       "is correct, the host is online, and the provided SMTP settings are valid."},
      {"CertificateUntrusted",
       [] { return MailCertificateRefusedError(CertificateRefusal::kUntrustedIssuer); }, Kind::kSms,
       103,
       "The mail server's certificate was refused: it does not come from an authority that this "
       "computer trusts"},
      {"CertificateExpired",
       [] { return MailCertificateRefusedError(CertificateRefusal::kExpired); }, Kind::kSms, 104,
       "The mail server's certificate was refused: it has expired"},
      {"CertificateNotYetValid",
       [] { return MailCertificateRefusedError(CertificateRefusal::kNotYetValid); }, Kind::kSms,
       105, "The mail server's certificate was refused: it is not valid yet"},
      {"CertificateOtherName",
       [] { return MailCertificateRefusedError(CertificateRefusal::kOtherName); }, Kind::kSms, 106,
       "The mail server's certificate was refused: it is issued for another name"},
      {"CertificateOther", [] { return MailCertificateRefusedError(CertificateRefusal::kOther); },
       Kind::kSms, 107, "The mail server's certificate was refused: it did not pass the check"},
  };
  return all;
}

// Our own instances (14, 15, 103 to 107) carry a longer explanation; their table text is how
// it begins.
bool OwnInstance(const Instance& i) {
  // Both kind and code are needed, because codes are only meaningful within a kind: Generic has
  // code 255 but is kPlain, so its message is still compared whole.
  return (i.kind == Kind::kAir && i.code >= 14) || (i.kind == Kind::kSms && i.code >= 103);
}

TEST(UpdaterError, EveryInstanceHasItsClassCodeAndText) {
  // Holds addresses, not codes, since different kinds may share a code: WrongHardware,
  // Programming1 and Air1 all have code 1 and must still be three objects.
  std::set<const UpdaterError*> seen;
  for (const Instance& i : Instances()) {
    SCOPED_TRACE(i.name);
    const UpdaterError* e = i.get();
    // Stops the test here on null, as the checks below dereference the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e, i.get()) << "one instance, the same at every call";
    EXPECT_TRUE(seen.insert(e).second) << "shared with another entry";
    EXPECT_EQ(KindOf(*e), i.kind);
    EXPECT_EQ(e->Code(), i.code);
    if (OwnInstance(i)) {
      // With a start position of 0, rfind can match only at the very beginning, so the result 0
      // means that the message starts with the table text.
      EXPECT_EQ(e->Message().rfind(i.message, 0), 0u) << e->Message();
      // A refused certificate names the setting that decides which ones are accepted.
      if (i.kind == Kind::kSms) {
        EXPECT_NE(e->Message().find("[SMTP] \"CAFile\""), std::string::npos) << e->Message();
      }
    } else {
      EXPECT_EQ(e->Message(), i.message);
    }
  }
  // Id() is reached through the derived class; the cast relies on this instance being a
  // ResourceStringError, which the WrongHardware row checks in the loop above.
  EXPECT_EQ(static_cast<const ResourceStringError*>(WrongHardwareError())->Id(), 117);
}

// Looks up each code from 0 to 256 in all three families, so an instance too many fails as well as
// one too few. Codes 14, 15 and 103 to 107 must give null here: those instances are reached only
// through their own functions.
TEST(UpdaterError, OnlyTheListedCodesHaveInstances) {
  for (int code = 0; code <= 256; ++code) {
    SCOPED_TRACE(code);
    // Accepts 1 to 5 and 7.
    const bool programming = code >= 1 && code <= 7 && code != 6;
    const bool air = (code >= 1 && code <= 10) || code == 12 || code == 13;
    const bool sms = code == 101 || code == 102;
    EXPECT_EQ(ProgrammingErrorInstance(code) != nullptr, programming);
    EXPECT_EQ(AirUpdaterErrorInstance(code) != nullptr, air);
    EXPECT_EQ(AirSMSUpdaterErrorInstance(code) != nullptr, sms);
  }
  // The named functions must return the very objects that the lookup by code gives, because
  // callers may compare errors by address.
  EXPECT_EQ(FirmwareCorruptError(), AirUpdaterErrorInstance(4));
  EXPECT_EQ(CannotConnectError(), AirUpdaterErrorInstance(12));
  EXPECT_EQ(UpdateTimeoutError(), AirUpdaterErrorInstance(13));
}

// Spells out the whole mapping. Status 0 is success and 1 to 10 keep their number, while 11 and 12
// move up by one because air code 11 has no instance: status 11 gives code 12, cannot connect, and
// status 12 gives code 13, timeout. From 13 up to 255 the result is the generic failure.
TEST(UpdaterError, TheModemsStatusByteMapsThroughOneTable) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int status = 0; status <= 255; ++status) {
    SCOPED_TRACE(status);
    const UpdaterError* expected = status == 0    ? OkResult()
                                   : status <= 10 ? AirUpdaterErrorInstance(status)
                                   : status <= 12 ? AirUpdaterErrorInstance(status + 1)
                                                  : GenericFailure();
    EXPECT_EQ(ErrorForModemStatus(static_cast<std::uint8_t>(status)), expected);
  }
}

// A null pointer counts as a failure, not as success, so a lookup that finds no instance reads as
// the generic failure when passed to IsGenericFailure.
TEST(UpdaterError, NullAndTheGenericFailureAreTheSameFailure) {
  EXPECT_TRUE(IsGenericFailure(nullptr));
  EXPECT_TRUE(IsGenericFailure(GenericFailure()));
  EXPECT_FALSE(IsGenericFailure(OkResult()));
  // Recognised by identity: another failure with code 255 is not the generic one.
  const UpdaterError other(255, "An error has occurred.");
  EXPECT_FALSE(IsGenericFailure(&other));
}

}  // namespace
}  // namespace tovrel
