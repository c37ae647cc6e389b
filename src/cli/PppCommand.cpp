// `tovrel-cli update --interface PPP`: the Direct PPP link's updater, made as the Configuration
// page's "PPP" record makes it, with Ctrl-C stopping the dialling.
#include <atomic>
#include <memory>
#include <optional>

#include "app/SessionSettings.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "platform/Signals.h"
#include "updater/StringTable.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel::cli {

std::unique_ptr<Updater> MakePppUpdater(const std::string& port, SessionSettings& settings,
                                        const std::string& modemPassword, std::string& error,
                                        std::optional<platform::Signal>* stoppedBy) {
  // Ctrl-C while dialling stops the dialling within the wait it is in, also one that comes
  // before the link has begun to dial.
  std::atomic<bool> cancelled{false};
  std::atomic<platform::Signal> signal{platform::Signal::kInterrupt};
  auto stop = std::make_shared<PPPDialStop>();
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal which) {
        signal.store(which);
        cancelled.store(true);
        stop->Stop();
      });
  PppFailure failure;
  settings.portName = port;
  std::unique_ptr<AirUpdater> updater = tovrel::DialPppUpdater(
      port, modemPassword, settings.defaultPassword, settings.updateLog, &failure, stop);
  if (watcher.ok()) watcher.value().reset();
  if (cancelled.load() && failure.kind != PppFailure::Kind::kPort) {
    error = signal.load() == platform::Signal::kTerminate ? "Update stopped by SIGTERM."
                                                          : "Update cancelled by user.";
    if (stoppedBy) *stoppedBy = signal.load();
    return nullptr;
  }
  if (!updater) {
    if (failure.kind == PppFailure::Kind::kPort)
      error = failure.reason;
    else
      error =
          PlainText(LoadString(116)) + (failure.reason.empty() ? "" : " (" + failure.reason + ")");
  }
  return updater;
}

}  // namespace tovrel::cli
