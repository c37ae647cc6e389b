/*
 * Builds configured updaters for the ways of reaching a modem. The over-the-air and SMS builders
 * open their transport first and hand it to a new updater only when that worked, so a failure
 * gives null and a reason. Both Direct PPP entry points share DialPpp: one records the port in the
 * settings, the other takes plain values so that it can run on another thread. The serial updater
 * gets no open port, but a function that reads the settings when it is called.
 */
#include "wizard/UpdaterFactory.h"

#include "net/BufferedUDPSocket.h"
#include "platform/SerialPort.h"
#include "ppp/PPPPorts.h"
#include "serial/ModuleLoader.h"
#include "settings/CommonINISettings.h"
#include "sms/AirSMSUpdater.h"
#include "sms/NetworkCarrier.h"

namespace tovrel {

std::unique_ptr<AirUpdater> MakeAirUpdater(const std::string& host, std::uint16_t port,
                                           const std::string& password, SessionSettings& settings,
                                           std::string* socketError) {
  if (host.empty()) {  // nothing to look up: no modem was typed or chosen
    if (socketError) *socketError = "no modem address was given";
    return nullptr;
  }
  auto socket = std::make_unique<BufferedUDPSocket>();
  // One end other than 0 is enough to ask for the range: 0 and 17400 still goes to Connect, while
  // 0 and 0 leaves the choice of port to the system.
  bool ok = (settings.minOutboundPort != 0 || settings.maxOutboundPort != 0)
                ? socket->Connect(host, port, settings.minOutboundPort, settings.maxOutboundPort)
                : socket->SetPeer(host, port);
  if (!ok) {
    if (socketError) *socketError = socket->LastError();
    return nullptr;
  }
  auto updater = std::make_unique<AirUpdater>();
  updater->SetSocket(std::move(socket));
  updater->SetPassword(password);
  return updater;
}

bool SmtpSettingsComplete(const SessionSettings& settings) {
  return !settings.smtpServer.empty() && !settings.smtpFrom.empty();
}

std::unique_ptr<Updater> MakeSmsUpdater(const SmsTarget& target, SessionSettings& settings,
                                        CommonINISettings& common,
                                        const NetworkCarrierSet& carriers,
                                        std::string* socketError) {
  // Set before the bind, so both values stay changed even when the bind fails and null is
  // returned.
  settings.smsNumber = target.number;
  settings.carrierName = target.carrier;
  auto socket = std::make_unique<BufferedUDPSocket>();
  if (!socket->BindRange(settings.minOutboundPort, settings.maxOutboundPort)) {
    if (socketError) *socketError = socket->LastError();
    return nullptr;
  }
  auto updater = std::make_unique<AirSMSUpdater>(&common, &settings.updateLog);
  updater->SetAckTimeout(0);
  updater->SetSMSAddress(SMSAddress(target.number, carriers.FindCarrier(target.carrier)));
  updater->SetSocket(std::move(socket));
  updater->SetSMTPServer(settings.smtpServer);
  updater->SetSender(settings.smtpFrom);
  updater->SetCredentials(settings.smtpUsername, settings.smtpPassword);
  if (!settings.hostAddress.empty()) updater->SetHostAddress(settings.hostAddress);
  updater->SetPassword(target.password);
  updater->SetTransport(target.transport);
  updater->SetSendmailProgram(settings.sendmailProgram);
  return updater;
}

namespace {

std::unique_ptr<AirUpdater> DialPpp(const std::string& port, const std::string& password,
                                    const std::string& defaultPassword, UpdateLog& log,
                                    PppFailure* failure,
                                    const std::function<void(PPPSocket*)>& dialling,
                                    std::shared_ptr<const PPPDialStop> stop) {
  // Returns nullptr itself, so that an error path can report and leave in one statement.
  auto fail = [failure](PppFailure::Kind kind, std::string reason) {
    if (failure) *failure = {kind, std::move(reason)};
    return nullptr;
  };
  if (PPPPortNumber(port) == 0) {
    return fail(PppFailure::Kind::kPort,
                port +
                    " cannot carry the Direct PPP link: give COM1 to COM31 or a device path such "
                    "as /dev/ttyUSB0.");
  }
  // Opened and closed first, as for the boot loader, so that a port that cannot be used is
  // named with the reason rather than as a modem that does not answer.
  {
    // The port closes again at the end of this block. The dial below opens it by name, and a
    // handle still held here could get in its way.
    auto opened = platform::OpenSerialPort(port);
    if (!opened) return fail(PppFailure::Kind::kPort, opened.message());
  }

  auto socket = std::make_unique<PPPSocket>();
  // The sink refers to the log and stays with the socket, which passes to the updater, so the log
  // must outlive them.
  socket->SetLogSink([&log](std::string_view note) { log.Line(note); });
  socket->SetDefaultPassword(defaultPassword);
  socket->SetDialStop(std::move(stop));
  if (dialling) dialling(socket.get());
  const bool connected =
      socket->ConnectPort(kDirectPPPAddress, kDirectPPPPort, port, kDirectPPPFlags);
  // Comes before the socket is destroyed on failure or moved into the updater on success, so the
  // caller can drop its pointer while it is still valid.
  if (dialling) dialling(nullptr);
  if (!connected) {
    // Without a link object there is no last error to report, and the reason stays empty.
    return fail(PppFailure::Kind::kLink,
                socket->Link() ? socket->Link()->LastError() : std::string());
  }
  auto updater = std::make_unique<AirUpdater>();
  updater->SetSocket(std::move(socket));
  updater->SetPassword(password);
  return updater;
}

}  // namespace

std::unique_ptr<AirUpdater> MakePppUpdater(const std::string& port, const std::string& password,
                                           SessionSettings& settings, PppFailure* failure,
                                           const std::function<void(PPPSocket*)>& dialling) {
  // Recorded before the port is checked, so the setting keeps this port even when the dial fails.
  settings.portName = port;
  return DialPpp(port, password, settings.defaultPassword, settings.updateLog, failure, dialling,
                 nullptr);
}

std::unique_ptr<AirUpdater> DialPppUpdater(const std::string& port, const std::string& password,
                                           const std::string& defaultPassword, UpdateLog& log,
                                           PppFailure* failure,
                                           std::shared_ptr<const PPPDialStop> stop) {
  return DialPpp(port, password, defaultPassword, log, failure, {}, std::move(stop));
}

SerialUpdaterSettings SerialSettingsFrom(const SessionSettings& s) {
  SerialUpdaterSettings out;
  out.portName = s.portName;
  out.baudCode = s.baudCode;
  out.customSet = s.customSet;
  out.programZepra = s.programZepra;
  out.zepraFileName = s.zepraFileName;
  out.programModem = s.programModem;
  out.modemFileName = s.modemFileName;
  out.nvramEraseMode = s.nvramEraseMode;
  // A negative setting wraps to its unsigned 32-bit form: -1 becomes 4294967295.
  out.nvramOffset = static_cast<std::uint32_t>(s.nvramOffset);
  out.nvramLength = static_cast<std::uint32_t>(s.nvramLength);
  out.nvramSignature = s.nvramSignature;
  out.accessCode = ParseAccessCode(s.moduleAccessCode);
  return out;
}

std::unique_ptr<SerialUpdater> MakeSerialUpdater(SessionSettings& settings) {
  // The lambda holds a reference and takes a fresh copy on each call, so settings changed after
  // this point still reach the updater.
  return std::make_unique<SerialUpdater>([&settings] { return SerialSettingsFrom(settings); },
                                         settings.updateLog);
}

}  // namespace tovrel
