// Over the air on loopback (table row 3): whole updates of the carried image through tovrel-cli
// and the simulated modem with no delay, against the window protocol's ceiling at a round trip
// of 0 (G = W·B ÷ ((W − 1)·d): the floor waits alone), with the processor time and the peak
// memory of tovrel-cli. Every accepted image is compared with the carried one byte for byte.
//
//   bench_ota_update [--quick] [--runs N]
// --quick: a 64 KiB image.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <vector>

#include "OtaBench.h"

int main(int argc, char** argv) {
  using namespace tovrel::bench;
  CLI::App app{"Over the air on loopback: row 3 of the benchmark table"};
  bool quick = false;
  int runs = 5;
  app.add_flag("--quick", quick, "a small image");
  app.add_option("--runs", runs, "updates to run (default 5)")->check(CLI::Range(1, 50));
  CLI11_PARSE(app, argc, argv);

  const std::vector<std::uint8_t> bytes = BenchImage(quick ? 64 * 1024 : 0);
  if (bytes.empty()) {
    Note("cannot load the carried image");
    return 1;
  }
  Scratch scratch;
  TovrelRun run;
  if (quick) {
    run.imagePath = scratch.File("image.bin");
    if (!WriteBytes(run.imagePath, bytes)) {
      Note("cannot write " + run.imagePath);
      return 1;
    }
  }
  const double g = WindowCeiling(0);
  std::vector<double> ratios, cpu, memory;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    RunResult r = RunTovrel(run, bytes);
    if (!r.ok) {
      Note("FAILED: row 3 run " + std::to_string(i) + ": " + r.error);
      ++failures;
      continue;
    }
    ratios.push_back(r.BytesPerSecond(bytes.size()) / g);
    cpu.push_back(r.cpuSeconds);
    memory.push_back(static_cast<double>(r.peakBytes) / (1024.0 * 1024.0));
    Note(fmt::format("  row 3 run {}: {:.2f} s, {:.3f} of G, CPU {:.3f} s, peak {:.1f} MB", i,
                     r.seconds, ratios.back(), cpu.back(), memory.back()));
  }

  auto verdict = [quick](bool met, const std::string& shortfall) {
    if (quick) return std::string("quick: not judged");
    return met ? std::string("met") : "short: " + shortfall;
  };
  const std::string workload = fmt::format("over the air on loopback, {}{} bytes",
                                           quick ? "" : "carried image, ", bytes.size());
  PrintRow(
      "3", workload, fmt::format("G at R = 0: {:.1f} KB/s", g / 1000),
      fmt::format("median {:.3f} of G, min {:.3f} ({} runs)", Median(ratios), Min(ratios),
                  ratios.size()),
      "≥ 0.97",
      verdict(!ratios.empty() && Median(ratios) >= 0.97, fmt::format("{:.3f}", Median(ratios))));
  PrintRow("3", workload + ": tovrel-cli", "–",
           fmt::format("CPU {:.3f} s at most (median {:.3f}), peak memory {:.1f} MB at most",
                       Max(cpu), Median(cpu), Max(memory)),
           "CPU ≤ 0.2 s, peak memory ≤ 16 MB",
           verdict(!cpu.empty() && Max(cpu) <= 0.2 && Max(memory) <= 16,
                   fmt::format("{:.3f} s, {:.1f} MB", Max(cpu), Max(memory))));
  return failures > 0 ? 1 : 0;
}
