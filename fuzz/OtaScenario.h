#pragma once
// The over-the-air update that the OTA fuzz target and the seed maker run: AirUpdater with a
// fixed set of small images, against a socket on a virtual clock.

#include <cstdint>
#include <memory>

#include "FuzzInput.h"
#include "net/SocketBase.h"

namespace tovrel::fuzz {

// A socket whose clock is virtual: waits cost no time, they move the clock on.
class ClockedSocket : public SocketBase {
 public:
  virtual std::uint64_t Now() const = 0;
};

// The modem's replies from the fuzz input: each burst is one datagram, handed out at the
// updater's next wait on the socket. An empty burst followed by a byte N is silence: N = 0 for
// that one wait, else for N seconds. Once the input is used up the socket closes.
class ScriptedSocket : public ClockedSocket {
 public:
  explicit ScriptedSocket(FuzzInput& input) : input_(input) {}

  void Close() override { open_ = false; }
  int Send(const std::uint8_t*, int length) override { return open_ ? length : -1; }
  int ReceiveWait(std::uint8_t* buffer, int capacity, std::uint32_t ms) override;
  int Receive(std::uint8_t* buffer, int capacity) override {
    return ReceiveWait(buffer, capacity, kWaitForever);
  }
  bool GetLocalAddress(std::string&, std::uint16_t&) override { return false; }
  bool IsOpen() const override { return open_; }
  bool IsConnected() const override { return open_; }
  std::uint64_t Now() const override { return now_; }

 private:
  FuzzInput& input_;
  bool open_ = true;
  std::uint64_t now_ = 0;
  std::uint64_t silentUntil_ = 0;
};

// From one configuration byte:
//   bits 0-1  the images: the application; with the boot image; all four; none
//   bit 2     attached before the update (else when the modem is identified, as the session does)
//   bit 3     a modem password
//   bit 4     a time limit of 60 s (else none)
// Runs one Update over `socket` and checks the promises of the reports (see OtaScenario.cpp).
// True when the update succeeded.
bool RunOtaScenario(std::uint8_t config, std::unique_ptr<ClockedSocket> socket);

}  // namespace tovrel::fuzz
