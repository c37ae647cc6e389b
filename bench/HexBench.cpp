// Row 6 of the benchmark table: a 1 MiB image in an Intel HEX file, once with extended segment
// address records (type 02) and once with extended linear address records (type 04), turned
// into a binary image by this program's image code and by objcopy and srec_cat. Each converter
// runs as a process of its own (start-up, reading the file, parsing, writing the binary), the
// three interleaved round by round, and every output is compared byte for byte with the image.
// The figure is the median over the rounds of our time divided by the peer's.
//
//   bench_hex [--quick]            the table (--quick: a 192 KiB image, five rounds)
//   bench_hex --convert IN OUT     the converter that is timed: IN read as an image file, saved
//                                  to OUT as a binary image, as `tovrel-cli image IN --save OUT`
//                                  writes it
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "ProgramWorld.h"
#include "image/ImageFile.h"
#include "image/ImageLoader.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace tovrel::bench {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ImageBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::uint32_t state = 0x2545F491u;
  for (auto& b : out) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return out;
}

// The image at address 0 as Intel HEX with 16-byte data records, the way objcopy and srec_cat
// write it: a type 02 (segment value) or type 04 (upper 16 bits) record before each 64 KB.
std::string HexText(const std::vector<std::uint8_t>& image, bool linear) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(image.size() / 16 * 44 + 64);
  auto record = [&](int type, std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    unsigned sum = static_cast<unsigned>(n + (address >> 8) + (address & 0xFFu) + type);
    auto put = [&](unsigned byte) {
      text.push_back(kDigits[(byte >> 4) & 0xFu]);
      text.push_back(kDigits[byte & 0xFu]);
    };
    text.push_back(':');
    put(static_cast<unsigned>(n));
    put((address >> 8) & 0xFFu);
    put(address & 0xFFu);
    put(static_cast<unsigned>(type));
    for (std::size_t i = 0; i < n; ++i) {
      put(data[i]);
      sum += data[i];
    }
    put((0x100u - (sum & 0xFFu)) & 0xFFu);
    text.push_back('\n');
  };
  for (std::size_t at = 0; at < image.size(); at += 16) {
    if (at % 0x10000 == 0) {
      const auto high = static_cast<std::uint32_t>(at >> 16);
      const std::uint32_t value = linear ? high : high * 0x1000u;
      const std::uint8_t field[2] = {static_cast<std::uint8_t>(value >> 8),
                                     static_cast<std::uint8_t>(value & 0xFFu)};
      record(linear ? 4 : 2, 0, field, 2);
    }
    record(0, static_cast<std::uint32_t>(at & 0xFFFFu), image.data() + at,
           std::min<std::size_t>(16, image.size() - at));
  }
  record(1, 0, nullptr, 0);
  return text;
}

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

int Convert(const std::string& from, const std::string& to) {
  auto loaded = ReadImageFile(from);
  if (!loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.message().c_str());
    return 1;
  }
  BinFile bin;
  for (ImageSegment segment : loaded.value()->Segments()) bin.AddSegment(segment);
  std::ofstream out(to, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!out || !bin.Save(out)) {
    std::fprintf(stderr, "cannot write %s %s\n", to.c_str(), bin.Error().c_str());
    return 1;
  }
  return 0;
}

struct Runner {
  std::string name;
  std::vector<std::string> argv;  // "{in}" and "{out}" stand for the files
  std::vector<double> seconds;
};

// Runs one converter; its wall time, or a negative value when it failed or wrote other bytes.
double RunOnce(const Runner& runner, const std::string& in, const std::string& out,
               const std::string& errPath, const std::vector<std::uint8_t>& expected) {
  std::error_code ec;
  fs::remove(out, ec);
  platform::ProcessOptions options;
  for (const auto& arg : runner.argv) {
    options.argv.push_back(arg == "{in}" ? in : arg == "{out}" ? out : arg);
  }
  options.stdoutPath = errPath;
  options.stderrPath = errPath;
  const double start = Now();
  auto started = platform::StartProcess(options);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.message().c_str());
    return -1;
  }
  const auto status = started.value()->Wait(-1);
  const double seconds = Now() - start;
  if (!status || *status != 0) {
    std::ifstream err(errPath);
    std::stringstream text;
    text << err.rdbuf();
    std::fprintf(stderr, "%s failed on %s:\n%s", runner.name.c_str(), in.c_str(),
                 text.str().c_str());
    return -1;
  }
  if (FileBytes(out) != expected) {
    std::fprintf(stderr, "%s wrote other bytes than the image for %s\n", runner.name.c_str(),
                 in.c_str());
    return -1;
  }
  return seconds;
}

struct Row {
  std::string workload;
  std::string peer;
  double ours = 0;  // median seconds
  double theirs = 0;
  double ratio = 0;  // median of ours / theirs
  std::string goal;
  std::string verdict;
};

int Table(bool quick) {
  const std::size_t size = quick ? 192 * 1024 : 1024 * 1024;
  const int rounds = quick ? 5 : 11;
  auto self = platform::ExecutablePath();
  if (!self.ok()) {
    std::fprintf(stderr, "%s\n", self.message().c_str());
    return 1;
  }
  const std::string cli =
      (fs::path(*self).parent_path().parent_path() / "src" / "cli" / "tovrel-cli").string();

  test::ProgramWorld world;
  const auto image = ImageBytes(size);
  const std::string sizeName = size % (1024 * 1024) == 0
                                   ? fmt::format("{} MiB", size / (1024 * 1024))
                                   : fmt::format("{} KiB", size / 1024);
  std::vector<Row> rows;
  std::vector<std::string> notes;
  bool allSame = true;
  for (const bool linear : {false, true}) {
    const std::string kind = linear ? "type-04" : "type-02";
    const std::string in = world.dir().path() + "/image-" + kind + ".hex";
    const std::string text = HexText(image, linear);
    std::ofstream(in, std::ios::binary) << text;
    const std::string out = world.dir().path() + "/out.bin";
    const std::string err = world.dir().path() + "/converter.log";

    std::vector<Runner> runners = {
        {"ours", {*self, "--convert", "{in}", "{out}"}, {}},
        {"objcopy", {"objcopy", "-I", "ihex", "-O", "binary", "{in}", "{out}"}, {}},
        {"srec_cat", {"srec_cat", "{in}", "-Intel", "-o", "{out}", "-Binary"}, {}},
        {"tovrel-cli", {cli, "--ini", world.IniPath(), "image", "{in}", "--save", "{out}"}, {}},
    };
    // Interleaved: every round runs each converter once, starting one further along.
    for (int round = 0; round < rounds + 1; ++round) {
      for (std::size_t k = 0; k < runners.size(); ++k) {
        Runner& r = runners[(k + static_cast<std::size_t>(round)) % runners.size()];
        const double seconds = RunOnce(r, in, out, err, image);
        if (seconds < 0) {
          allSame = false;
          continue;
        }
        // The first round warms the page cache and the dynamic loader and is not counted.
        if (round > 0) r.seconds.push_back(seconds);
      }
    }
    for (const auto& r : runners) {
      if (r.seconds.size() != static_cast<std::size_t>(rounds)) return 1;
    }
    auto ratios = [&](const Runner& a, const Runner& b) {
      std::vector<double> v;
      for (int i = 0; i < rounds; ++i) v.push_back(a.seconds[i] / b.seconds[i]);
      return Median(v);
    };
    const Runner& ours = runners[0];
    for (std::size_t p : {1u, 2u}) {
      Row row;
      row.workload = fmt::format("Intel HEX -> image, {}, {}", sizeName, kind);
      row.peer = runners[p].name;
      row.ours = Median(ours.seconds);
      row.theirs = Median(runners[p].seconds);
      row.ratio = ratios(ours, runners[p]);
      row.goal = p == 1 ? "<= 1.0" : "-";
      row.verdict = p == 1 ? (row.ratio <= 1.0 ? "met" : "SHORT") : "";
      rows.push_back(row);
    }
    Row viaCli;
    viaCli.workload = fmt::format("  the same through tovrel-cli image --save, {}", kind);
    viaCli.peer = "objcopy";
    viaCli.ours = Median(runners[3].seconds);
    viaCli.theirs = Median(runners[1].seconds);
    viaCli.ratio = ratios(runners[3], runners[1]);
    viaCli.goal = "-";
    rows.push_back(viaCli);

    // Where our time goes: the parse alone, in this process, from memory.
    std::vector<double> load;
    for (int i = 0; i < rounds; ++i) {
      std::istringstream stream(text);
      IEHexFile hex;
      const double start = Now();
      if (!hex.Load(stream)) return 1;
      load.push_back(Now() - start);
    }
    notes.push_back(fmt::format(
        "{}: {} bytes of text; IEHexFile::Load alone {:.2f} ms ({:.0f} MB/s)", kind, text.size(),
        Median(load) * 1e3, static_cast<double>(text.size()) / Median(load) / 1e6));
  }

  std::printf("%s",
              fmt::format("| # | workload | peer | ours | peer | ratio (time, ours / peer, "
                          "median of {} pairs) | goal | |\n|---|---|---|---|---|---|---|---|\n",
                          rounds)
                  .c_str());
  for (const auto& r : rows) {
    std::printf("%s", fmt::format("| 6 | {} | {} | {:.2f} ms | {:.2f} ms | {:.3f} | {} | {} |\n",
                                  r.workload, r.peer, r.ours * 1e3, r.theirs * 1e3, r.ratio, r.goal,
                                  r.verdict)
                          .c_str());
  }
  for (const auto& n : notes) std::printf("  %s\n", n.c_str());
  std::printf("  every output compared byte for byte with the image: %s\n",
              allSame ? "all the same" : "DIFFERENCES (see above)");
  return allSame ? 0 : 1;
}

}  // namespace
}  // namespace tovrel::bench

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--convert") return tovrel::bench::Convert(args[1], args[2]);
  if (args.empty() || (args.size() == 1 && args[0] == "--quick")) {
    return tovrel::bench::Table(!args.empty());
  }
  std::fprintf(stderr, "usage: bench_hex [--quick] | --convert IN OUT\n");
  return 2;
}
