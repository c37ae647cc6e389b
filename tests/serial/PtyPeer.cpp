/*
 * Plays the remote device of a serial conversation. Bytes come off the pseudo-terminal one at a
 * time through ReadByte, on which Read and both frame decoders rest, so a time-out or a stop
 * request ends them all. The decoders mirror the encoders and hand back a frame with a bad
 * checksum, marked as such, instead of dropping it.
 */
#include "PtyPeer.h"

#include <chrono>
#include <stdexcept>

namespace tovrel::test {

PtyPeer::PtyPeer() {
  auto pty = platform::OpenPseudoTerminal("");
  if (!pty) throw std::runtime_error(pty.message());
  pty_ = std::move(*pty);
}

PtyPeer::~PtyPeer() { Stop(); }

void PtyPeer::Run(std::function<void(PtyPeer&)> script) {
  // The earlier script must be joined first: assigning to a joinable std::thread terminates the
  // program, and clearing the flag too soon could hide the stop request from that script.
  Stop();
  stop_ = false;
  thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}

void PtyPeer::Join() {
  if (thread_.joinable()) thread_.join();
}

void PtyPeer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<std::uint8_t> PtyPeer::ReadByte(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Short waits, so that a stopping script notices.
  while (!stop_) {
    std::uint8_t b;
    int n = pty_->Read(&b, 1, 20);
    if (n == 1) return b;
    if (n < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  return std::nullopt;
}

Bytes PtyPeer::Read(std::size_t count, int timeoutMs) {
  Bytes out;
  while (out.size() < count) {
    auto b = ReadByte(timeoutMs);
    if (!b) break;
    out.push_back(*b);
  }
  return out;
}

void PtyPeer::Send(const Bytes& bytes) {
  // A write that fails is a reply that never arrives, which the test's expectations catch.
  (void)pty_->Write(bytes.data(), bytes.size());
}

Bytes PtyPeer::EncodeBootFrame(std::uint8_t type, const Bytes& payload) {
  Bytes frame{'S', type};
  unsigned sum = type;
  auto put = [&frame](std::uint8_t b) {
    if (b == 'E' || b == 'X') frame.push_back('X');
    frame.push_back(b);
  };
  for (std::uint8_t b : payload) {
    put(b);
    sum += b;
  }
  // Makes type, payload and checksum add up to 0 modulo 256: 'T' (0x54) without payload gives
  // 0xAC. The outer modulo turns 256 into 0, and put() escapes a checksum equal to 'E' or 'X'.
  put(static_cast<std::uint8_t>((256 - sum % 256) % 256));
  frame.push_back('E');
  return frame;
}

std::optional<PtyPeer::BootFrame> PtyPeer::ReadBootFrame(int timeoutMs) {
  BootFrame f;
  std::optional<std::uint8_t> b;
  do {
    b = ReadByte(timeoutMs);
    if (!b) return std::nullopt;
  } while (*b != 'S');
  f.raw.push_back('S');
  b = ReadByte(timeoutMs);
  if (!b) return std::nullopt;
  f.type = *b;
  f.raw.push_back(*b);
  Bytes body;
  for (;;) {
    b = ReadByte(timeoutMs);
    if (!b) return std::nullopt;
    f.raw.push_back(*b);
    if (*b == 'E') break;
    // The byte after an 'X' is taken as it is, so an escaped 'E' does not end the frame.
    if (*b == 'X') {
      b = ReadByte(timeoutMs);
      if (!b) return std::nullopt;
      f.raw.push_back(*b);
    }
    body.push_back(*b);
  }
  unsigned sum = f.type;
  for (std::uint8_t x : body) sum += x;
  // The checksum is still the last byte of body here, so this must come before pop_back().
  f.checksumOk = !body.empty() && sum % 256 == 0;
  if (!body.empty()) body.pop_back();
  f.payload = body;
  return f;
}

Bytes PtyPeer::EncodeModuleFrame(const Bytes& payload) {
  Bytes frame{0x02, static_cast<std::uint8_t>(payload.size() >> 8),
              static_cast<std::uint8_t>(payload.size())};
  unsigned sum = 0;
  for (std::uint8_t b : payload) {
    frame.push_back(b);
    sum += b;
  }
  // Negated 16-bit sum of the payload alone, high byte first: {1, 2} sums to 3 and gives 0xFFFD.
  // For a sum of 0 the cast cuts 0x10000 to 0.
  auto check = static_cast<std::uint16_t>(0x10000 - (sum & 0xFFFF));
  frame.push_back(static_cast<std::uint8_t>(check >> 8));
  frame.push_back(static_cast<std::uint8_t>(check));
  return frame;
}

std::optional<PtyPeer::ModuleFrame> PtyPeer::ReadModuleFrame(int timeoutMs) {
  ModuleFrame f;
  std::optional<std::uint8_t> b;
  do {
    b = ReadByte(timeoutMs);
    if (!b) return std::nullopt;
  } while (*b != 0x02);
  Bytes head = Read(2, timeoutMs);
  if (head.size() != 2) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(head[0] << 8 | head[1]);
  f.payload = Read(length, timeoutMs);
  Bytes check = Read(2, timeoutMs);
  if (f.payload.size() != length || check.size() != 2) return std::nullopt;
  f.raw = {0x02, head[0], head[1]};
  f.raw.insert(f.raw.end(), f.payload.begin(), f.payload.end());
  f.raw.insert(f.raw.end(), check.begin(), check.end());
  unsigned sum = 0;
  for (std::uint8_t x : f.payload) sum += x;
  f.checksumOk = static_cast<std::uint16_t>(sum + (check[0] << 8 | check[1])) == 0;
  return f;
}

}  // namespace tovrel::test
