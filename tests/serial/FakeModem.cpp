/*
 * Plays the modem's side of the serial line as a script run on a PtyPeer, so that tests can drive
 * a client against it. Script first syncs if configured to, then runs either the boot loop or the
 * module loop; an 'X' at memory starting with BRLY moves from the first to the second for good.
 * Both loops record a good frame under mutex_, acknowledge it and send the configured reply. Tests
 * read copies of those records through the accessors, while memory_ and ramAddress_ are left to
 * the script once it runs.
 */
#include "FakeModem.h"

#include <algorithm>

namespace tovrel::test {

// Bytes 56 34 12 00 give 0x123456. The top byte is cast before its shift, since as a promoted int
// it would reach the sign bit from 0x80 on. at + 3 must lie inside b.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint32_t Be16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t Be32(const Bytes& b, std::size_t at) { return Be16(b, at) << 16 | Be16(b, at + 2); }

// config_ is declared before memory_, so it is already built when memory_ copies from it. Run
// comes last because the script uses the other members.
FakeModem::FakeModem(PtyPeer& peer, FakeModemConfig config)
    : peer_(peer), config_(std::move(config)), memory_(config_.memory) {
  peer_.Run([this](PtyPeer& p) { Script(p); });
}

std::vector<FakeModem::BootCommand> FakeModem::BootCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return boot_;
}

std::vector<FakeModem::ModuleCommand> FakeModem::ModuleCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return module_;
}

std::vector<FakeModem::BootCommand> FakeModem::BootCommandsOf(std::uint8_t type) {
  auto all = BootCommands();
  std::vector<BootCommand> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [type](const BootCommand& c) { return c.type == type; });
  return out;
}

std::vector<FakeModem::ModuleCommand> FakeModem::ModuleCommandsOf(std::uint8_t letter) {
  auto all = ModuleCommands();
  std::vector<ModuleCommand> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [letter](const ModuleCommand& c) {
    return !c.payload.empty() && c.payload[0] == letter;
  });
  return out;
}

bool FakeModem::Synced() {
  std::lock_guard<std::mutex> lock(mutex_);
  return synced_;
}

void FakeModem::Script(PtyPeer& peer) {
  if (config_.offerSync) {
    while (!peer.Stopping()) {
      peer.Send({'A'});
      auto b = peer.ReadByte(30);
      if (b && *b == 'a') break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    synced_ = true;
  }
  if (config_.startInModuleLoader) {
    ModuleLoop(peer);
  } else {
    BootLoop(peer);
  }
}

void FakeModem::BootLoop(PtyPeer& peer) {
  while (!peer.Stopping()) {
    auto frame = peer.ReadBootFrame(100);
    if (!frame) continue;
    // A damaged frame gets 'N' and is neither recorded nor carried out.
    if (!frame->checksumOk) {
      peer.Send({'N'});
      continue;
    }
    // Recorded before it is acknowledged: a client that has seen the acknowledgement may
    // look at the record at once.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      boot_.push_back({frame->type, frame->payload, peer.Pty().ClientBaudRate()});
    }
    peer.Send({'A'});
    bool relay = false;
    Bytes reply = BootReply(frame->type, frame->payload, relay);
    peer.Send(reply);
    // The switch waits until the acknowledgement and the reply to 'X' are out. ModuleLoop returns
    // once the peer is stopping, so there is no boot loop to go back to.
    if (relay) {
      ModuleLoop(peer);
      return;
    }
  }
}

Bytes FakeModem::BootReply(std::uint8_t type, const Bytes& p, bool& relay) {
  // Status 1 is success and 0 is failure. 'I', 'H' and 'R' return data without a status, so
  // listing them in failing changes nothing.
  std::uint8_t status = config_.failing.count(type) ? 0 : 1;
  auto lower = static_cast<std::uint8_t>(type + 0x20);
  switch (type) {
    case 'I': {
      Bytes r{static_cast<std::uint8_t>(config_.build),
              static_cast<std::uint8_t>(config_.build >> 8), config_.minor, config_.major};
      for (char ch : config_.product) r.push_back(static_cast<std::uint8_t>(ch));
      r.push_back(0);
      return PtyPeer::EncodeBootFrame('i', r);
    }
    case 'H':
      return PtyPeer::EncodeBootFrame('h', Bytes(config_.hardware.begin(), config_.hardware.end()));
    case 'W':
      ramAddress_ = Le32(p, 0);
      break;
    case 'D':
      // The address stays advanced, so consecutive 'D' frames continue where the last one ended
      // until a 'W' sets it anew.
      for (std::uint8_t b : p) memory_[ramAddress_++] = b;
      break;
    case 'R': {
      std::uint32_t address = Le32(p, 0);
      Bytes r;
      // p[4] holds the count less one: 0 reads one byte, 255 reads 256.
      for (unsigned i = 0; i <= p[4]; ++i) {
        auto it = memory_.find(address + i);
        r.push_back(it == memory_.end() ? 0xFF : it->second);
      }
      return PtyPeer::EncodeBootFrame('r', r);
    }
    case 'X': {
      std::uint32_t address = Le32(p, 0);
      auto at = [this](std::uint32_t a) {
        auto it = memory_.find(a);
        return it == memory_.end() ? std::uint8_t{0xFF} : it->second;
      };
      relay = at(address) == 'B' && at(address + 1) == 'R' && at(address + 2) == 'L' &&
              at(address + 3) == 'Y';
      if (address == config_.nvramEntry) {
        // The result goes in low byte first, 16 bytes into the parameter block: with the defaults,
        // 01 00 00 00 at 0x00100020.
        for (int i = 0; i < 4; ++i) {
          memory_[config_.nvramParameters + 16 + static_cast<std::uint32_t>(i)] =
              static_cast<std::uint8_t>(config_.nvramResult >> (8 * i));
        }
      }
      break;
    }
    default:
      break;
  }
  return PtyPeer::EncodeBootFrame(lower, {status});
}

void FakeModem::ModuleLoop(PtyPeer& peer) {
  // The relayed loader announces itself until the first good frame, then speaks STX frames.
  bool announcing = true;
  while (!peer.Stopping()) {
    if (announcing) peer.Send({'A'});
    auto frame = peer.ReadModuleFrame(100);
    // Unlike the boot loop, a broken frame gets no answer at all here.
    if (!frame || !frame->checksumOk || frame->payload.empty()) continue;
    announcing = false;
    const Bytes& p = frame->payload;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      module_.push_back({p, peer.Pty().ClientBaudRate()});
    }
    peer.Send({0x06});
    Bytes reply;
    switch (p[0]) {
      case 0x06:
        if (!config_.moduleSilentAck) reply = {0x06};
        break;
      case 'D':
        reply = {'d', static_cast<std::uint8_t>(std::equal(config_.accessCode.begin(),
                                                           config_.accessCode.end(), p.begin() + 1)
                                                    ? 0
                                                    : 1)};
        break;
      // An anchor address of 0x123456 goes out as 56 34 12 at offsets 4 to 6 of the 12 bytes.
      case 'K':
        reply = {'k',
                 0,
                 0,
                 0,
                 static_cast<std::uint8_t>(config_.anchorAddress),
                 static_cast<std::uint8_t>(config_.anchorAddress >> 8),
                 static_cast<std::uint8_t>(config_.anchorAddress >> 16),
                 0,
                 0,
                 0,
                 0,
                 0};
        break;
      case 'E':
      case 'A':
      case 'F':
      case 'B':
      case 'G':
        reply = {static_cast<std::uint8_t>(p[0] + 0x20), 0};
        break;
      default:
        break;  // 'L', 'C', 'M': no reply
    }
    if (!reply.empty()) peer.Send(PtyPeer::EncodeModuleFrame(reply));
  }
}

}  // namespace tovrel::test
