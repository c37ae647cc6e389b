/*
 * Stands in for the serial port under the code being fuzzed. Opening a port wraps the current
 * SerialPeer in a FakeSerialPort. Reads then pull bursts from that peer, and writes go straight to
 * it. A peer has to be set before the port is opened, since each port keeps the peer it was opened
 * with.
 */
#include "FakeSerialLine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/SerialPort.h"

namespace tovrel::fuzz {
namespace {

SerialPeer* currentPeer = nullptr;

class FakeSerialPort : public platform::SerialPort {
 public:
  explicit FakeSerialPort(SerialPeer& peer) : peer_(peer) {}

  const std::string& DevicePath() const override { return path_; }
  Status Configure(const platform::SerialLineSettings&) override { return Status::Ok(); }
  int Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
    if (capacity == 0) return 0;
    // A burst larger than the buffer is spread over several reads. With 5 bytes pending and a
    // capacity of 3, the calls return 3, then 2, and only the next one asks the peer again.
    if (pending_.empty()) {
      auto burst = peer_.NextBurst(timeoutMs);
      if (!burst) return -1;
      pending_ = std::move(*burst);
      if (pending_.empty()) return 0;  // the wait timed out
    }
    const std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }
  int QueuedInput() override { return static_cast<int>(pending_.size()); }
  int Write(const std::uint8_t* bytes, std::size_t length, int) override {
    peer_.Written(bytes, length);
    return static_cast<int>(length);
  }
  Status Drain() override { return Status::Ok(); }
  Status DiscardInput() override {
    pending_.clear();
    peer_.Purged();
    return Status::Ok();
  }
  Status DiscardOutput() override { return Status::Ok(); }
  Status SetDtr(bool) override { return Status::Ok(); }
  bool RequestLowLatency() override { return false; }  // as a pseudo-terminal

 private:
  SerialPeer& peer_;
  const std::string path_ = "/dev/fuzz";
  std::vector<std::uint8_t> pending_;
};

}  // namespace

void SetSerialPeer(SerialPeer* peer) { currentPeer = peer; }

// The wrapped functions, under the names that the linker's --wrap gives them.
Result<std::unique_ptr<platform::SerialPort>> OpenFakeSerialPort(const std::string& name) __asm__(
    "__wrap__ZN6tovrel8platform14OpenSerialPortERKNSt7__cxx1112basic_stringIcSt11char_"
    "traitsIcESaIcEEE");
// The label above spells out the mangled signature, so changing the parameter type of
// platform::OpenSerialPort means changing the label too.
Result<std::unique_ptr<platform::SerialPort>> OpenFakeSerialPort(const std::string& name) {
  if (!currentPeer) return Status::Error("cannot open " + name + ": no such device");
  return std::unique_ptr<platform::SerialPort>(std::make_unique<FakeSerialPort>(*currentPeer));
}

void SkipSleep(unsigned ms) __asm__("__wrap__ZN6tovrel8platform7SleepMsEj");
void SkipSleep(unsigned) {}

}  // namespace tovrel::fuzz
