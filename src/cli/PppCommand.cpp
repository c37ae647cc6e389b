// `tovrel-cli update --interface PPP`: the Direct PPP link's updater, made as the Configuration
// page's "PPP" record makes it, with Ctrl-C stopping the dialling.
#include <atomic>
#include <mutex>

#include "app/SessionSettings.h"
#include "cli/Commands.h"
#include "cli/ConsoleFrontEnd.h"
#include "platform/Signals.h"
#include "updater/StringTable.h"
#include "wizard/UpdaterFactory.h"

namespace tovrel::cli {

std::unique_ptr<Updater> MakePppUpdater(const std::string& port, SessionSettings& s,
                                        const std::string& modemPassword, std::string& error) {
  // Ctrl-C while dialling stops the dialling at its next port setting.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  PPPSocket* dialling = nullptr;  // guarded by mutex
  auto watcher = platform::WatchSignals(
      {platform::Signal::kInterrupt, platform::Signal::kTerminate}, [&](platform::Signal) {
        cancelled.store(true);
        std::lock_guard<std::mutex> lock(mutex);
        if (dialling) dialling->Close();
      });
  PppFailure failure;
  std::unique_ptr<AirUpdater> updater =
      tovrel::MakePppUpdater(port, modemPassword, s, &failure, [&](PPPSocket* socket) {
        std::lock_guard<std::mutex> lock(mutex);
        dialling = socket;
        if (socket && cancelled.load()) socket->Close();
      });
  if (watcher.ok()) watcher.value().reset();
  if (cancelled.load() && failure.kind != PppFailure::Kind::kPort) {
    error = "Update cancelled by user.";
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
