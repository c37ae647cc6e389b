// Row 7 of the benchmark table: CRC-32/BZIP2 over 64 MiB, by ComputeCRC32 and by a CRC32 object
// fed in 64 KiB runs, against Boost.CRC's crc_optimal with the same parameters over the same
// bytes in the same process (the values must agree), and a file of those bytes read by a
// process of ours against cksum. cksum computes the POSIX CRC (no initial register, the length
// appended), so it is a peer for speed only; its value is checked against that CRC of the same
// bytes. The runs alternate, each pair in the other order from the last, and the figure is the
// median over the pairs of the peer's time divided by ours: our speed in units of the peer's.
//
//   bench_crc [--quick]     the table (--quick: 4 MiB, five pairs)
//   bench_crc --file PATH   the process that is timed against cksum: reads PATH in 64 KiB runs
//                           into a CRC32 object and prints the checksum and the length
#include <fmt/format.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "ProgramWorld.h"
#include "image/CRC.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace tovrel::bench {
namespace {

using BoostCRC32 =
    boost::crc_optimal<32, kCRC32Polynomial, kCRC32Initial, kCRC32FinalXor, false, false>;
constexpr std::size_t kRun = 64 * 1024;

std::vector<std::uint8_t> Bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < count; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (std::size_t k = 0; k < 8 && i + k < count; ++k) {
      out[i + k] = static_cast<std::uint8_t>(state >> (8 * k));
    }
  }
  return out;
}

// The checksum cksum prints: the same polynomial from a register of 0, the length appended
// least significant byte first, complemented.
std::uint32_t PosixCksum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t r = 0;
  auto add = [&r](std::uint8_t b) { r = (r << 8) ^ kCRC32Table[(b ^ (r >> 24)) & 0xFFu]; };
  for (auto b : bytes) add(b);
  for (std::uint64_t n = bytes.size(); n != 0; n >>= 8) add(static_cast<std::uint8_t>(n));
  return ~r;
}

int ChecksumFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<char> run(kRun);
  CRC32 crc;
  std::uint64_t length = 0;
  for (;;) {
    in.read(run.data(), static_cast<std::streamsize>(run.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    crc.AddBytes(reinterpret_cast<const std::uint8_t*>(run.data()), n);
    length += n;
  }
  if (in.bad()) return 1;
  std::printf("%u %llu\n", crc.Value(), static_cast<unsigned long long>(length));
  return 0;
}

// Runs a process with its output to `outPath`; its wall time, or a negative value on failure.
double RunProcess(const std::vector<std::string>& argv, const std::string& outPath) {
  platform::ProcessOptions options;
  options.argv = argv;
  options.stdoutPath = outPath;
  options.stderrPath = outPath + ".err";
  const double start = Now();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.message().c_str());
    return -1;
  }
  const auto status = started.value()->Wait(-1);
  const double seconds = Now() - start;
  if (!status || *status != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return -1;
  }
  return seconds;
}

std::string FirstWords(const std::string& path, int words) {
  std::ifstream in(path);
  std::string out, word;
  for (int i = 0; i < words && in >> word; ++i) out += (i ? " " : "") + word;
  return out;
}

struct Row {
  std::string workload;
  std::string peer;
  double ours = 0;  // median seconds
  double theirs = 0;
  double ratio = 0;  // median of their time / ours
  bool counts = true;
};

// Times `ours` and `theirs` in `pairs` interleaved pairs after one pair not counted; false when
// a run gave a wrong value.
bool Pairs(int pairs, const std::function<double()>& ours, const std::function<double()>& theirs,
           Row& row) {
  std::vector<double> a, b, ratio;
  for (int i = 0; i <= pairs; ++i) {
    double x, y;
    if (i % 2 == 0) {
      x = ours();
      y = theirs();
    } else {
      y = theirs();
      x = ours();
    }
    if (x < 0 || y < 0) return false;
    if (i == 0) continue;  // warms the caches and the page tables
    a.push_back(x);
    b.push_back(y);
    ratio.push_back(y / x);
  }
  row.ours = Median(a);
  row.theirs = Median(b);
  row.ratio = Median(ratio);
  return true;
}

int Table(bool quick) {
  const std::size_t size = (quick ? 4 : 64) * 1024 * 1024;
  const int pairs = quick ? 5 : 11;
  const auto data = Bytes(size);
  const std::uint32_t expected = ComputeCRC32(data.data(), data.size());
  const std::string sizeName = fmt::format("{} MiB", size / (1024 * 1024));
  bool valuesAgree = true;
  std::vector<Row> rows;

  auto timed = [&](const std::function<std::uint32_t()>& checksum) {
    return [&valuesAgree, &expected, checksum]() {
      const double start = Now();
      const std::uint32_t value = checksum();
      const double seconds = Now() - start;
      if (value != expected) {
        std::fprintf(stderr, "checksum %08X instead of %08X\n", value, expected);
        valuesAgree = false;
        return -1.0;
      }
      return seconds;
    };
  };
  const auto boostWhole = timed([&] {
    BoostCRC32 crc;
    crc.process_bytes(data.data(), data.size());
    return static_cast<std::uint32_t>(crc.checksum());
  });
  const auto boostRuns = timed([&] {
    BoostCRC32 crc;
    for (std::size_t at = 0; at < data.size(); at += kRun) {
      crc.process_bytes(data.data() + at, std::min(kRun, data.size() - at));
    }
    return static_cast<std::uint32_t>(crc.checksum());
  });

  Row whole;
  whole.workload = fmt::format("CRC-32 over {}, ComputeCRC32", sizeName);
  whole.peer = "Boost.CRC crc_optimal";
  if (!Pairs(pairs, timed([&] { return ComputeCRC32(data.data(), data.size()); }), boostWhole,
             whole)) {
    return 1;
  }
  rows.push_back(whole);

  Row streamed;
  streamed.workload = fmt::format("CRC-32 over {}, CRC32::AddBytes in 64 KiB runs", sizeName);
  streamed.peer = "Boost.CRC crc_optimal, same runs";
  if (!Pairs(pairs, timed([&] {
               CRC32 crc;
               for (std::size_t at = 0; at < data.size(); at += kRun) {
                 crc.AddBytes(data.data() + at, std::min(kRun, data.size() - at));
               }
               return crc.Value();
             }),
             boostRuns, streamed)) {
    return 1;
  }
  rows.push_back(streamed);

  // A file of the same bytes, read by a process of ours and by cksum.
  auto self = platform::ExecutablePath();
  if (!self.ok()) {
    std::fprintf(stderr, "%s\n", self.message().c_str());
    return 1;
  }
  test::ProgramWorld world;
  const std::string file = world.dir().path() + "/data.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
  const std::string oursOut = world.dir().path() + "/ours.txt";
  const std::string cksumOut = world.dir().path() + "/cksum.txt";
  const std::string oursExpected = fmt::format("{} {}", expected, size);
  const std::string cksumExpected = fmt::format("{} {}", PosixCksum(data), size);
  Row files;
  files.workload = fmt::format("CRC-32 of a {} file, a process (speed peer only)", sizeName);
  files.peer = "cksum";
  files.counts = false;
  const bool filesRan = Pairs(
      pairs,
      [&] {
        const double s = RunProcess({*self, "--file", file}, oursOut);
        if (s >= 0 && FirstWords(oursOut, 2) != oursExpected) {
          std::fprintf(stderr, "bench_crc --file printed %s\n", FirstWords(oursOut, 2).c_str());
          valuesAgree = false;
          return -1.0;
        }
        return s;
      },
      [&] {
        const double s = RunProcess({"cksum", file}, cksumOut);
        if (s >= 0 && FirstWords(cksumOut, 2) != cksumExpected) {
          std::fprintf(stderr, "cksum printed %s, the POSIX CRC of the bytes is %s\n",
                       FirstWords(cksumOut, 2).c_str(), cksumExpected.c_str());
          valuesAgree = false;
          return -1.0;
        }
        return s;
      },
      files);
  if (filesRan) rows.push_back(files);

  std::printf("%s", fmt::format("| # | workload | peer | ours | peer | ratio (speed, peer time / "
                                "ours, median of {} pairs) | goal | |\n"
                                "|---|---|---|---|---|---|---|---|\n",
                                pairs)
                        .c_str());
  for (const auto& r : rows) {
    const double mbps = static_cast<double>(size) / r.ours / 1e6;
    std::printf("%s", fmt::format("| 7 | {} | {} | {:.2f} ms ({:.0f} MB/s) | {:.2f} ms | {:.3f} | "
                                  "{} | {} |\n",
                                  r.workload, r.peer, r.ours * 1e3, mbps, r.theirs * 1e3, r.ratio,
                                  r.counts ? ">= 1.0" : "-",
                                  r.counts ? (r.ratio >= 1.0 ? "met" : "SHORT") : "")
                          .c_str());
  }
  std::printf("  values: ours and Boost.CRC %s (%08X); cksum's POSIX CRC %s\n",
              valuesAgree ? "agree" : "DIFFER", expected,
              filesRan ? "checked against the same bytes" : "NOT CHECKED (cksum did not run)");
  return valuesAgree && filesRan ? 0 : 1;
}

}  // namespace
}  // namespace tovrel::bench

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--file") return tovrel::bench::ChecksumFile(args[1]);
  if (args.empty() || (args.size() == 1 && args[0] == "--quick")) {
    return tovrel::bench::Table(!args.empty());
  }
  std::fprintf(stderr, "usage: bench_crc [--quick] | --file PATH\n");
  return 2;
}
