#pragma once
// What the over-the-air benchmarks share: the protocol's own ceiling G, whole updates through
// tovrel-cli and the simulated modem, TFTP transfers through atftp and atftpd, each in a folder
// of its own and checked byte for byte, and the table rows they print.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "TestSupport.h"
#include "UdpRelay.h"

namespace tovrel::bench {

// The window protocol's ceiling for a round trip of `rttMs`, in bytes per second: a window of W
// blocks of B bytes goes out with the floor wait d between its blocks and is acknowledged a
// round trip after its last block, so G = W·B ÷ (R + (W − 1)·d). W, B (for the simulated
// modem's largest message) and d are the updater's own.
double WindowCeiling(double rttMs);
std::uint32_t WindowBlocks();
std::uint32_t BlockBytes();
std::uint32_t FloorWaitMs();

// The carried image's bytes, or `size` bytes of a fixed pseudo-random pattern (a `size` of 0
// asks for the carried image).
std::vector<std::uint8_t> BenchImage(std::size_t size);

// Writes `bytes` to `path`; false when it cannot.
bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A private temporary folder, removed with everything in it.
using Scratch = test::TempDir;

// One transfer and what it cost.
struct RunResult {
  bool ok = false;
  bool differs = false;  // the transfer ended, but the file that arrived is not what was sent
  std::string error;     // when not ok: what failed
  double seconds = 0;    // wall time of the client, from its start to its end
  double cpuSeconds = 0;
  std::uint64_t peakBytes = 0;  // the client's peak resident memory
  RelayCounts relay;            // through a relay only
  double BytesPerSecond(std::size_t bytes) const {
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  }
};

// A whole update of `imagePath` through tovrel-cli against the simulated modem (--once, the
// accepted image dumped and compared with `bytes`).
struct TovrelRun {
  std::string imagePath;              // empty: the carried image
  unsigned simDelayMs = 0;            // the simulator's own delay each way
  unsigned ackDelayMs = 0;            // 0: the simulator's default
  std::optional<RelayOptions> relay;  // through a relay to the simulator
};
RunResult RunTovrel(const TovrelRun& run, const std::vector<std::uint8_t>& bytes);

// A TFTP write of `filePath` by atftp to atftpd, with blksize BlockBytes() and `windowSize`,
// through a relay (or straight, without one); the file the server wrote is compared with `bytes`.
struct AtftpRun {
  std::string filePath;
  unsigned windowSize = 8;
  std::optional<RelayOptions> relay;
};
RunResult RunAtftp(const AtftpRun& run, const std::vector<std::uint8_t>& bytes);
// Whether atftp and atftpd can be run here.
bool HaveAtftp();

double Min(const std::vector<double>& values);
double Max(const std::vector<double>& values);

// One row of the benchmark table on standard output:
// | # | workload | peer | measured | goal | verdict |
void PrintRow(const std::string& number, const std::string& workload, const std::string& peer,
              const std::string& measured, const std::string& goal, const std::string& verdict);
// A note on standard error, for the reader watching the run.
void Note(const std::string& line);

}  // namespace tovrel::bench
