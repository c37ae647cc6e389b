#pragma once
// The simulated modem on its serial line: the boot loader after each reset, and the radio
// module's loader once the relay applet has connected it. Routes bytes to whichever one has
// the line, and carries out resets (command, module RESET, the reset button).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sim/BootLoaderModel.h"
#include "sim/BriskenModel.h"
#include "sim/SerialLine.h"

namespace tovrel::sim {

struct SerialModemConfig {
  BootLoaderConfig bootLoader;
  BriskenConfig brisken;
  // The boot loader announces itself at start and after every reset command; without this
  // only the reset button (PressReset) starts an announcement.
  bool announceAfterReset = false;
};

class SerialModemModel {
 public:
  enum class ResetKind {
    kCommand,  // the boot loader's 't' reply was delivered
    kModule,   // the module loader's RESET
    kButton,   // PressReset
  };
  // Called at each reset, before the boot loader restarts; the memories hold what was written.
  using ResetHandler = std::function<void(ResetKind)>;

  SerialModemModel(SerialModemConfig config, SimLog log, ResetHandler onReset = {});

  // Power on at `nowMs`.
  void Start(std::uint64_t nowMs);
  // Bytes from the PC; bytes for the PC are appended to `out`.
  void Receive(const std::uint8_t* bytes, std::size_t length, std::uint64_t nowMs, LineOutput& out);
  void Poll(std::uint64_t nowMs, LineOutput& out);
  // Bytes were on the line until `nowMs` (see BootLoaderModel::NoteLineActivity).
  void NoteLineActivity(std::uint64_t nowMs);
  std::optional<std::uint64_t> NextDeadlineMs() const;
  // The reset button: a reset, then the boot loader announces itself.
  void PressReset(std::uint64_t nowMs);

  bool InModuleLoader() const { return brisken_.active(); }
  // Whether an application image was written to a bank, or the module flash was programmed.
  bool ProgrammedImage() const;
  // Protocol violations of both loaders; the module loader's latest text when it has one,
  // else the boot loader's.
  int violations() const;
  std::string lastViolation() const;
  // No reply is waiting for the PC's acknowledgement.
  bool Quiet() const { return !bootLoader_.AwaitingAck() && !brisken_.AwaitingAck(); }

  BootLoaderModel& bootLoader() { return bootLoader_; }
  const BootLoaderModel& bootLoader() const { return bootLoader_; }
  BriskenModel& brisken() { return brisken_; }
  const BriskenModel& brisken() const { return brisken_; }

 private:
  void AfterStep(std::uint64_t nowMs);
  void Reset(ResetKind kind, bool announce, std::uint64_t nowMs);

  SerialModemConfig config_;
  SimLog log_;
  ResetHandler onReset_;
  BootLoaderModel bootLoader_;
  BriskenModel brisken_;
};

}  // namespace tovrel::sim
