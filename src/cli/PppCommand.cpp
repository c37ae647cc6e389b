// `tovrel-cli update --interface PPP`: the Direct PPP link's updater, as the Configuration
// page's "PPP" record makes it.
#include <fmt/format.h>

#include <atomic>

#include "app/SessionSettings.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "net/AirUpdater.h"
#include "platform/SerialPort.h"
#include "platform/Signals.h"
#include "ppp/PPPPorts.h"
#include "ppp/PPPSocket.h"
#include "updater/StringTable.h"

namespace tovrel::cli {

std::unique_ptr<Updater> MakePppUpdater(const std::string& port, SessionSettings& s,
                                        const std::string& modemPassword, std::string& error) {
  s.portName = port;
  if (PPPPortNumber(port) == 0) {
    error = port +
            " cannot carry the Direct PPP link: give COM1 to COM31 or a device path such as "
            "/dev/ttyUSB0.";
    return nullptr;
  }
  // The port is opened and closed first, as for the boot loader, so that a port that cannot
  // be used is named with the reason.
  {
    auto opened = platform::OpenSerialPort(port);
    if (!opened) {
      error = opened.message();
      return nullptr;
    }
  }

  auto socket = std::make_unique<PPPSocket>();
  socket->SetLogSink([&s](std::string_view note) { s.updateLog.Line(note); });
  socket->SetDefaultPassword(s.defaultPassword);
  // Ctrl-C while dialling stops the dialling at its next port setting.
  std::atomic<bool> cancelled{false};
  PPPSocket* dialling = socket.get();
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal) {
        cancelled.store(true);
        dialling->Close();
      });
  const bool connected =
      socket->ConnectPort(kDirectPPPAddress, kDirectPPPPort, port, kDirectPPPFlags);
  if (watcher.ok()) watcher.value().reset();
  if (cancelled.load()) {
    error = "Update cancelled by user.";
    return nullptr;
  }
  if (!connected) {
    const std::string reason = socket->Link() ? socket->Link()->LastError() : std::string();
    error = PlainText(LoadString(116)) + (reason.empty() ? "" : " (" + reason + ")");
    return nullptr;
  }
  auto updater = std::make_unique<AirUpdater>();
  updater->SetSocket(std::move(socket));
  updater->SetPassword(modemPassword);
  return updater;
}

}  // namespace tovrel::cli
