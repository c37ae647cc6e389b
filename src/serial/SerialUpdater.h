#pragma once
// The updater that programs the modem through its boot loader over a serial port, and the
// step that catches the boot loader after the modem's reset.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "image/Resources.h"
#include "platform/Status.h"
#include "serial/BootLoader.h"
#include "serial/BootLoaderPort.h"
#include "serial/ModuleLoader.h"
#include "serial/ModuleLoaderPort.h"
#include "serial/ResourceLookup.h"
#include "updater/UpdateLog.h"
#include "updater/Updater.h"

namespace tovrel {

// The settings that a serial update reads; the caller fills it from the run's settings.
struct SerialUpdaterSettings {
  std::string portName;      // "COM1" or a device path
  unsigned baudCode = 4;     // line-rate index (RateTable.h); 4 is 19200
  bool customSet = false;    // the firmware set was given file by file
  bool programZepra = true;  // custom set: write the ZEPRA image from zepraFileName
  std::string zepraFileName;
  bool programModem = true;  // custom set: write the module firmware from modemFileName
  std::string modemFileName;
  int nvramEraseMode = 0;         // custom set: 0 none, 1 all, 2 region, 3 by signature
  std::uint32_t nvramOffset = 0;  // mode 2
  std::uint32_t nvramLength = 0;  // mode 2
  std::string nvramSignature;     // mode 3: its first 8 characters
  std::optional<ModuleAccessCode> accessCode;  // the module loader's key; none: not available
};

// Called at the start of every Update, so that each run sees the current settings.
using SerialSettingsProvider = std::function<SerialUpdaterSettings()>;

// A firmware set: what is written for the hardware that the set is for.
struct SerialFirmwareSet {
  std::string zepraResource = kZepraResource;  // type "BIN"; used when no ZEPRA file is given
  std::string appletResource;       // type "BIN": the applet that relays to the radio module
  std::uint32_t appletAddress = 0;  // RAM address at which the applet is loaded and started
  bool moduleFlag = false;          // the set updates the radio module
};

// The set carried in this program (ZEPRA image only).
SerialFirmwareSet ShippedFirmwareSet();

// The hardware that the carried set is for: byte 0 = 12, byte 1 = 20, byte 2 = 0 or 1.
bool IsSupportedHardware(const HardwareIdentity& identity);

// The two flash banks of the ZEPRA image for `identity` (by its bytes 5 and 0), or nothing for
// an unsupported processor.
struct FlashBankPair {
  std::uint32_t bankA = 0;
  std::uint32_t bankB = 0;
  // Bytes in each bank: bank A ends where bank B begins, and bank B is as large. A longer
  // image would run from its bank into the other (or past bank B).
  std::uint32_t BankSize() const { return bankB - bankA; }
};
std::optional<FlashBankPair> FlashBanks(const HardwareIdentity& identity);

// The bank to program, from the first 16-bit word of each: A when A's is 0xFFFF (erased); else
// B when B's is 0xFFFF or A's is greater than or equal to B's; else A.
std::uint32_t ChooseFlashBank(const FlashBankPair& banks, std::uint16_t wordA, std::uint16_t wordB);

// Programs the modem in its boot loader, which CatchBootLoader has caught. Update runs on the
// caller's (worker) thread; Cancel may come from any thread. Reports OnProgress only.
// Each stage (the NVRAM erase, the ZEPRA image, the applet, the radio module) runs to its end
// once begun; a Cancel keeps the next one from beginning.
class SerialUpdater final : public Updater, public StagedUpdater {
 public:
  // `settings` is called at every Update; `log` receives the steps and must outlive this
  // object; `firmwareSet` is the set used for supported hardware; `resources` finds the
  // images and applets it names (and the NVRAM applet "ERASENVRAM.BIN", and the module images
  // "ZepraE.hex" and "apploade.hxl"); both ports open through `env` and keep its clock.
  SerialUpdater(SerialSettingsProvider settings, UpdateLog& log,
                SerialFirmwareSet firmwareSet = ShippedFirmwareSet(),
                ResourceLookup resources = CarriedResources(), SerialEnv env = {});
  ~SerialUpdater() override;

  // Records the request: a stage that runs goes on to its end (the module stage's wait for its
  // loader ends early), and no further stage begins; Update then returns GenericFailure()
  // unless the stage that ran was the last.
  void Cancel() override;
  // OkResult(), GenericFailure(), WrongHardwareError(), or NvramEraseFailedError() when the
  // images were written after a failed NVRAM erase. `timeoutMs` is not used.
  const UpdaterError* Update(int timeoutMs) override;
  // The ZEPRA image to write, loaded before the modem was contacted (not owned; it must stay
  // alive until Update returns); its bytes are written as the image lays them out from its
  // lowest address. Without one, a set that names no ZEPRA file writes the firmware set's
  // image; a custom set that names a file and has none attached fails: the file is never read
  // here, so that what was loaded and announced is what is written.
  void SetApplicationImage(ImageFile* image) override { application_ = image; }
  // The module images come from the settings and the firmware set; the boot image is written
  // over the air only. These are not used.
  void SetModuleImages(ImageFile*, ImageFile*) override {}
  void SetBootImage(ImageFile*) override {}

  // StagedUpdater.
  std::string RunningStage() const override;
  std::vector<std::string> StepsDone() const override;

  // The module stage's fixed pauses (milliseconds) go through `pause`; the default waits on
  // the clock of the updater's SerialEnv.
  void SetPause(std::function<void(unsigned ms)> pause) { pause_ = std::move(pause); }

 private:
  bool OpenBootPort();
  // A stage that does `what` begins, unless a Cancel came first (false then).
  bool BeginStage(const char* what);
  void EndStage();
  // Logs the text of a step (flushed, the line left open for its outcome).
  void BeginStep(const std::string& text);
  // Logs "succeeded!" or "failed!" for `ok`, records what the step did, and returns `ok`.
  bool Outcome(bool ok);
  bool LoadWorkingImage();
  bool PrepareModule();
  bool RunModule(std::uint32_t base, std::uint32_t total);
  bool NvramStage();
  bool NvramSteps();
  bool RunNvramApplet(std::uint32_t offset, std::uint32_t length, const std::string& signature);
  bool ZepraStage(std::uint32_t base, std::uint32_t total);
  bool ZepraSteps();
  bool AppletStage();
  bool AppletOnlyStage();
  void ReportZepraProgress(unsigned percent);

  SerialSettingsProvider provider_;
  UpdateLog& log_;
  const SerialFirmwareSet configuredSet_;
  ResourceLookup resources_;
  std::function<void(unsigned)> pause_;
  std::atomic<bool> cancelled_{false};
  ImageFile* application_ = nullptr;
  // Guards the cancel request's check at a stage's beginning, and what is reported.
  mutable std::mutex stageMutex_;
  std::string stage_;               // what the running stage does; empty between stages
  std::vector<std::string> steps_;  // what this Update has done
  std::string step_;                // the open step's text

  BootLoaderPort bootPort_;
  BootLoader loader_{bootPort_};
  ModuleLoaderPort modulePort_;  // made after bootPort_, which copies the SerialEnv it takes
  std::unique_ptr<ModuleLoaderContext> moduleContext_;

  // The working state of the current (or last) Update.
  SerialUpdaterSettings settings_;
  SerialFirmwareSet set_;
  HardwareIdentity hardware_{};
  std::vector<std::uint8_t> image_;
  bool moduleRuns_ = false;
  std::uint32_t zepraSize_ = 0;
  std::uint32_t moduleWeight_ = 0;
  std::uint32_t base_ = 0;
  std::uint32_t total_ = 0;
};

// The wait for the boot loader after the user resets the modem: opens `portName` at 19200,
// logs "Syncing with boot loader ... ", waits without limit for the loader (until `cancel` is
// set), logs "succeeded!" or "failed!" and closes the port. Success, or why it failed (the
// port could not be opened and why, in plain words; the wait was cancelled; the port broke).
// Blocks the calling (worker) thread. The port opens through `env`.
Status CatchBootLoader(const std::string& portName, UpdateLog& log, const std::atomic<bool>& cancel,
                       SerialEnv env = {});

}  // namespace tovrel
