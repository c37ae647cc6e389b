#include "serial/BootLoaderPort.h"

#include "updater/RateTable.h"

namespace tovrel {

Status BootLoaderPort::Open(const std::string& portName, unsigned rateIndex) {
  Close();
  if (RateOfIndex(rateIndex) == 0) {
    return Status::Error("no line rate has the index " + std::to_string(rateIndex));
  }
  auto opened = env_.open(portName);
  if (!opened) return opened.status();
  line_ = platform::SerialLineSettings{};
  line_.bitsPerSecond = RateOfIndex(rateIndex);
  if (Status st = (*opened)->Configure(line_); !st) return st;
  // Stop-and-wait frames lose an adapter's latency timer twice a frame; a port without the
  // setting is used as it is.
  (*opened)->RequestLowLatency();
  if (Status st = (*opened)->DiscardOutput(); !st) return st;
  if (Status st = (*opened)->DiscardInput(); !st) return st;
  port_ = std::move(*opened);
  failed_ = false;
  return Status::Ok();
}

void BootLoaderPort::Close() {
  port_.reset();
  failed_ = false;
}

void BootLoaderPort::PurgeInput() {
  if (!port_) return;
  // A port that cannot drain or purge is broken: the next read fails at once.
  if (!port_->Drain().ok() || !port_->DiscardInput().ok()) failed_ = true;
}

void BootLoaderPort::DiscardInput() {
  // A discard that fails leaves stale bytes to the reader, which must tell them apart anyway.
  if (port_) static_cast<void>(port_->DiscardInput());
}

bool BootLoaderPort::SetRate(unsigned rateIndex) {
  if (!port_ || RateOfIndex(rateIndex) == 0) return false;
  PurgeInput();
  env_.clock->SleepMs(kRateChangePauseMs);
  line_.bitsPerSecond = RateOfIndex(rateIndex);
  return port_->Configure(line_).ok();
}

bool BootLoaderPort::ReadByte(std::uint8_t& byte) {
  if (!port_ || failed_) return false;
  int n = port_->Read(&byte, 1, kReadTimeoutMs);
  if (n < 0) failed_ = true;
  return n == 1;
}

bool BootLoaderPort::WriteByte(std::uint8_t byte) { return Write(&byte, 1); }

bool BootLoaderPort::Write(const std::uint8_t* bytes, std::size_t count) {
  if (!port_) return false;
  int timeoutMs = static_cast<int>(10 * count + 200);
  int n = port_->Write(bytes, count, timeoutMs);
  if (n < 0) failed_ = true;
  return n >= 0 && static_cast<std::size_t>(n) == count;
}

}  // namespace tovrel
