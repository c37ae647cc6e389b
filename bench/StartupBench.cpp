// Row 8: start-up time. tovrel-cli --version from its start to its end (its output is its
// last act), and tovrel on the offscreen platform from its start until the first page has been
// drawn (TOVREL_QUIT_ON_FIRST_PAGE=1 ends it there; the figure includes its exit). Beside them,
// in the same run, the start and end of /bin/true: the floor that every program pays to the
// system. Runs alternate; the first round is not counted; each figure is the median.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchStats.h"
#include "platform/Paths.h"
#include "platform/Process.h"

namespace {

using namespace tovrel;
using bench::Median;
namespace fs = std::filesystem;

struct Program {
  std::string workload;
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env;
  double goalMs;  // 0: none
  std::vector<double> ms;
};

// Milliseconds from the start of `p` to its end; negative when it failed.
double RunOnce(const Program& p, const std::string& dir) {
  platform::ProcessOptions options;
  options.argv = p.argv;
  options.env = p.env;
  options.stdoutPath = dir + "/out";
  options.stderrPath = dir + "/err";
  const auto start = std::chrono::steady_clock::now();
  auto started = platform::StartProcess(options);
  if (!started.ok()) return -1;
  std::optional<int> status = started.value()->Wait(30000);
  const auto end = std::chrono::steady_clock::now();
  if (!status || *status != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 6 : 21;
  auto exe = platform::ExecutablePath();
  const fs::path src =
      exe.ok() ? fs::path(*exe).parent_path().parent_path() / "src" : fs::path("build/src");
  std::random_device random;
  const std::string dir =
      (fs::temp_directory_path() / fmt::format("tovrel-startup-{}", random())).string();
  for (const char* sub : {"config/Tarvex", "state", "run", "home"})
    fs::create_directories(dir + "/" + sub);
  const std::vector<std::pair<std::string, std::string>> isolated = {
      {"XDG_CONFIG_HOME", dir + "/config"},
      {"XDG_STATE_HOME", dir + "/state"},
      {"XDG_RUNTIME_DIR", dir + "/run"},
      {"HOME", dir + "/home"}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    extra.insert(extra.begin(), isolated.begin(), isolated.end());
    return extra;
  };

  std::vector<Program> programs = {
      {"process start and end of /bin/true", {"/bin/true"}, isolated, 0, {}},
      {"start-up of tovrel-cli (--version, to its end)",
       {(src / "cli/tovrel-cli").string(), "--version"},
       isolated,
       20,
       {}},
      {"start-up of tovrel (offscreen, to the first page drawn, and its end)",
       {(src / "gui/tovrel").string()},
       with({{"QT_QPA_PLATFORM", "offscreen"}, {"TOVREL_QUIT_ON_FIRST_PAGE", "1"}}),
       300,
       {}},
  };
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    for (Program& p : programs) {
      const double ms = RunOnce(p, dir);
      if (ms < 0) {
        std::fprintf(stderr, "%s failed:\n", p.argv.front().c_str());
        status = 1;
        continue;
      }
      if (round > 0) p.ms.push_back(ms);
    }
  }
  const double floor = Median(programs.front().ms);
  for (std::size_t i = 1; i < programs.size(); ++i) {
    const Program& p = programs[i];
    const double median = Median(p.ms);
    std::fputs(
        fmt::format("| 8 | {} | /bin/true {:.1f} ms | {:.1f} ms (median of {}) | < {:.0f} ms "
                    "| {} |\n",
                    p.workload, floor, median, p.ms.size(), p.goalMs,
                    p.ms.empty()        ? "failed"
                    : median < p.goalMs ? "met"
                                        : "short")
            .c_str(),
        stdout);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
