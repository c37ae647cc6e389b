#pragma once
// How the Configuration page turns the user's choice into a configured updater, in functions
// that need no page, so that every front-end (the wizard, the command line) builds its
// updaters through the same code.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/SessionSettings.h"
#include "net/AirUpdater.h"
#include "ppp/PPPSocket.h"
#include "serial/SerialUpdater.h"
#include "updater/Updater.h"

namespace tovrel {

class CommonINISettings;
class NetworkCarrierSet;

// The line rates that the Configuration page offers for the "Boot" interface: the texts of
// the line-rate codes kFirstOfferedBaudCode to 7.
inline constexpr unsigned kFirstOfferedBaudCode = 4;  // "19200"
inline constexpr unsigned kOfferedBaudCount = 4;

// An over-the-air updater on a buffered UDP socket aimed at `host`:`port`, with the modem
// password `password`. The socket is bound within the outbound port range of `settings`
// (Connect) unless both ends are 0 (SetPeer, a port the system chooses). The caller keeps the
// address as the user gave it in settings.modemAddress. Returns null when `host` is empty or the
// socket cannot be opened, with the reason in `*socketError` (when given; it may be empty).
std::unique_ptr<AirUpdater> MakeAirUpdater(const std::string& host, std::uint16_t port,
                                           const std::string& password, SessionSettings& settings,
                                           std::string* socketError = nullptr);

// What an SMS-triggered update needs besides the session's SMTP values.
struct SmsTarget {
  std::string number;    // the modem's SMS number
  std::string carrier;   // the carrier's name as the carrier table lists it
  std::string password;  // the modem password
  // The mail transport (0 SMTP, 1 MAPI); nothing: the common settings' Transport.
  std::optional<std::int32_t> transport;
};

// Whether the SMTP values that the trigger needs are set: the server and the sender.
bool SmtpSettingsComplete(const SessionSettings& settings);

// An SMS-triggered updater: sets settings.smsNumber and carrierName, binds a buffered UDP socket
// within the outbound port range, and configures the updater in the order the trigger expects
// (acknowledgement time-out 0, SMS address from `carriers`, socket, server, sender,
// credentials, host address when set, modem password). Returns null when the socket cannot be
// bound, with its reason in `*socketError`. `common` and `settings` must outlive the updater.
std::unique_ptr<Updater> MakeSmsUpdater(const SmsTarget& target, SessionSettings& settings,
                                        CommonINISettings& common,
                                        const NetworkCarrierSet& carriers,
                                        std::string* socketError = nullptr);

// Why the Direct PPP link's updater could not be made.
struct PppFailure {
  enum class Kind {
    kNone,
    kPort,  // the port cannot carry the link or cannot be opened; `reason` says which
    kLink,  // the modem did not come up on the link; `reason` is the link's last error
  };
  Kind kind = Kind::kNone;
  std::string reason;
};

// An over-the-air updater on the Direct PPP link: sets settings.portName to `port`, opens and
// closes the port (a port the link cannot use is named with the reason), then dials the modem
// on it (PPPSocket::ConnectPort to kDirectPPPAddress, kDirectPPPPort, with the rates of
// kDirectPPPFlags), with the dialling notes in the update log and `settings.defaultPassword`
// for the modem's password reset, and gives the updater the socket and the modem password
// `password`. Dialling blocks the caller while it tries the rates. `dialling`, when given, is
// called with the socket before the dial and with null once it has ended; another thread may
// Close that socket meanwhile to stop the dial. Returns null, with `*failure` set when given,
// when the port cannot be used or the link does not come up.
std::unique_ptr<AirUpdater> MakePppUpdater(const std::string& port, const std::string& password,
                                           SessionSettings& settings, PppFailure* failure = nullptr,
                                           const std::function<void(PPPSocket*)>& dialling = {});

// MakePppUpdater for a dial on a thread other than the one that owns the run's settings: it
// touches no settings. The dialling notes go to `log`, `defaultPassword` is the one of the
// modem's password reset, and `stop`, when given, ends the dial as soon as it can once it is
// made (from any thread, also before the dial has begun); the result is then null with
// PppFailure::Kind::kLink. `log` must outlive the updater.
std::unique_ptr<AirUpdater> DialPppUpdater(const std::string& port, const std::string& password,
                                           const std::string& defaultPassword, UpdateLog& log,
                                           PppFailure* failure = nullptr,
                                           std::shared_ptr<const PPPDialStop> stop = nullptr);

// The serial updater's settings taken from the run's settings.
SerialUpdaterSettings SerialSettingsFrom(const SessionSettings& settings);

// A serial updater that reads `settings` at the start of every update; `settings` must
// outlive it.
std::unique_ptr<SerialUpdater> MakeSerialUpdater(SessionSettings& settings);

}  // namespace tovrel
