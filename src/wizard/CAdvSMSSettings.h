#pragma once
// The "Advanced SMS Settings..." dialog's logic: the mail transport, the trigger's time-out and
// the SMTP account. It is filled from the common settings and the run's settings when it opens
// and stores its seven values back only when the user leaves it with OK. A front-end shows it
// modally: it draws Values(), lets the user edit them, and on OK hands them to OnOk.
// User-interface thread only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/SessionSettings.h"

namespace tovrel {

class CommonINISettings;

class CAdvSMSSettings {
 public:
  static constexpr const char* kCaption = "Advanced SMS Settings...";
  static constexpr const char* kExplanation =
      "To initiate an update through SMS, it is necessary to send an e-mail to trigger the SMS "
      "message to be sent to the modem.";
  static constexpr const char* kTransportExplanation =
      "If MAPI is selected as the transport, your local MAPI compliant e-mail program will be "
      "used, otherwise if SMTP is selected, the SMTP (e-mail send) server to use and the e-mail "
      "address to send the message from (i.e. your e-mail address) is required:";
  // The longest trigger time-out, in seconds.
  static constexpr std::int32_t kMaxTimeout = 600;
  static constexpr const char* kTimeoutOutOfRange =
      "Please enter a Timeout between 0 and 600 seconds.";

  // Control labels, in the dialog's order.
  static constexpr const char* kTransportLabel = "&Transport:";
  static constexpr const char* kTimeoutLabel = "Timeout:";
  static constexpr const char* kServerLabel = "S&MTP server:";
  static constexpr const char* kFromLabel = "&Your e-mail address:";
  static constexpr const char* kHostLabel = "&Your pu&blic IP addr (optional):";
  static constexpr const char* kUsernameLabel = "SMTP username: (if required)";
  static constexpr const char* kPasswordLabel = "SMTP password: (if required)";

  struct Values {
    int transportIndex = 0;  // index into Transports(); -1: none selected
    std::string timeout;     // decimal seconds, as typed
    std::string smtpServer;
    std::string smtpFrom;
    std::string hostAddress;
    std::string smtpUsername;
    std::string smtpPassword;  // shown masked
  };

  // Fills the dialog from `common` (Transport and Timeout) and `settings` (the five texts).
  // Both must outlive the dialog.
  CAdvSMSSettings(CommonINISettings& common, SessionSettings& settings);

  // The transport list's entries with their values: "SMTP" 0, then "MAPI" 1.
  static const std::vector<std::pair<std::string, std::int32_t>>& Transports();

  const Values& GetValues() const { return values_; }

  // Why `values` cannot be accepted (the time-out is no number from 0 to kMaxTimeout), or
  // empty.
  static std::string Check(const Values& values);

  // OK with the values the user left in the dialog: when Check passes, stores the transport and
  // time-out into the common settings and the five texts into the run's settings and returns
  // an empty text; otherwise stores nothing and returns Check's reason, and the dialog stays
  // open.
  std::string OnOk(const Values& values);

 private:
  CommonINISettings& common_;
  SessionSettings& settings_;
  Values values_;
};

}  // namespace tovrel
