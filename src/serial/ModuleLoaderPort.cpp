#include "serial/ModuleLoaderPort.h"

#include <algorithm>

namespace tovrel {
namespace {

// The most that a write of `count` bytes may take before it counts as failed.
int WriteTimeoutMs(std::size_t count) { return static_cast<int>(10 * count + 1000); }

}  // namespace

unsigned ModuleRateOfSelection(unsigned selection) {
  switch (selection) {
    case 0:
      return 9600;
    case 2:
      return 38400;
    case 3:
      return 115200;
    default:
      return 19200;
  }
}

Status ModuleLoaderPort::Open(const std::string& portName) {
  Close();
  if (portName.size() <= 2) return Status::Error("\"" + portName + "\" is no port name");
  auto opened = env_.open(portName);
  if (!opened) return opened.status();
  port_ = std::move(*opened);
  // Every step waits for an answer; a port without the setting is used as it is.
  port_->RequestLowLatency();
  failed_ = false;
  open_ = true;
  if (!Configure(rate_)) {
    open_ = false;
    std::string device = port_->DevicePath();
    port_.reset();
    return Status::Error("cannot configure " + device + " at " + std::to_string(rate_) + " bit/s");
  }
  return Status::Ok();
}

bool ModuleLoaderPort::Configure(unsigned rate) {
  rate_ = rate;
  if (!open_) return false;
  platform::SerialLineSettings line;
  line.bitsPerSecond = rate;
  line.dtrDsrFlow = (flowFlags_ & kFlowDsrDtr) != 0;
  line.rtsCtsFlow = (flowFlags_ & kFlowCtsRts) != 0;
  line.xonXoff = (flowFlags_ & kFlowXonXoff) != 0;
  bool ok = port_->Configure(line).ok();
  // Stale input goes; bytes already written are left to reach the line. Nothing of this
  // handle's is pending when it has just been opened, and SetRate has waited for its bytes;
  // what an output purge could still drop is what the boot-loader port wrote just before
  // (its acknowledgement of the relay applet's start) and the far end has not yet taken.
  if (!port_->DiscardInput().ok()) failed_ = true;  // broken: the next read fails at once
  return ok;
}

void ModuleLoaderPort::Close() {
  // The line state lasts from one open to its close: the next open starts at 19200 again.
  rate_ = kInitialRate;
  if (!open_) {
    port_.reset();
    return;
  }
  open_ = false;
  // The handle goes next, which ends the line either way: a failure leaves nothing to undo.
  (void)port_->SetDtr(false);
  (void)port_->DiscardInput();
  (void)port_->DiscardOutput();
  port_.reset();
}

int ModuleLoaderPort::Read(std::uint8_t* buffer, std::size_t max) {
  if (!open_ || failed_ || max == 0) return 0;
  int queued = port_->QueuedInput();
  if (queued <= 0) return 0;
  std::size_t want = std::min(max, static_cast<std::size_t>(queued));
  int n = port_->Read(buffer, want, 0);
  if (n < 0) {
    failed_ = true;
    return 0;
  }
  return n;
}

bool ModuleLoaderPort::Write(const std::uint8_t* bytes, std::size_t count) {
  if (!open_ || failed_) return false;
  int n = port_->Write(bytes, count, WriteTimeoutMs(count));
  if (n < 0) failed_ = true;
  return n >= 0 && static_cast<std::size_t>(n) == count;
}

bool ModuleLoaderPort::ReadByteWithin(unsigned ms, std::uint8_t& byte) {
  if (!open_ || failed_) return false;
  SerialClock& clock = *env_.clock;
  const std::uint64_t deadline = clock.NowMs() + ms;
  for (;;) {
    const std::uint64_t now = clock.NowMs();
    int wait = now < deadline ? static_cast<int>(deadline - now) : 0;
    int n = port_->Read(&byte, 1, wait);
    if (n == 1) return true;
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (wait == 0) return false;
  }
}

void ModuleLoaderPort::PurgeInput() {
  if (open_ && !port_->DiscardInput().ok()) failed_ = true;  // broken: reads fail at once
}

void ModuleLoaderPort::FlushOutput() {
  if (open_ && !port_->Drain().ok()) failed_ = true;  // broken: reads fail at once
}

bool ModuleLoaderPort::SetRate(unsigned selection) {
  FlushOutput();
  PurgeInput();
  return Configure(ModuleRateOfSelection(selection));
}

}  // namespace tovrel
