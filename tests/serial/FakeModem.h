#pragma once
// Test fixture: a scripted modem on a PtyPeer. Its boot loader answers every command with
// success (or as configured) and records what it was sent; an applet whose first four bytes
// are "BRLY", once started, hands the line to a fake radio-module loader that does the same.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PtyPeer.h"

namespace tovrel::test {

struct FakeModemConfig {
  std::array<std::uint8_t, 16> hardware{12, 20, 0, 0, 0, 0};
  std::uint8_t major = 2;
  std::uint8_t minor = 1;
  std::uint16_t build = 7;
  std::string product = "HALCYX EV-DO+";
  // Initial memory, byte by byte; unknown addresses read 0xFF.
  std::map<std::uint32_t, std::uint8_t> memory;
  // The NVRAM applet's entry and parameter block; its result after 'X' at the entry.
  std::uint32_t nvramEntry = 0x00100024;
  std::uint32_t nvramParameters = 0x00100010;
  std::uint32_t nvramResult = 1;
  // Offer 'A' every few milliseconds until the PC answers 'a'.
  bool offerSync = false;
  // Boot-loader commands answered with status 0.
  std::set<std::uint8_t> failing;
  // Module loader: the anchor address in the IDENTIFY reply, the access code it accepts.
  std::uint32_t anchorAddress = 0x123456;
  std::array<std::uint8_t, 4> accessCode{0x5A, 0xA5, 0x3C, 0xC3};
  // Start as the module loader instead of the boot loader.
  bool startInModuleLoader = false;
  // The module loader acknowledges ACK frames but never answers them.
  bool moduleSilentAck = false;
};

class FakeModem {
 public:
  struct BootCommand {
    std::uint8_t type;
    Bytes payload;
    unsigned clientRate;  // the PC's line rate when the command came
  };
  struct ModuleCommand {
    Bytes payload;
    unsigned clientRate;
  };

  FakeModem(PtyPeer& peer, FakeModemConfig config);
  ~FakeModem() { peer_.Stop(); }

  std::vector<BootCommand> BootCommands();
  std::vector<ModuleCommand> ModuleCommands();
  // The boot-loader commands of `type`.
  std::vector<BootCommand> BootCommandsOf(std::uint8_t type);
  // The module commands whose letter is `letter`.
  std::vector<ModuleCommand> ModuleCommandsOf(std::uint8_t letter);
  bool Synced();

 private:
  void Script(PtyPeer& peer);
  void BootLoop(PtyPeer& peer);
  void ModuleLoop(PtyPeer& peer);
  Bytes BootReply(std::uint8_t type, const Bytes& payload, bool& relay);

  PtyPeer& peer_;
  FakeModemConfig config_;
  std::mutex mutex_;
  std::vector<BootCommand> boot_;
  std::vector<ModuleCommand> module_;
  std::map<std::uint32_t, std::uint8_t> memory_;
  std::uint32_t ramAddress_ = 0;
  bool synced_ = false;
};

// Little-endian reads of payload fields.
std::uint32_t Le32(const Bytes& b, std::size_t at);
// Big-endian.
std::uint32_t Be16(const Bytes& b, std::size_t at);
std::uint32_t Be32(const Bytes& b, std::size_t at);

}  // namespace tovrel::test
