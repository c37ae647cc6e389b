#pragma once
// The serial line of the serial fuzz targets. The targets are linked with
// platform::OpenSerialPort and platform::SleepMs wrapped (see CMakeLists.txt): every port that
// the serial code opens is a FakeSerialPort on the current SerialPeer, and no pause sleeps.
//
// Bytes from the peer come in bursts: when the program waits for input and has none left, the
// port takes the peer's next burst. A purge discards what is left of the current burst.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovrel::fuzz {

class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  // Bytes the program wrote, in order.
  virtual void Written(const std::uint8_t* bytes, std::size_t length) = 0;
  // What arrives while the program waits up to `timeoutMs` (< 0: without limit): bytes, none
  // (an empty burst: the wait times out), or nothing more ever (the port breaks).
  virtual std::optional<std::vector<std::uint8_t>> NextBurst(int timeoutMs) = 0;
  // The program discarded the bytes received and not yet read.
  virtual void Purged() {}
};

// The peer of the ports opened from now on (not owned; it must outlive them); null makes
// OpenSerialPort fail.
void SetSerialPeer(SerialPeer* peer);

}  // namespace tovrel::fuzz
