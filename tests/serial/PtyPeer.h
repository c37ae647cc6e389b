#pragma once
// Test fixture: the far end of a serial line, as a pseudo-terminal whose master side a
// scripted thread drives, so that the real port drivers and protocols run against it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pty.h"

namespace tovrel::test {

using Bytes = std::vector<std::uint8_t>;

class PtyPeer {
 public:
  PtyPeer();
  // Stops and joins the script.
  ~PtyPeer();

  // The device that the code under test opens.
  const std::string& Path() const { return pty_->ClientPath(); }
  platform::PseudoTerminal& Pty() { return *pty_; }

  // Runs `script` on the peer's thread. Only one script at a time.
  void Run(std::function<void(PtyPeer&)> script);
  // Waits for the script to end by itself (its reads end at their time limits).
  void Join();
  // Asks the script to end (Stopping() turns true) and waits for it.
  void Stop();
  bool Stopping() const { return stop_.load(); }

  // For scripts: one byte within `timeoutMs`, or nothing (also when stopping).
  std::optional<std::uint8_t> ReadByte(int timeoutMs = 3000);
  // Exactly `count` bytes, each within `timeoutMs`; fewer on time-out.
  Bytes Read(std::size_t count, int timeoutMs = 3000);
  void Send(const Bytes& bytes);

  // Boot-loader frames, encoded and decoded here without the code under test.
  static Bytes EncodeBootFrame(std::uint8_t type, const Bytes& payload);
  struct BootFrame {
    std::uint8_t type = 0;
    Bytes payload;  // unescaped, without the checksum
    Bytes raw;      // every byte from 'S' to 'E'
    bool checksumOk = false;
  };
  // Skips bytes up to 'S', then reads a frame; nothing on time-out.
  std::optional<BootFrame> ReadBootFrame(int timeoutMs = 3000);

  // Module-loader frames.
  static Bytes EncodeModuleFrame(const Bytes& payload);
  struct ModuleFrame {
    Bytes payload;
    Bytes raw;
    bool checksumOk = false;
  };
  // Skips bytes up to STX, then reads a frame; nothing on time-out.
  std::optional<ModuleFrame> ReadModuleFrame(int timeoutMs = 3000);

 private:
  std::unique_ptr<platform::PseudoTerminal> pty_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace tovrel::test
