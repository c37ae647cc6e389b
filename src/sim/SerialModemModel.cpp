/*
 * Gives the line to one of two loaders at a time: bytes and polls go to the module loader while it
 * is active, else to the boot loader. The loaders do not act on each other directly; they leave an
 * action behind, which AfterStep collects after each byte and poll and turns into a reset or the
 * start of the module loader. Every reset, whatever its cause, goes through Reset.
 */
#include "sim/SerialModemModel.h"

#include <algorithm>

namespace tovrel::sim {

SerialModemModel::SerialModemModel(SerialModemConfig config, SimLog log, ResetHandler onReset)
    : config_(std::move(config)),
      log_(std::move(log)),
      onReset_(std::move(onReset)),
      bootLoader_(config_.bootLoader, log_),
      brisken_(config_.brisken, log_) {}

void SerialModemModel::Start(std::uint64_t nowMs) {
  bootLoader_.Restart(config_.announceAfterReset, nowMs);
  if (log_) {
    log_(config_.announceAfterReset
             ? "power on: the boot loader announces itself"
             : "power on: the application runs; the reset button (SIGUSR1) starts the boot "
               "loader");
  }
}

void SerialModemModel::Receive(const std::uint8_t* bytes, std::size_t length, std::uint64_t nowMs,
                               LineOutput& out) {
  for (std::size_t i = 0; i < length; ++i) {
    if (brisken_.active()) {
      brisken_.Receive(bytes[i], nowMs, out);
    } else {
      bootLoader_.Receive(bytes[i], nowMs, out);
    }
    // Runs after each byte, not after the whole buffer: when a byte makes the relay run, the next
    // byte of the same buffer is routed anew by the check above.
    AfterStep(nowMs);
  }
}

void SerialModemModel::Poll(std::uint64_t nowMs, LineOutput& out) {
  if (brisken_.active()) {
    brisken_.Poll(nowMs, out);
  } else {
    bootLoader_.Poll(nowMs, out);
  }
  AfterStep(nowMs);
}

void SerialModemModel::NoteLineActivity(std::uint64_t nowMs) {
  bootLoader_.NoteLineActivity(nowMs);
  brisken_.NoteLineActivity(nowMs);
}

std::optional<std::uint64_t> SerialModemModel::NextDeadlineMs() const {
  return brisken_.active() ? brisken_.NextDeadlineMs() : bootLoader_.NextDeadlineMs();
}

void SerialModemModel::AfterStep(std::uint64_t nowMs) {
  switch (bootLoader_.TakeAction()) {
    case BootLoaderModel::Action::kNone:
      break;
    case BootLoaderModel::Action::kReset:
      Reset(ResetKind::kCommand, config_.announceAfterReset, nowMs);
      break;
    case BootLoaderModel::Action::kRunRelay:
      brisken_.Start(nowMs);
      break;
  }
  if (brisken_.TakeAction() == BriskenModel::Action::kReset) {
    Reset(ResetKind::kModule, config_.announceAfterReset, nowMs);
  }
}

void SerialModemModel::PressReset(std::uint64_t nowMs) { Reset(ResetKind::kButton, true, nowMs); }

void SerialModemModel::Reset(ResetKind kind, bool announce, std::uint64_t nowMs) {
  brisken_.Stop();
  // The handler runs between Stop and Restart, so it sees the boot loader as the session left it.
  if (onReset_) onReset_(kind);
  bootLoader_.Restart(announce, nowMs);
  if (log_) {
    const char* why = kind == ResetKind::kCommand  ? "reset command"
                      : kind == ResetKind::kModule ? "module loader RESET"
                                                   : "reset button";
    log_(std::string("modem reset (") + why +
         (announce ? "): the boot loader announces itself" : "): the application runs"));
  }
}

bool SerialModemModel::ProgrammedImage() const {
  const auto stream = bootLoader_.ApplicationStream();
  // A stream that is present but whose second value is 0 does not count as an image.
  return (stream && stream->second > 0) || brisken_.programmed();
}

int SerialModemModel::violations() const {
  return bootLoader_.violations() + brisken_.violations();
}

std::string SerialModemModel::lastViolation() const {
  return !brisken_.lastViolation().empty() ? brisken_.lastViolation() : bootLoader_.lastViolation();
}

}  // namespace tovrel::sim
