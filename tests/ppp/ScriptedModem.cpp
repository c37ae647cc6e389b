/*
 * Plays a modem on one end of a pseudo-terminal, so that a dialling client can be tested without
 * hardware. Run starts a script on a thread of its own; the script talks through the read and send
 * helpers, usually with BringUp first, and the test thread then joins or stops it. Received bytes
 * pass through ReadByte, which logs them and notices a stop. The log and the failures are shared
 * under a mutex, while the framing state belongs to whichever thread is reading.
 */
#include "ScriptedModem.h"

#include <algorithm>
#include <stdexcept>

#include "platform/Clock.h"

namespace tovrel::test {

using namespace ppp;

ScriptedModem::ScriptedModem() {
  auto pty = platform::OpenPseudoTerminal("");
  // A constructor cannot return the error, so it is thrown; no fixture exists without a line.
  if (!pty) throw std::runtime_error(pty.message());
  pty_ = std::move(*pty);
  // Kept as a copy, so Path still works after CloseLine has destroyed the terminal.
  path_ = pty_->ClientPath();
}

ScriptedModem::~ScriptedModem() { Stop(); }

void ScriptedModem::Run(std::function<void(ScriptedModem&)> script) {
  // Assigning to a thread that is still joinable would terminate the process, so an earlier script
  // is ended first. The flags are reset after that, or the old script could miss its stop.
  Stop();
  stop_ = false;
  done_ = false;
  thread_ = std::thread([this, script = std::move(script)] {
    script(*this);
    done_ = true;
  });
}

void ScriptedModem::Join() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedModem::Stop() {
  // Makes the current read give up after its short wait and later reads return nothing. A script
  // that is not reading does not see it, and Join waits for it.
  stop_ = true;
  Join();
}

std::optional<std::uint8_t> ScriptedModem::ReadByte(int timeoutMs) {
  const std::uint64_t deadline = platform::TickMs() + static_cast<std::uint64_t>(timeoutMs);
  while (!stop_ && pty_) {
    std::uint8_t b;
    int n = pty_->Read(&b, 1, 20);  // short waits, so that a stopping script notices
    if (n == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_.push_back({platform::TickMs(), pty_->ClientBaudRate(), b});
      return b;
    }
    // A read error ends the wait at once; a plain time-out of the short read only does so once the
    // deadline has passed.
    if (n < 0 || platform::TickMs() >= deadline) return std::nullopt;
  }
  return std::nullopt;
}

bool ScriptedModem::ReadUntil(const std::string& text, int timeoutMs) {
  std::string seen;
  while (auto b = ReadByte(timeoutMs)) {
    seen.push_back(static_cast<char>(*b));
    // Only the tail is compared, so leading bytes do no harm: "\rATS110?\r" satisfies a wait for
    // "ATS110?\r".
    if (seen.size() >= text.size() &&
        seen.compare(seen.size() - text.size(), text.size(), text) == 0) {
      return true;
    }
  }
  return false;
}

std::optional<ScriptedModem::Frame> ScriptedModem::ReadFrame(int timeoutMs) {
  Frame f;
  // After a complete frame its closing flag was already consumed, so hunting for another would
  // skip the next frame if that shares the flag.
  if (!inFrame_) {
    std::optional<std::uint8_t> b;
    do {
      b = ReadByte(timeoutMs);
      if (!b) return std::nullopt;
    } while (*b != 0x7E);
  }
  f.raw.push_back(0x7E);
  for (;;) {
    auto b = ReadByte(timeoutMs);
    if (!b) {
      // The partial frame is dropped, and the next call looks for a fresh flag.
      inFrame_ = false;
      return std::nullopt;
    }
    if (*b == 0x7E && f.raw.size() == 1) continue;  // flags between frames
    f.raw.push_back(*b);
    if (*b == 0x7E) break;
  }
  inFrame_ = true;
  auto frames = Deframe(f.raw);
  if (frames.size() != 1) return std::nullopt;
  f.frame = frames[0];
  return f;
}

Bytes ScriptedModem::ReadQuiet(int quietMs) {
  Bytes got;
  while (auto b = ReadByte(quietMs)) got.push_back(*b);
  return got;
}

void ScriptedModem::Send(const Bytes& bytes) {
  // Also called after the link under test closed its end; a write that fails is a reply that
  // never arrives, which the test's own expectations catch.
  if (pty_) (void)pty_->Write(bytes.data(), bytes.size());
}

std::vector<ScriptedModem::Received> ScriptedModem::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<std::string> ScriptedModem::Failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

void ScriptedModem::Fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(what);
}

bool ScriptedModem::BringUp(const Peer& peer) {
  if (!ReadUntil("ATS110?\r")) {
    Fail("no S110 query");
    return false;
  }
  SendText("\r\n10.0.0.1/\r\n\r\nOK\r\n");
  if (peer.expectPasswordReset) {
    if (!ReadUntil("AT\\ZULPW=" + peer.password + "\rAT&W\r")) {
      Fail("no password reset");
      return false;
    }
    SendText("\r\nOK\r\n\r\nOK\r\n");
  }
  if (!ReadUntil("AT\\APPP\r")) {
    Fail("no AT\\APPP");
    return false;
  }
  SendText("\r\nCONNECT\r\n");
  // Option 2, six bytes long, asks for control-character map 0; options 7 and 8 ask for the two
  // compressions.
  Bytes options = {0x02, 0x06, 0, 0, 0, 0};
  if (peer.compress) options.insert(options.end(), {0x07, 0x02, 0x08, 0x02});
  SendFrame(Control(kLcp, 1, 1, options));

  bool ackedTheirs = false;
  bool theyAckedOurs = false;
  bool ipcpStarted = false;
  for (;;) {
    auto f = ReadFrame();
    if (!f) {
      Fail("the client stopped negotiating");
      return false;
    }
    const Bytes& c = f->frame.content;
    // Eight bytes are the address, control and protocol fields plus code, identifier and length.
    if (!f->frame.fcsOk || c.size() < 8 || c[0] != 0xFF || c[1] != 0x03) {
      Fail("a frame that is not an uncompressed control packet");
      return false;
    }
    const unsigned protocol = GetBe16(c, 2);
    const std::uint8_t code = c[4];
    const std::uint8_t id = c[5];
    // The length counts from the code at offset 4, so the packet ends at length + 4; a length of
    // 10 leaves 6 bytes of data.
    const Bytes data(c.begin() + 8, c.begin() + static_cast<std::ptrdiff_t>(GetBe16(c, 6) + 4));
    if (protocol == kLcp && code == 1) {
      SendFrame(Control(kLcp, 2, id, data));
      ackedTheirs = true;
    } else if (protocol == kLcp && code == 2 && id == 1) {
      theyAckedOurs = true;
    } else if (protocol == kIpcp && code == 1) {
      const Bytes client = {10, 0, 0, 2};
      if (data.size() == 6 && Bytes(data.begin() + 2, data.end()) == client) {
        SendFrame(Control(kIpcp, 2, id, data));
        return true;
      }
      SendFrame(Control(kIpcp, 3, id, Cat({{0x03, 0x06}, client})));
    } else if (protocol == kIpcp && code == 2) {
      // our request acknowledged
    } else {
      Fail("an unexpected packet");
      return false;
    }
    // IPCP may start only when LCP is agreed in both directions, and the two acknowledgements can
    // come in either order.
    if (ackedTheirs && theyAckedOurs && !ipcpStarted) {
      ipcpStarted = true;
      SendFrame(Control(kIpcp, 1, 1, {0x03, 0x06, 10, 0, 0, 1}));
    }
  }
}

}  // namespace tovrel::test
